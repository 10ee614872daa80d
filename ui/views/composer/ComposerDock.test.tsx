import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";

import type { JsonObject } from "../../lib/json";
import { elicitationFields, formContent, formValid, initialValues } from "../../lib/mcp-form";
import { setShell } from "../../native/shell";
import { FakeQueue } from "../../state/testing/fake-queue";
import { fakePage, settle, type FakePage } from "../../state/testing/fake-page";
import { deferred, type FakeTransport } from "../../state/testing/fake-transport";
import { toasts } from "../../state/toasts";
import { PageContext } from "../page-context";
import { settingsUi } from "../settings/settings-ui";
import { usePage } from "../use-page";
import { InputRequestCard } from "./ApprovalCards";
import { ConversationComposer } from "./ConversationComposer";
import { stubResizeObserver } from "../testing/resize-observer";

const OPEN = "t1";
const turn = (id: string, status = "completed") => ({ id, status, error: null, items: [] });
const conversation = (turns: JsonObject[]) => ({
  id: OPEN,
  preview: "p",
  cwd: "/work/app/",
  createdAt: 1,
  updatedAt: 2,
  gitInfo: { branch: "main" },
  status: { type: turns.at(-1)?.status === "inProgress" ? "active" : "idle" },
  turns,
});

let harness: FakePage;
let queue: FakeQueue;

beforeAll(stubResizeObserver);
beforeEach(() => localStorage.clear());
afterEach(async () => {
  cleanup();
  await harness?.page.teardown();
  setShell(undefined);
});

/**
 * A page whose one listed conversation holds `turns` and opens with them;
 * `more` gives the transport's other answers.
 */
async function openConversation(
  turns: JsonObject[],
  more: (t: FakeTransport) => unknown = () => undefined,
  settings?: Record<string, unknown>,
) {
  harness = fakePage({
    settings,
    setup: (t) => {
      t.answer("thread/list", { data: [{ ...conversation(turns), turns: [] }] })
        .answer("thread/resume", { thread: conversation(turns) })
        .answer("thread/read", { thread: conversation(turns) })
        .answer("thread/turns/list", { data: turns, nextCursor: null });
      more(t);
      queue = new FakeQueue(t);
    },
  });
  await harness.page.start();
  await settle(60);
}

/** A page connected to Codex and Cursor whose open Codex conversation runs a turn. */
async function runningConversation() {
  await openConversation([turn("done"), turn("live", "inProgress")], undefined, {
    connectedProviders: ["codex", "cursor"],
  });
  expect(harness.page.state.activeThread?.id).toBe(OPEN);
  return harness;
}

function Dock({ isMobile = false }: { isMobile?: boolean }) {
  const { page } = harness;
  // As the conversation pane has it: the open conversation, else the draft of a new one.
  const thread = usePage(page, (f) => f.activeThread ?? f.newThreadDraft);
  return (
    <ConversationComposer
      thread={thread}
      loading={false}
      isMobile={isMobile}
      focusRequest={0}
      onRequestNewThread={() => undefined}
      onFork={() => undefined}
      userEdit={null}
      onEndUserEdit={() => undefined}
    />
  );
}

const drawDock = (isMobile = false) =>
  render(
    <PageContext.Provider value={{ page: harness.page, toasts }}>
      <Dock isMobile={isMobile} />
    </PageContext.Provider>,
  ).container;

describe("a page whose agents could not connect", () => {
  afterEach(() => {
    settingsUi.close();
    settingsUi.closeProviderSettings();
  });

  it.each([
    ["no supplier", null, undefined, "Codex：尚未配置 Provider", "Provider", "providerSettingsOpen"],
    [
      "an agent that is not installed",
      undefined,
      "未找到可运行的 Codex CLI。请在设置中指定 Codex 可执行文件。",
      "未找到可运行的 Codex CLI。请在设置中指定 Codex 可执行文件。",
      "设置",
      "settingsOpen",
    ],
  ] as const)("%s: the composer is off and the notice leads to where it is mended", async (...row) => {
    const [, providerConfigs, failure, text, label, opens] = row;
    harness = fakePage({
      settings: { connectedProviders: ["codex"] },
      providerConfigs,
      setup: (t) => {
        if (failure) t.failingKinds.set("codex", failure);
      },
    });
    await harness.page.start();
    await settle(60);
    const view = drawDock();
    const form = view.querySelector("form.composer")!;
    expect(form.classList.contains("is-disabled")).toBe(true);
    expect(form.querySelector("textarea")!.disabled).toBe(true);
    expect(view.querySelector(".composer-error-notice span")!.textContent).toBe(text);
    fireEvent.click(screen.getByRole("button", { name: label }));
    expect(settingsUi.getSnapshot()[opens]).toBe(true);
  });

  it("a long failure leads with what to mend and its button; the places looked at are folded", async () => {
    const notFound = "未找到可运行的 Codex CLI。请在设置中指定 Codex 可执行文件。";
    const failure = [
      "无法连接 Codex 共享 daemon。请确认 Codex Desktop 已使用 CODEX_APP_SERVER_USE_LOCAL_DAEMON=1 启动。",
      "连接 /h/.codex/app-server-control/app-server-control.sock 失败: No such file or directory",
      "/h/.local/bin/codex: No such file or directory",
      `独立 app-server 启动失败: ${notFound}`,
      "codex: No such file or directory",
    ].join("\n");
    harness = fakePage({
      settings: { connectedProviders: ["codex"] },
      setup: (t) => t.failingKinds.set("codex", failure),
    });
    await harness.page.start();
    await settle(60);
    const notice = drawDock().querySelector(".composer-error-notice")!;
    expect(notice.querySelector(".composer-error-lead")!.textContent).toBe(notFound);
    expect([...notice.querySelectorAll("button")].map((b) => b.textContent)).toEqual(["设置"]);
    const details = notice.querySelector("details")!;
    expect(details.open).toBe(false);
    expect(details.querySelector("pre")!.textContent).toBe(failure);
  });

  // The notice element stays while its text changes; where it was scrolled to must not.
  it("a new text opens at its top, in the lead and in the fold, after the last one was scrolled", async () => {
    await runningConversation();
    const view = drawDock();
    const lines = (count: number, what: string) =>
      Array.from({ length: count }, (_, i) => `Grok ${i + 1}：${what}`).join("\n");
    const withPlaces = (count: number) =>
      [
        `独立 app-server 启动失败: 未找到可运行的 Codex CLI。`,
        ...Array.from({ length: count }, (_, i) => `/p${i}/codex: No such file`),
      ].join("\n");
    act(() => harness.page.showError(`${lines(9, "读取会话历史失败")}`));
    const lead = view.querySelector<HTMLElement>(".composer-error-lead")!;
    lead.scrollTop = 60;
    act(() => harness.page.showError(lines(7, "无法继续会话")));
    expect(view.querySelector(".composer-error-lead")).toBe(lead);
    expect(lead.textContent).toBe(lines(7, "无法继续会话"));
    expect(lead.scrollTop).toBe(0);

    act(() => harness.page.showError(withPlaces(12)));
    const fold = view.querySelector<HTMLElement>(".composer-error-details pre")!;
    fold.scrollTop = 90;
    act(() => harness.page.showError(withPlaces(10)));
    expect(view.querySelector(".composer-error-details pre")).toBe(fold);
    expect(fold.scrollTop).toBe(0);
  });

  it("with neither supplier nor Codex both are named, each with its button", async () => {
    harness = fakePage({ settings: { connectedProviders: ["codex"] }, providerConfigs: null });
    harness.bridge.handle("inspect_codex_startup", () => ({ kind: "notInstalled", executable: null }));
    await harness.page.start();
    await settle(60);
    const notice = drawDock().querySelector(".composer-error-notice")!;
    expect(notice.querySelector(".composer-error-lead")!.textContent).toBe(
      "Codex：尚未配置 Provider\nCodex：未找到可运行的 Codex CLI。请在设置中指定 Codex 可执行文件。",
    );
    expect(notice.querySelector("details")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Provider" }));
    expect(settingsUi.getSnapshot().providerSettingsOpen).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: "设置" }));
    expect(settingsUi.getSnapshot().settingsOpen).toBe(true);
  });

  it("on the phone the notice has no button: the desktop's agents are mended there", async () => {
    harness = fakePage({ settings: { connectedProviders: ["codex"] }, providerConfigs: null });
    await harness.page.start();
    await settle(60);
    const view = drawDock(true);
    expect(view.querySelector(".composer-notice-stack")).not.toBeNull();
    expect(view.querySelector(".composer-error-action")).toBeNull();
  });

  it("a connected page has an enabled composer without the mark", async () => {
    await runningConversation();
    const form = drawDock().querySelector("form.composer")!;
    expect(form.classList.contains("is-disabled")).toBe(false);
    expect(form.querySelector(".composer-error-action")).toBeNull();
  });
});

describe("approval cards", () => {
  it("two agents asking with the same request id each get their own decision", async () => {
    const { transport: t } = await runningConversation();
    const view = drawDock();
    const ask = (kind: "codex" | "cursor", command: string) =>
      act(() =>
        t.agent(kind, {
          id: 7,
          method: "item/commandExecution/requestApproval",
          params: { threadId: OPEN, turnId: "live", itemId: `c-${kind}`, command, cwd: "/work/app" },
        }),
      );
    ask("codex", "make test");
    ask("cursor", "rm -rf build");
    const cards = view.querySelectorAll(".composer-pending-approvals .approval-card");
    expect([...cards].map((c) => c.querySelector(".approval-command")!.textContent)).toEqual([
      "make test",
      "rm -rf build",
    ]);

    await act(async () => {
      fireEvent.click(within(cards[1] as HTMLElement).getByRole("button", { name: /拒绝/ }));
      await settle();
    });
    await act(async () => {
      fireEvent.click(within(cards[0] as HTMLElement).getByRole("button", { name: /^允许$/ }));
      await settle();
    });
    expect(t.answers).toEqual([
      { id: 7, result: { decision: "decline" }, kind: "cursor" },
      { id: 7, result: { decision: "accept" }, kind: "codex" },
    ]);
    expect(view.querySelector(".composer-pending-approvals")).toBeNull();
  });

  it("an answer that fails keeps the card and shows the failure above the input", async () => {
    const { transport: t } = await runningConversation();
    t.respondWith = () => {
      throw new Error("agent gone");
    };
    const view = drawDock();
    act(() =>
      t.agent("codex", {
        id: 3,
        method: "item/commandExecution/requestApproval",
        params: { threadId: OPEN, turnId: "live", itemId: "c", command: "ls" },
      }),
    );
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: /^允许$/ }));
      await settle();
    });
    expect(view.querySelectorAll(".approval-card")).toHaveLength(1);
    expect(view.querySelector(".composer-error-notice")!.textContent).toBe("agent gone");
  });
});

describe("the question card", () => {
  it("submits once every question has an answer; texts go as typed to the agent that asked", async () => {
    const { transport: t, page } = await runningConversation();
    act(() =>
      t.agent("cursor", {
        id: "q-9",
        method: "item/tool/requestUserInput",
        params: {
          threadId: OPEN,
          turnId: "live",
          itemId: "ask",
          questions: [
            { id: "pick", header: "目标", question: "部署到哪里？", options: [{ label: "staging", description: "" }] },
            { id: "token", header: "令牌", question: "输入令牌", isSecret: true },
          ],
        },
      }),
    );
    const [request] = page.state.inputRequests;
    render(
      <InputRequestCard request={request} provider="cursor" onAnswer={(r, a) => void page.answerInputRequest(r, a)} />,
    );
    expect(screen.getByText("Cursor 需要确认")).toBeTruthy();
    const submit = screen.getByRole("button", { name: /提交/ }) as HTMLButtonElement;
    fireEvent.click(screen.getByRole("radio"));
    expect(submit.disabled).toBe(true);
    const secret = screen.getByLabelText("令牌") as HTMLInputElement;
    expect(secret.type).toBe("password");
    fireEvent.change(secret, { target: { value: "   " } });
    expect(submit.disabled).toBe(true);
    fireEvent.change(secret, { target: { value: " s3cret " } });
    await act(async () => {
      fireEvent.click(submit);
      await settle();
    });
    expect(t.answers).toEqual([
      {
        id: "q-9",
        result: { answers: { pick: { answers: ["staging"] }, token: { answers: [" s3cret "] } } },
        kind: "cursor",
      },
    ]);
    expect(page.state.inputRequests).toEqual([]);
  });
});

describe("queued prompts in the dock", () => {
  async function twoQueued() {
    await runningConversation();
    const view = drawDock();
    await act(async () => {
      await harness.page.sendMessage("first");
      await harness.page.sendMessage("second");
      await settle();
    });
    return view;
  }
  const texts = (view: HTMLElement) => [...view.querySelectorAll(".queued-message-item p")].map((p) => p.textContent);

  it("lists the queue, moves a prompt up with the keyboard, and the native order follows", async () => {
    const view = await twoQueued();
    expect(texts(view)).toEqual(["first", "second"]);
    expect(view.querySelector(".queued-message-heading")!.textContent).toContain("2 项");
    const items = view.querySelectorAll(".queued-message-item");
    expect(items[0].classList.contains("is-next")).toBe(true);
    expect(items[0].textContent).toContain("下一个执行");

    const secondHandle = screen.getByRole("button", { name: "拖动队列任务 2 重新排序" });
    const firstHandle = screen.getByRole("button", { name: "拖动队列任务 1 重新排序" });
    expect(fireEvent.keyDown(firstHandle, { key: "ArrowUp" })).toBe(true); // at the top: left alone
    await act(async () => {
      fireEvent.keyDown(secondHandle, { key: "ArrowUp" });
      await settle();
    });
    const ids = queue.messages.map((m) => m.id);
    expect(harness.transport.queueOperations.filter((op) => op.type === "reorder")).toEqual([
      { type: "reorder", threadId: OPEN, messageIds: ids },
    ]);
    expect(queue.textsOf(OPEN)).toEqual(["second", "first"]);
    expect(texts(view)).toEqual(["second", "first"]);
  });

  it("an edited prompt is loaded into the form, locks the list, and Enter updates it in place", async () => {
    const view = await twoQueued();
    fireEvent.doubleClick(view.querySelectorAll(".queued-message-item")[1]);
    const area = screen.getByRole("combobox") as HTMLTextAreaElement;
    expect(area.value).toBe("second");
    expect(view.querySelector(".composer-editing-queue")!.textContent).toContain("正在编辑队列第 2 项");
    expect(view.querySelectorAll(".queued-message-item")[1].textContent).toContain("已回填到输入框");
    const locked = [...view.querySelectorAll(".queued-message-item button")] as HTMLButtonElement[];
    expect(locked.every((b) => b.disabled)).toBe(true);

    fireEvent.change(area, { target: { value: "second, better" } });
    await act(async () => {
      fireEvent.keyDown(area, { key: "Enter" });
      await settle();
    });
    expect(harness.transport.queueOperations.filter((op) => op.type === "update")).toMatchObject([
      { type: "update", text: "second, better", skill: null, collaborationMode: null },
    ]);
    expect(harness.transport.queueOperations.filter((op) => op.type === "enqueue")).toHaveLength(2);
    expect(texts(view)).toEqual(["first", "second, better"]);
    expect(view.querySelector(".composer-editing-queue")).toBeNull();
    expect(area.value).toBe("");
  });

  it("cancelling an edit brings back what was typed before", async () => {
    const view = await twoQueued();
    const area = screen.getByRole("combobox") as HTMLTextAreaElement;
    fireEvent.change(area, { target: { value: "half a thought" } });
    fireEvent.click(screen.getAllByRole("button", { name: "编辑队列任务" })[0]);
    expect(area.value).toBe("first");
    fireEvent.click(screen.getByRole("button", { name: "取消编辑队列任务" }));
    expect(area.value).toBe("half a thought");
    expect(view.querySelector(".composer-editing-queue")).toBeNull();
  });

  it("a prompt is not taken into the form while a send goes out, and can be once it has gone", async () => {
    const view = await twoQueued();
    const gate = deferred();
    const apply = harness.transport.queueWith;
    harness.transport.queueWith = ((operation) =>
      operation.type === "enqueue" ? gate.promise.then(() => apply(operation)) : apply(operation)) as typeof apply;
    const area = screen.getByRole("combobox") as HTMLTextAreaElement;
    fireEvent.change(area, { target: { value: "third" } });
    await act(async () => {
      fireEvent.keyDown(area, { key: "Enter" });
      await settle();
    });
    fireEvent.click(screen.getAllByRole("button", { name: "编辑队列任务" })[0]);
    expect(view.querySelector(".composer-editing-queue")).toBeNull();
    expect(area.value).not.toBe("first");

    await act(async () => {
      gate.resolve(undefined);
      await settle();
    });
    expect(texts(view)).toEqual(["first", "second", "third"]);
    expect(area.value).toBe("");
    fireEvent.click(screen.getAllByRole("button", { name: "编辑队列任务" })[0]);
    expect(area.value).toBe("first");
    expect(view.querySelector(".composer-editing-queue")!.textContent).toContain("正在编辑队列第 1 项");
  });

  it("the meta line names the project by its last folder, the branch, and the agent", async () => {
    const view = await twoQueued();
    expect(view.querySelector(".composer-meta-project")!.textContent).toBe("app");
    expect(view.querySelector(".composer-meta-branch-button")!.getAttribute("aria-label")).toBe(
      "当前分支：main，点击切换",
    );
    expect((view.querySelector(".composer-meta-branch-button") as HTMLButtonElement).disabled).toBe(true);
    expect(view.querySelector(".composer-meta-runtime-client")!.textContent).toBe("Codex");
  });
});

/**
 * The conversation's composer over `turns`, drawn without an edit; `edit`
 * draws it again editing user message "u2" of "turn-2" (or not), and `ended`
 * counts the edit's ends.
 */
async function editingEarlierPrompt(turns: JsonObject[], answer: (t: FakeTransport) => unknown = () => undefined) {
  await openConversation(turns, answer);
  const item = harness.page.state.activeThread!.turns[1].items[0];
  const ended: number[] = [];
  function Editing({ editing }: { editing: boolean }) {
    const thread = usePage(harness.page, (f) => f.activeThread);
    return (
      <ConversationComposer
        thread={thread}
        loading={false}
        isMobile={false}
        focusRequest={0}
        onRequestNewThread={() => undefined}
        onFork={() => undefined}
        userEdit={editing ? { edit: { threadId: OPEN, itemId: "u2", turnId: "turn-2" }, item } : null}
        onEndUserEdit={() => ended.push(1)}
      />
    );
  }
  const drawn = render(
    <PageContext.Provider value={{ page: harness.page, toasts }}>
      <Editing editing={false} />
    </PageContext.Provider>,
  );
  const edit = (editing: boolean) =>
    drawn.rerender(
      <PageContext.Provider value={{ page: harness.page, toasts }}>
        <Editing editing={editing} />
      </PageContext.Provider>,
    );
  return { view: drawn.container, edit, ended };
}

describe("editing an earlier prompt", () => {
  it("loads it into the form; sending rolls back from its turn, then starts a new turn; cancelling restores", async () => {
    const user = (id: string, text: string) => ({ type: "userMessage", id, content: [{ type: "text", text }] });
    const turns = [
      { ...turn("turn-1"), items: [user("u1", "one")] },
      { ...turn("turn-2"), items: [user("u2", "two")] },
      { ...turn("turn-3"), items: [user("u3", "three")] },
    ];
    const { edit: redraw, ended } = await editingEarlierPrompt(turns, (t) =>
      t
        .answer("thread/rollback", { thread: conversation(turns.slice(0, 1)) })
        .answer("turn/start", { turn: { ...turn("turn-4", "inProgress"), items: [] } }),
    );
    const area = screen.getByRole("combobox") as HTMLTextAreaElement;
    fireEvent.change(area, { target: { value: "draft in progress" } });
    redraw(true);
    expect(area.value).toBe("two");
    fireEvent.click(screen.getByRole("button", { name: "取消编辑用户消息，保留当前输入" }));
    expect(area.value).toBe("draft in progress");
    expect(ended).toHaveLength(1);
    redraw(false);
    redraw(true);
    fireEvent.change(area, { target: { value: "two, asked better" } });
    await act(async () => {
      fireEvent.keyDown(area, { key: "Enter" });
      await settle(60);
    });
    const t = harness.transport;
    const order = t.requests.map((r) => r.method).filter((m) => m === "thread/rollback" || m === "turn/start");
    expect(order).toEqual(["thread/rollback", "turn/start"]);
    expect(t.requestsOf("thread/rollback")[0]).toMatchObject({ threadId: OPEN, numTurns: 2 });
    expect(t.requestsOf("turn/start")[0].input).toEqual([{ type: "text", text: "two, asked better" }]);
    expect(harness.page.state.activeThread!.turns.map((x) => x.id)).toEqual(["turn-1", "turn-4"]);
    expect(ended).toHaveLength(2);
    expect(area.value).toBe("");
  });
});

describe("attachments reach the turn", () => {
  const idleConversation = () =>
    openConversation([turn("done")], (t) =>
      t.answer("turn/start", { turn: { ...turn("next", "inProgress"), items: [] } }),
    );
  const send = async (area: HTMLTextAreaElement) =>
    act(async () => {
      fireEvent.keyDown(area, { key: "Enter" });
      await settle(40);
    });
  const block = (lead: string, files: string[]) =>
    ["<attachment-context>", lead, ...files, "</attachment-context>"].join("\n");

  it("a document chosen on the desktop is staged and listed with its path; an over-large one stays", async () => {
    await idleConversation();
    const view = drawDock();
    const area = screen.getByRole("combobox") as HTMLTextAreaElement;
    const files = screen.getByLabelText("选择文件", { selector: "input" });
    fireEvent.change(files, { target: { files: [new File(["# notes"], "notes.md", { type: "text/markdown" })] } });
    fireEvent.change(area, { target: { value: "read this" } });
    await send(area);
    // The picked file is read as a data URL before it is staged: a task, not a microtask.
    await waitFor(() => expect(harness.transport.requestsOf("turn/start")).toHaveLength(1));
    expect(harness.transport.requestsOf("turn/start")[0].input).toEqual([
      { type: "text", text: "read this\n\n" + block("附件文件：", ["- notes.md: /staged/notes.md"]) },
    ]);
    await waitFor(() => expect(view.querySelector(".composer-attachments")).toBeNull());

    const big = new File([new Uint8Array(5 * 1024 * 1024 + 1)], "big.bin");
    fireEvent.change(files, { target: { files: [big] } });
    await send(area);
    expect(harness.transport.requestsOf("turn/start")).toHaveLength(1);
    expect(view.querySelector(".composer-error-notice")!.textContent).toBe(
      "附件总大小不能超过 5 MB，且单个文件不能超过 5 MB",
    );
    expect(view.querySelector(".composer-attachment")!.textContent).toContain("big.bin");
  });

  it("in the phone app the native picker stages the file and its path goes with the turn", async () => {
    await idleConversation();
    harness.bridge.handle("provider_pick_and_stage_attachments", () => [
      { name: "scan.pdf", mimeType: "application/pdf", size: 10, path: "/tmp/quellmar-attachments/x-scan.pdf" },
    ]);
    drawDock(true);
    expect(screen.queryByLabelText("选择文件", { selector: "input" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "添加图片或文件" }));
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "选择文件" }));
      await settle();
    });
    expect(harness.bridge.calls.filter((c) => c.cmd === "provider_pick_and_stage_attachments")).toEqual([
      { cmd: "provider_pick_and_stage_attachments", args: { pickerMode: "document" } },
    ]);
    await send(screen.getByRole("combobox") as HTMLTextAreaElement);
    expect(harness.transport.requestsOf("turn/start")[0].input).toEqual([
      { type: "text", text: block("请查看并处理以下附件文件：", ["- scan.pdf: /tmp/quellmar-attachments/x-scan.pdf"]) },
    ]);
  });
});

describe("a prompt whose turn the agent refuses", () => {
  const REFUSAL = "Grok 无法继续会话: No previous sessions found for this project.";
  const chips = (view: HTMLElement) => [...view.querySelectorAll(".composer-attachment")].map((e) => e.textContent);

  // The refusal comes after the composer has been emptied for the next prompt.
  it.each([
    ["comes back into the empty composer with its attachment", "wait", "continue the work", ["notes.md"]],
    ["comes back when refused at once", "nothing", "continue the work", ["notes.md"]],
    ["leaves what was typed since where it is", "type", "something else", []],
    ["stays out once Stop was pressed for it", "stop", "", []],
  ] as const)("%s", async (_, meanwhile, text, attached) => {
    await openConversation([turn("done", "failed")], (t) => t.fail("turn/start", REFUSAL));
    const gate = meanwhile === "nothing" ? undefined : harness.transport.hold("turn/start");
    const view = drawDock();
    const area = screen.getByRole("combobox") as HTMLTextAreaElement;
    const files = screen.getByLabelText("选择文件", { selector: "input" });
    fireEvent.change(files, { target: { files: [new File(["# notes"], "notes.md", { type: "text/markdown" })] } });
    fireEvent.change(area, { target: { value: "continue the work" } });
    await act(async () => {
      fireEvent.keyDown(area, { key: "Enter" });
      await settle(40);
    });
    await waitFor(() => expect(harness.transport.requestsOf("turn/start")).toHaveLength(1));
    if (gate) {
      await waitFor(() => expect(area.value).toBe(""));
      expect(chips(view)).toEqual([]);
      if (meanwhile === "type") fireEvent.change(area, { target: { value: "something else" } });
      if (meanwhile === "stop") fireEvent.click(screen.getByRole("button", { name: "停止任务" }));
      await act(async () => {
        gate.resolve(undefined);
        await settle(40);
      });
    }
    await waitFor(() => expect(view.querySelector(".composer-error-lead")?.textContent).toBe(REFUSAL));
    expect(harness.page.state.activeThread!.turns.map((x) => x.id)).toEqual(["done"]);
    expect(area.value).toBe(text);
    expect(chips(view).map((chip) => chip?.includes("notes.md"))).toEqual(attached.map(() => true));
  });
});

describe("attachments come back with an edit", () => {
  const PNG = "data:image/png;base64,iVBORw0KGgo=";
  const chipNames = (view: HTMLElement) =>
    [...view.querySelectorAll(".composer-attachment-copy > :first-child")].map((e) => e.textContent);

  it("a queued prompt's staged file and inline picture are taken back and updated as they were", async () => {
    await runningConversation();
    const view = drawDock();
    const picture = new Blob([Uint8Array.from(atob(PNG.split(",")[1]), (c) => c.charCodeAt(0))], { type: "image/png" });
    await act(async () => {
      await harness.page.sendMessage("with files", [
        { name: "notes.md", mimeType: "text/markdown", size: 5, path: "/staged/notes.md" },
        { name: "dot.png", mimeType: "image/png", size: picture.size, file: picture },
      ]);
      await settle();
    });
    fireEvent.click(screen.getByRole("button", { name: "编辑队列任务" }));
    await waitFor(() => expect(chipNames(view)).toEqual(["notes.md", "dot.png"]));
    // The staged file keeps its path; the picture is a file of the page again, previewed.
    expect(screen.getByRole("button", { name: "预览图片 dot.png" })).toBeTruthy();
    const area = screen.getByRole("combobox") as HTMLTextAreaElement;
    fireEvent.change(area, { target: { value: "with files, fixed" } });
    fireEvent.keyDown(area, { key: "Enter" });
    await waitFor(() => expect(harness.transport.queueOperations.some((op) => op.type === "update")).toBe(true));
    const update = harness.transport.queueOperations.find((op) => op.type === "update")!;
    expect(update.attachments).toMatchObject([
      { name: "notes.md", mimeType: "text/markdown", size: 5, kind: "file", path: "/staged/notes.md" },
      { name: "dot.png", mimeType: "image/png", kind: "image", url: PNG },
    ]);
  });

  it("a queued picture that cannot be read back leaves the form as it was and says which", async () => {
    await runningConversation();
    const view = drawDock();
    await act(async () => {
      await harness.page.sendMessage("a", [{ name: "gone.png", mimeType: "image/png", size: 1, dataUrl: "blob:gone" }]);
      await settle();
    });
    const area = screen.getByRole("combobox") as HTMLTextAreaElement;
    fireEvent.change(area, { target: { value: "typed" } });
    fireEvent.click(screen.getByRole("button", { name: "编辑队列任务" }));
    await waitFor(() => expect(screen.getByRole("alert").textContent).toBe("无法读取附件 gone.png"));
    expect(area.value).toBe("typed");
    expect(view.querySelector(".composer-editing-queue")).toBeNull();
  });

  const editedMessage = (content: JsonObject[]) =>
    editingEarlierPrompt([turn("turn-1"), { ...turn("turn-2"), items: [{ type: "userMessage", id: "u2", content }] }]);

  it("an earlier prompt brings back its pictures and listed files once each; cancelling restores the draft", async () => {
    const { view, edit } = await editedMessage([
      {
        type: "text",
        text: "look\n\n<attachment-context>\n附件文件：\n- plan.md: /staged/plan.md\n- again.png: /shots/a.png\n</attachment-context>",
      },
      { type: "localImage", path: "/shots/a.png" },
      { type: "image", url: PNG },
    ]);
    const area = screen.getByRole("combobox") as HTMLTextAreaElement;
    fireEvent.change(screen.getByLabelText("选择文件", { selector: "input" }), {
      target: { files: [new File(["d"], "draft.txt", { type: "text/plain" })] },
    });
    fireEvent.change(area, { target: { value: "my draft" } });
    edit(true);
    await waitFor(() => expect(chipNames(view)).toEqual(["a.png", "image", "plan.md"]));
    expect(area.value).toBe("look");
    fireEvent.click(screen.getByRole("button", { name: "取消编辑用户消息，保留当前输入" }));
    expect(area.value).toBe("my draft");
    expect(chipNames(view)).toEqual(["draft.txt"]);
  });

  it("an earlier prompt still downloading its picture when a send starts never fills the form", async () => {
    const turns = [turn("turn-1"), { ...turn("turn-2"), items: [] as JsonObject[] }];
    turns[1].items = [
      {
        type: "userMessage",
        id: "u2",
        content: [
          { type: "text", text: "see" },
          { type: "image", url: "https://pictures.example/slow.png" },
        ],
      },
    ];
    let arrive: (response: Response) => void = () => undefined;
    const download = vi
      .spyOn(globalThis, "fetch")
      .mockReturnValue(new Promise<Response>((resolve) => (arrive = resolve)));
    try {
      const { view, edit, ended } = await editingEarlierPrompt(turns, (t) =>
        t.answer("turn/start", { turn: { ...turn("turn-3", "inProgress"), items: [] } }),
      );
      const area = screen.getByRole("combobox") as HTMLTextAreaElement;
      edit(true);
      expect(download).toHaveBeenCalledOnce();
      fireEvent.change(area, { target: { value: "my own prompt" } });
      await act(async () => {
        fireEvent.keyDown(area, { key: "Enter" });
        await settle(60);
      });
      // Sent as typed, a new turn after the others: the edit never reached the form.
      const t = harness.transport;
      expect(t.requestsOf("thread/rollback")).toEqual([]);
      expect(t.requestsOf("turn/start")[0].input).toEqual([{ type: "text", text: "my own prompt" }]);
      expect(ended).toHaveLength(1);
      await act(async () => {
        arrive(new Response(new Blob(["png"], { type: "image/png" })));
        await settle(20);
      });
      expect(area.value).toBe("");
      expect(chipNames(view)).toEqual([]);
    } finally {
      download.mockRestore();
    }
  });

  it.each([
    {
      what: "cannot be downloaded",
      part: { type: "image", url: "blob:gone", name: "shot.png" },
      shown: "无法读取附件 shot.png",
    },
    { what: "has no URL", part: { type: "image" }, shown: "无法回填附件 image" },
  ])("an earlier prompt whose picture $what leaves the form untouched", async ({ part, shown }) => {
    const { view, edit, ended } = await editedMessage([{ type: "text", text: "see" }, part]);
    const area = screen.getByRole("combobox") as HTMLTextAreaElement;
    fireEvent.change(area, { target: { value: "kept" } });
    edit(true);
    await waitFor(() => expect(screen.getByRole("alert").textContent).toBe(shown));
    expect(area.value).toBe("kept");
    expect(chipNames(view)).toEqual([]);
    expect(ended).toHaveLength(1);
  });
});

describe("the MCP form", () => {
  const schema = {
    properties: {
      count: { type: "integer", title: "数量" },
      note: { type: "string" },
      tags: { type: "array", items: { enum: ["a", "b", "c"] } },
      mode: { oneOf: [{ const: "fast", title: "快" }, { const: "safe" }] },
    },
    required: ["count", "tags"],
  };

  it("reads fields from the schema and sends numbers as numbers, leaving empty optional fields out", () => {
    const fields = elicitationFields(schema);
    expect(fields.map((f) => [f.id, f.type, f.required, f.options.map((o) => o.label)])).toEqual([
      ["count", "integer", true, []],
      ["note", "string", false, []],
      ["tags", "array", true, ["a", "b", "c"]],
      ["mode", "string", false, ["快", "safe"]],
    ]);
    const values = initialValues(fields);
    expect(formValid(fields, values)).toBe(false);
    values.count = "3";
    values.tags = ["c", "a"];
    expect(formValid(fields, values)).toBe(true);
    expect(formContent(fields, values)).toEqual({ count: 3, tags: ["c", "a"] });
    values.count = "x";
    expect(formValid(fields, values)).toBe(false);
  });
});

describe("the branch menu", () => {
  async function idleConversation() {
    await openConversation([turn("done")], (t) => {
      t.branches = [
        { name: "feature/x", current: false },
        { name: "main", current: true },
      ];
    });
    return { view: drawDock(), t: harness.transport };
  }
  const branchButton = (view: HTMLElement) => view.querySelector<HTMLButtonElement>(".composer-meta-branch-button")!;
  const open = (view: HTMLElement) =>
    act(async () => {
      fireEvent.click(branchButton(view));
      await settle();
    });
  const items = () => screen.queryAllByRole("menuitemradio");

  // Codex answers a new conversation without Git information; an ACP agent
  // never gives any, not even in a read once the turn has ended.
  it("a conversation started by its first prompt in a Git folder keeps the draft's branch from the start", async () => {
    const started = { ...conversation([]), id: "t-new", gitInfo: null };
    let turns = [{ ...turn("turn-1", "inProgress"), items: [] }];
    await openConversation([turn("done")], (t) => {
      t.branches = [{ name: "main", current: true }];
      t.answer("thread/start", { thread: started, model: "gpt" })
        .answer("turn/start", () => ({ turn: turns[0] }))
        .answer("thread/read", (params: { threadId: string }) => ({
          thread: params.threadId === "t-new" ? { ...started, turns } : conversation([turn("done")]),
        }))
        .answer("thread/turns/list", (params: { threadId: string }) => ({
          data: params.threadId === "t-new" ? turns : [turn("done")],
          nextCursor: null,
        }));
    });
    const { page } = harness;
    act(() => void page.createThread("/work/app/"));
    await act(() => settle());
    const view = drawDock();
    const branch = () => view.querySelector(".composer-meta-branch-button")?.textContent ?? null;
    expect(branch()).toBe("main");

    // Every state the page passes through once the conversation exists shows the branch.
    const without: string[] = [];
    const stop = page.subscribe(() => {
      const open = page.getSnapshot().activeThread;
      if (open && (open.gitInfo as { branch?: string } | null)?.branch !== "main") without.push(open.id);
    });
    const area = screen.getByRole("combobox") as HTMLTextAreaElement;
    fireEvent.change(area, { target: { value: "first prompt" } });
    await act(async () => {
      fireEvent.keyDown(area, { key: "Enter" });
      await settle(60);
    });
    expect(page.state.activeThread?.id).toBe("t-new");
    expect(harness.transport.requestsOf("turn/start")).toHaveLength(1);
    turns = [{ ...turn("turn-1"), items: [] }];
    await act(() => page.readThread("t-new"));
    expect(page.state.activeThread?.turns.at(-1)?.status).toBe("completed");
    stop();
    expect(without).toEqual([]);
    expect(branch()).toBe("main");
    expect(view.querySelector(".composer-meta-project")?.textContent).toBe("app");
  });

  it("lists the folder's branches each time it opens and switches to the one chosen", async () => {
    const { view, t } = await idleConversation();
    const listed: string[] = [];
    t.listGitBranches = async (cwd) => {
      listed.push(cwd);
      return t.branches;
    };
    await open(view);
    expect(listed).toEqual(["/work/app/"]);
    expect(
      items().map((i) => [i.textContent, i.getAttribute("aria-checked"), (i as HTMLButtonElement).disabled]),
    ).toEqual([
      ["feature/x", "false", false],
      ["main", "true", true],
    ]);
    const switched: [string, string][] = [];
    t.switchGitBranch = async (cwd, branch) => {
      switched.push([cwd, branch]);
      return { name: branch, current: true };
    };
    await act(async () => {
      fireEvent.click(items()[0]);
      await settle();
    });
    expect(switched).toEqual([["/work/app/", "feature/x"]]);
    expect(screen.queryByRole("menu")).toBeNull();
    expect(branchButton(view).getAttribute("aria-label")).toBe("当前分支：feature/x，点击切换");
    t.branches = [
      { name: "feature/x", current: true },
      { name: "main", current: false },
    ];
    await open(view);
    expect(listed).toHaveLength(2);
    expect(items().map((i) => i.getAttribute("aria-checked"))).toEqual(["true", "false"]);
  });

  it("Git's refusal reaches the dock after the failure's name; a failed listing shows in the menu", async () => {
    const { view, t } = await idleConversation();
    const refusal =
      "error: Your local changes to the following files would be overwritten by checkout:\n\ttracked.txt\nPlease commit your changes or stash them before you switch branches.\nAborting";
    t.switchGitBranch = async () => {
      throw new Error(refusal);
    };
    await open(view);
    await act(async () => {
      fireEvent.click(items()[0]);
      await settle();
    });
    expect(screen.getByRole("menu").querySelector(".composer-branch-menu-error")!.textContent).toBe("切换分支失败");
    expect(view.querySelector(".composer-error-notice")!.textContent).toBe(`切换分支失败：${refusal}`);
    expect(branchButton(view).getAttribute("aria-label")).toBe("当前分支：main，点击切换");

    fireEvent.keyDown(document, { key: "Escape" });
    expect(screen.queryByRole("menu")).toBeNull();
    t.listGitBranches = async () => {
      throw new Error("fatal: not a git repository (or any of the parent directories): .git");
    };
    await open(view);
    expect(screen.getByRole("menu").textContent).toBe(
      "fatal: not a git repository (or any of the parent directories): .git",
    );
  });
});
