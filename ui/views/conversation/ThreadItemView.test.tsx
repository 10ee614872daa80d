import { cleanup, render } from "@testing-library/react";
import { afterEach, beforeAll, describe, expect, it } from "vitest";

import type { ThreadItem } from "../../lib/thread-model";
import { loadMarkdownReader } from "./Markdown";
import { ThreadItemView, type ItemContext } from "./ThreadItemView";

beforeAll(loadMarkdownReader);
afterEach(cleanup);

const context: ItemContext = {
  agentAvatar: "avatar.png",
  cwd: "",
  sessionFilePaths: [],
  onPreviewImage: () => undefined,
};
const draw = (item: ThreadItem, streaming = false) =>
  render(<ThreadItemView item={item} context={context} turnId="turn-1" isStreamingTurn={streaming} />).container;

describe("messages", () => {
  it("an answer's raw HTML is text, unsafe links lose their address, local links keep theirs", () => {
    const view = draw({
      type: "agentMessage",
      id: "a/1",
      text: "<img src=x onerror=alert(1)> [bad](javascript:alert(1)) [file](/repo/a.ts:3) [web](https://example.com)",
    });
    expect(view.querySelector("img:not([alt=''])")).toBeNull();
    expect(view.textContent).toContain("<img src=x onerror=alert(1)>");
    const links = [...view.querySelectorAll(".agent-message a")].map((a) => [
      a.textContent,
      a.getAttribute("href"),
      a.getAttribute("data-link-target"),
    ]);
    expect(links).toEqual([
      ["bad", "", ""],
      ["file", "/repo/a.ts:3", "/repo/a.ts:3"],
      ["web", "https://example.com", "https://example.com"],
    ]);
    const row = view.querySelector(".message-row-agent")!;
    expect(row.id).toBe("thread-item-a%2F1");
    expect(row.getAttribute("data-thread-item-id")).toBe("a/1");
    expect(view.querySelector(".agent-message")!.getAttribute("data-turn-id")).toBe("turn-1");
  });

  it("a prompt shows its quoted passage with the remark, then only the request", () => {
    const text =
      '<response-annotations>[{"text":"上一段回答","comment":"这里不对"}]</response-annotations>\n\n## My request for Codex:\n请改正';
    const view = draw({ type: "userMessage", id: "u", content: [{ type: "text", text }] });
    expect(view.querySelector(".response-annotation-label")!.textContent).toBe("引用 1");
    expect(view.querySelector("blockquote")!.textContent).toBe("上一段回答");
    expect(view.querySelector(".response-annotation-comment")!.textContent).toBe("批注这里不对");
    expect(view.querySelector(".user-message > p")!.textContent).toBe("请改正");
  });
});

describe("reasoning", () => {
  it("shows the content when the summary is empty, and nothing without text outside the running turn", () => {
    const withContent = draw({ type: "reasoning", id: "r", summary: [" "], content: ["细节"] });
    expect(withContent.querySelector(".reasoning-content")!.textContent).toBe("细节");
    expect(draw({ type: "reasoning", id: "r2", summary: [], content: [] }).innerHTML).toBe("");
    expect(draw({ type: "reasoning", id: "r3", summary: [], content: [] }, true).textContent).toContain("正在思考");
  });
});

describe("action cards", () => {
  const card = (item: ThreadItem, streaming = false) => {
    const view = draw(item, streaming);
    return {
      title: view.querySelector(".conversation-action-copy > strong")?.textContent,
      subtitle: view.querySelector(".conversation-action-copy > span")?.textContent ?? "",
      status: view.querySelector(".conversation-action-status")?.textContent ?? "",
      detail: view.querySelector(".conversation-action-detail")?.textContent ?? "",
      open: view.querySelector("details")?.open ?? false,
      error: view.querySelector(".conversation-action")?.classList.contains("is-error") ?? false,
    };
  };

  it.each([
    [
      "a tool call with a result of 0 and no error",
      {
        type: "mcpToolCall",
        id: "m",
        server: "fs",
        tool: "read",
        status: "completed",
        arguments: {},
        result: 0,
        error: null,
      },
      { title: "工具调用", subtitle: "fs · read", status: "已完成", detail: "参数{}结果0", error: false },
    ],
    [
      "a turn error with an inner message",
      { type: "turnError", id: "e", error: { message: '{"error":{"message":"配额不足"}}', willRetry: false } },
      {
        title: "请求失败",
        subtitle: "配额不足",
        status: "失败",
        detail: '{"error":{"message":"配额不足"}}',
        open: true,
        error: true,
      },
    ],
    [
      "a retried turn error while its turn runs",
      { type: "turnError", id: "e2", error: { message: "timeout", willRetry: true } },
      { title: "请求出错，正在重试", status: "进行中", open: false, error: true },
      true,
    ],
    [
      "a retried turn error after its turn stopped",
      { type: "turnError", id: "e3", error: { message: "timeout", willRetry: true } },
      { title: "请求失败", status: "已中断", open: false, error: true },
    ],
    [
      "an unknown item",
      { type: "unknown", id: "x", itemType: "futureThing", payload: { a: 1 } },
      { title: "未识别消息 · futureThing", subtitle: "已保留服务端原始数据", detail: '{\n  "a": 1\n}' },
    ],
    ["a sleep", { type: "sleep", id: "s", durationMs: 1500 }, { title: "等待", subtitle: "1.5 秒", detail: "" }],
    [
      "a command with its exit code",
      {
        type: "commandExecution",
        id: "c",
        command: "make",
        cwd: "/w",
        status: "failed",
        aggregatedOutput: "err",
        exitCode: 2,
      },
      { title: "执行命令", subtitle: "make", status: "失败", detail: "/werr退出码：2" },
    ],
  ])("%s", (_name, item, expected, streaming = false) => {
    expect(card(item as ThreadItem, streaming)).toMatchObject(expected);
  });

  it("a to-do tool call is a task list note, the first entry ticked", () => {
    const view = draw({
      type: "dynamicToolCall",
      id: "d",
      tool: "todo_write",
      arguments: { todos: [{ content: "一", status: "DONE" }, { content: "二" }] },
    });
    const boxes = [...view.querySelectorAll<HTMLInputElement>(".plan-note input[type=checkbox]")];
    expect(boxes.map((b) => b.checked)).toEqual([true, false]);
  });
});
