import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { useState } from "react";
import { afterEach, beforeAll, describe, expect, it } from "vitest";

import type { ThreadState } from "../../lib/thread-model";
import { FakeShell } from "../../native/fake";
import { setShell } from "../../native/shell";
import { PageState } from "../../state/page-state";
import { FakeQueue } from "../../state/testing/fake-queue";
import { fakePage, settle, type FakePage } from "../../state/testing/fake-page";
import { toasts } from "../../state/toasts";
import { loadLaterViews } from "../common/later";
import { PageContext } from "../page-context";
import { usePage } from "../use-page";
import { ConversationPane, type ConversationPaneProps, type ForkRequest } from "./ConversationPane";
import { loadMarkdownReader } from "./Markdown";
import { skeletonRowCount } from "./ConversationPlaceholders";
import { stubResizeObserver } from "../testing/resize-observer";

beforeAll(stubResizeObserver);
beforeAll(loadMarkdownReader);
// The menus and dialogs a person opens are in, as in the page once its first screen is up.
beforeAll(loadLaterViews);
afterEach(cleanup);

const page = new PageState({ hasBridge: () => false });
const noop = () => undefined;

function draw(thread: ThreadState | null, extra: Partial<ConversationPaneProps> = {}) {
  return render(
    <PageContext.Provider value={{ page, toasts }}>
      <ConversationPane
        agentAvatar="avatar.png"
        thread={thread}
        loading={false}
        isMobile={false}
        focusRequest={0}
        mobileTasksOpen={false}
        mobileActivityOpen={false}
        taskNoticeCount={0}
        activityNoticeCount={0}
        running={false}
        onToggleMobileTasks={noop}
        onToggleMobileActivity={noop}
        onRequestNewThread={noop}
        onRequestShare={noop}
        {...extra}
      />
    </PageContext.Provider>,
  ).container;
}

const withAnswer = (text: string, cwd = ""): ThreadState => ({
  id: "t",
  cwd,
  unassociatedProject: cwd === "",
  turns: [
    {
      id: "turn",
      status: "completed",
      error: null,
      items: [
        { type: "userMessage", id: "u", content: [{ type: "text", text: "问" }] },
        { type: "agentMessage", id: "a", text },
      ],
    },
  ],
});

describe("the conversation pane", () => {
  it("caps the tasks badge at 99+ but not the activity badge", () => {
    const view = draw(null, { taskNoticeCount: 150, activityNoticeCount: 150 });
    expect(view.querySelector(".mobile-header-action i")!.textContent).toBe("99+");
    expect(view.querySelector(".mobile-header-action")!.getAttribute("aria-label")).toBe(
      "展开任务侧边栏，150 个未读结果",
    );
    expect(view.querySelector(".mobile-activity-action i")!.textContent).toBe("150");
    expect(view.querySelector(".conversation-title h1")!.textContent).toBe("新任务");
    expect(view.querySelector(".conversation-title p")!.textContent).toBe("新建会话后开始任务");
  });

  it("shows the empty state for a conversation whose only prompt is an environment block", () => {
    const view = draw({
      id: "t",
      turns: [
        {
          id: "x",
          status: "completed",
          error: null,
          items: [
            {
              type: "userMessage",
              id: "u",
              content: [{ type: "text", text: "<environment_context>\n</environment_context>" }],
            },
          ],
        },
      ],
    });
    expect(view.querySelector(".empty-conversation h2")!.textContent).toBe("交给 Quellmar");
    expect(view.querySelector(".user-message")).toBeNull();
  });

  it("a suggestion replaces the composer's text with its own", async () => {
    const view = draw(null);
    const area = screen.getByRole("combobox", { name: "输入消息" }) as HTMLTextAreaElement;
    fireEvent.change(area, { target: { value: "旧的草稿" } });
    fireEvent.click(screen.getByRole("button", { name: "实现当前需求" }));
    expect(area.value).toBe("实现当前需求");
    expect(view.querySelectorAll(".prompt-suggestions button")).toHaveLength(3);
  });

  it("draws the agent's rows with the picture it is given", () => {
    const view = draw(withAnswer("答"), { agentAvatar: "data:image/png;base64,bWluZQ==" });
    expect(view.querySelector(".agent-avatar img")!.getAttribute("src")).toBe("data:image/png;base64,bWluZQ==");
  });

  it("a failed turn without a failure item ends with the failure card", () => {
    const view = draw({
      id: "t",
      turns: [
        {
          id: "turn-9",
          status: "failed",
          error: { message: "quota", additionalDetails: null, willRetry: false },
          items: [{ type: "userMessage", id: "u", content: [{ type: "text", text: "问" }] }],
        },
      ],
    });
    const card = view.querySelector("#thread-item-turn-9-error")!;
    expect(card.querySelector(".conversation-action-copy strong")!.textContent).toBe("请求失败");
    expect(card.classList.contains("is-error")).toBe(true);
  });

  it("a link to a local path with a line suffix opens the file menu; without a folder it reads nothing", () => {
    const view = draw(withAnswer("[a](/repo/a.ts:12:5) [b](src/main.ts)"));
    const [local, relative] = [...view.querySelectorAll<HTMLAnchorElement>(".agent-message a")];
    fireEvent.click(relative);
    expect(screen.queryByRole("dialog")).toBeNull();
    fireEvent.click(local);
    const menu = screen.getByRole("dialog");
    expect(menu.textContent).toContain("打开本机文件");
    expect(menu.querySelector(".external-link-menu-heading span")!.textContent).toBe("/repo/a.ts");
    fireEvent.click(screen.getByText("在应用内预览"));
    expect(menu.textContent).toContain("当前会话没有可用的工作目录");
  });

  it("a link to another site opens the external link menu", () => {
    const view = draw(withAnswer("[site](https://example.com/page)", "/work"));
    fireEvent.click(view.querySelector(".agent-message a")!);
    expect(screen.getByRole("dialog").textContent).toContain("打开外部链接");
    expect(screen.getByText("在默认浏览器中打开")).toBeTruthy();
  });
});

describe("previews of local files named in the conversation", () => {
  afterEach(() => {
    setShell(undefined);
    const patched = URL as unknown as Record<string, unknown>;
    delete patched.createObjectURL;
    delete patched.revokeObjectURL;
  });

  it("a picture and a text file open in the viewer; a path the reader refuses keeps the menu with its text", async () => {
    const answers: Record<string, { name: string; mimeType: string; size: number; dataUrl: string }> = {
      "/work/out/shot.png": { name: "shot.png", mimeType: "image/png", size: 3, dataUrl: "data:image/png;base64,iVBO" },
      "./notes.md": {
        name: "notes.md",
        mimeType: "text/markdown; charset=utf-8",
        size: 2048,
        dataUrl: "data:text/markdown; charset=utf-8;base64,IyBOb3Rlcw==",
      },
    };
    const bridge = new FakeShell().handle("provider_read_file", (args) => {
      const { path } = args as { path: string };
      if (answers[path]) return answers[path];
      throw new Error("只能预览当前工作目录或会话内的文件");
    });
    setShell(bridge);
    const blobs: Blob[] = [];
    // jsdom has no object URLs: these record the blobs the viewer makes.
    Object.assign(URL, {
      createObjectURL: (blob: Blob) => `blob:${blobs.push(blob)}`,
      revokeObjectURL: () => undefined,
    });

    const thread = withAnswer(
      "[shot](/work/out/shot.png) [notes](./notes.md:3) [key](/home/me/.ssh/id_ed25519)",
      "/work",
    );
    thread.turns[0].items.push({ type: "imageView", id: "seen", path: "/tmp/quellmar-attachments/seen.png" });
    const view = draw(thread);
    const [shot, notes, key] = [...view.querySelectorAll<HTMLAnchorElement>(".agent-message a")];
    const preview = async (link: HTMLAnchorElement) => {
      fireEvent.click(link);
      await act(async () => {
        fireEvent.click(screen.getByText("在应用内预览"));
      });
    };

    await preview(shot);
    expect(bridge.calls.filter((c) => c.cmd === "provider_read_file").at(-1)!.args).toEqual({
      path: "/work/out/shot.png",
      cwd: "/work",
      sessionPaths: ["/tmp/quellmar-attachments/seen.png"],
    });
    const picture = screen.getByRole("dialog", { name: "shot.png" });
    expect(picture.querySelector("img")!.getAttribute("src")).toBe(`blob:${blobs.length}`);
    expect(blobs.at(-1)!.type).toBe("image/png");
    const meta = picture.querySelector("header p")!;
    expect([meta.textContent, meta.getAttribute("title")]).toEqual(["image/png · 3 B", "/work/out/shot.png"]);
    expect(screen.queryByText("打开本机文件")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "关闭文件预览" }));

    await preview(notes);
    const text = screen.getByRole("dialog", { name: "notes.md" });
    const frame = text.querySelector("iframe")!;
    expect([frame.getAttribute("sandbox"), frame.getAttribute("title")]).toEqual(["", "notes.md 文件内容"]);
    expect(text.querySelector("header p")!.textContent).toBe("text/markdown; charset=utf-8 · 2 KB");
    fireEvent.keyDown(window, { key: "Escape" });
    expect(screen.queryByRole("dialog", { name: "notes.md" })).toBeNull();

    await preview(key);
    const menu = screen.getByRole("dialog", { name: "打开本机文件" });
    expect(menu.textContent).toContain("只能预览当前工作目录或会话内的文件");
    expect(screen.getByText("在应用内预览").closest("button")!.disabled).toBe(false);
  });
});

describe("pictures the conversation names", () => {
  afterEach(() => setShell(undefined));

  it("are read through the native reader: a picture opens in the viewer, a refusal or another type shows as text", async () => {
    const picture = { name: "a.png", mimeType: "image/png", size: 3, dataUrl: "data:image/png;base64,iVBO" };
    const bridge = new FakeShell().handle("provider_read_file", (args) => {
      const { path } = args as { path: string };
      if (path.endsWith(".png")) return { ...picture, name: path.split("/").pop() };
      if (path.endsWith(".txt"))
        return { name: "n.txt", mimeType: "text/plain; charset=utf-8", size: 1, dataUrl: "data:," };
      throw new Error("只能预览当前工作目录或会话内的文件");
    });
    setShell(bridge);
    const thread = withAnswer("看截图", "/work");
    thread.turns[0].items = [
      {
        type: "userMessage",
        id: "u",
        content: [
          { type: "text", text: "问" },
          { type: "localImage", path: "/tmp/quellmar-attachments/mine.png" },
          { type: "localImage", path: "/etc/shadow.jpg" },
        ],
      },
      { type: "imageView", id: "seen", path: "/work/out/seen.png" },
      { type: "imageView", id: "notes", path: "/work/n.txt" },
    ];
    const view = draw(thread);
    await act(async () => undefined);

    // Every read names the conversation's own files.
    const asked = bridge.calls.map((c) => c.args as { path: string; sessionPaths: string[] });
    expect(asked.map((a) => a.path).sort()).toEqual([
      "/etc/shadow.jpg",
      "/tmp/quellmar-attachments/mine.png",
      "/work/n.txt",
      "/work/out/seen.png",
    ]);
    expect(asked[0].sessionPaths).toEqual(
      expect.arrayContaining(["/tmp/quellmar-attachments/mine.png", "/etc/shadow.jpg", "/work/out/seen.png"]),
    );

    const seen = view.querySelector(`[data-thread-item-id="seen"]`)!;
    expect(seen.querySelector(".image-view-copy small")!.textContent).toBe("image/png · 3 B");
    expect(view.querySelector(`[data-thread-item-id="notes"] .image-view-placeholder`)!.textContent).toBe(
      "文件不是图片",
    );
    expect(view.querySelector(".user-message-image-placeholder")!.textContent).toBe(
      "只能预览当前工作目录或会话内的文件",
    );

    fireEvent.click(screen.getByRole("button", { name: "预览截图 seen.png" }));
    const viewer = screen.getByRole("dialog", { name: "图片预览" });
    expect(viewer.querySelector("img")!.getAttribute("src")).toBe(picture.dataUrl);
    fireEvent.click(screen.getByRole("button", { name: "关闭图片预览" }));
    fireEvent.click(screen.getByRole("button", { name: "预览附件图片 1" }));
    expect(screen.getByRole("dialog", { name: "图片预览" }).querySelector("img")!.getAttribute("alt")).toBe(
      "附件图片 1",
    );
  });
});

describe("skeleton rows", () => {
  it.each([
    [0, 3],
    [400, 6],
    [100_000, 32],
  ])("an available height of %i px gives %i rows", (available, rows) => {
    expect(skeletonRowCount(available, 52, 34)).toBe(rows);
  });
});

describe("forking from the conversation", () => {
  const OPEN = "t1";
  const user = (id: string, text: string) => ({ type: "userMessage", id, content: [{ type: "text", text }] });
  const TURNS = [
    {
      id: "done",
      status: "completed",
      error: null,
      items: [user("u1", "问"), { type: "agentMessage", id: "a1", text: "答" }],
    },
    { id: "live", status: "inProgress", error: null, items: [] },
  ];
  const conversation = { id: OPEN, preview: "p", cwd: "/work/app", createdAt: 1, updatedAt: 2, turns: TURNS };
  let harness: FakePage | undefined;
  let askForFork: (request: ForkRequest) => void = () => undefined;

  afterEach(async () => {
    cleanup();
    await harness?.page.teardown();
    setShell(undefined);
    localStorage.clear();
  });

  /** A connected Codex conversation with a finished turn and a running one, drawn in its pane. */
  async function openConversation() {
    let queue: FakeQueue | undefined;
    harness = fakePage({
      setup: (t) => {
        t.answer("thread/list", { data: [{ ...conversation, turns: [] }] })
          .answer("thread/resume", { thread: conversation })
          .answer("thread/read", { thread: conversation })
          .answer("thread/turns/list", { data: TURNS, nextCursor: null })
          .answer("thread/fork", { thread: { ...conversation, id: "t2", turns: TURNS.slice(0, 1) } });
        queue = new FakeQueue(t);
      },
    });
    await harness.page.start();
    await settle(60);
    function Pane() {
      const thread = usePage(harness!.page, (f) => f.activeThread);
      const [request, setRequest] = useState<ForkRequest | null>(null);
      askForFork = setRequest;
      return <ConversationPane {...paneProps} thread={thread} forkRequest={request} />;
    }
    render(
      <PageContext.Provider value={{ page: harness.page, toasts }}>
        <Pane />
      </PageContext.Provider>,
    );
    return { t: harness.transport, page: harness.page, queue: queue! };
  }
  const paneProps: ConversationPaneProps = {
    agentAvatar: "avatar.png",
    thread: null,
    loading: false,
    isMobile: false,
    focusRequest: 0,
    mobileTasksOpen: false,
    mobileActivityOpen: false,
    taskNoticeCount: 0,
    activityNoticeCount: 0,
    running: true,
    onToggleMobileTasks: noop,
    onToggleMobileActivity: noop,
    onRequestNewThread: noop,
    onRequestShare: noop,
  };
  const forkButton = () => screen.getByRole("button", { name: "从此回答创建分支" }) as HTMLButtonElement;
  const forkDialog = () => screen.queryByRole("dialog", { name: "创建会话分支" });

  it("a request of the activity pane opens the fork dialog once; a fork ends with the composer focused", async () => {
    const { t } = await openConversation();
    act(() => askForFork({ id: 1, sourceItemId: "u1", lastTurnId: null }));
    expect(forkDialog()).not.toBeNull();
    fireEvent.keyDown(forkDialog()!, { key: "Escape" });
    expect(forkDialog()).toBeNull();
    act(() => askForFork({ id: 1, sourceItemId: "u1", lastTurnId: null }));
    expect(forkDialog()).toBeNull();
    act(() => askForFork({ id: 2, sourceItemId: "u1", lastTurnId: "done" }));
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "确认分叉" }));
      await settle(60);
    });
    expect(t.requestsOf("thread/fork")).toMatchObject([{ threadId: OPEN, lastTurnId: "done" }]);
    expect(forkDialog()).toBeNull();
    expect(document.activeElement).toBe(screen.getByRole("combobox"));
  });

  /** Selects the first answer's text, as a drag of the mouse would, and returns the bar's buttons. */
  function selectAnswer() {
    const answer = document.querySelector("#thread-item-a1 .message-selectable-content")!;
    const range = document.createRange();
    range.selectNodeContents(answer);
    // jsdom lays nothing out: the selection gets a box of its own.
    range.getBoundingClientRect = () => ({ top: 200, bottom: 220, left: 100, width: 40, height: 20 }) as DOMRect;
    act(() => {
      document.getSelection()!.removeAllRanges();
      document.getSelection()!.addRange(range);
      document.dispatchEvent(new Event("selectionchange"));
    });
    const bar = screen.getByRole("toolbar", { name: "所选文字" });
    return {
      quote: within(bar).getByRole("button", { name: "引用" }) as HTMLButtonElement,
      fork: within(bar).getByRole("button", { name: "Fork" }) as HTMLButtonElement,
    };
  }
  const quotes = () => document.querySelectorAll(".composer-annotation").length;

  it("the selection bar's 引用 and Fork act on a press, and a disabled one does nothing when pressed", async () => {
    const opened = await openConversation();
    const { quote } = selectAnswer();
    expect(quote.disabled).toBe(false);
    act(() => void fireEvent.pointerDown(quote, { button: 0 }));
    expect(quotes()).toBe(1);

    // A question is open: forking waits. WebKit still delivers the press to the disabled button.
    await act(async () => {
      opened.t.agent("codex", {
        id: "q-1",
        method: "item/tool/requestUserInput",
        params: { threadId: OPEN, turnId: "live", itemId: "ask", questions: [{ id: "x", header: "h", question: "?" }] },
      });
      await settle();
    });
    fireEvent.click(screen.getByRole("button", { name: "移除引用 1" }));
    const { fork } = selectAnswer();
    expect(fork.disabled).toBe(true);
    act(() => void fireEvent.pointerDown(fork, { button: 0 }));
    expect(quotes()).toBe(0);
    expect(forkDialog()).toBeNull();
  });

  it("the selection bar's 引用 is disabled while a prompt is being submitted, and a press on it quotes nothing", async () => {
    const { t } = await openConversation();
    t.queueWith = () => new Promise(() => undefined);
    const area = screen.getByRole("combobox");
    await act(async () => {
      fireEvent.change(area, { target: { value: "next" } });
      fireEvent.keyDown(area, { key: "Enter" });
      await settle();
    });
    const { quote } = selectAnswer();
    expect(quote.disabled).toBe(true);
    act(() => void fireEvent.pointerDown(quote, { button: 0 }));
    expect(quotes()).toBe(0);
  });

  it.each([
    [
      "a question is open",
      async ({ t }: Awaited<ReturnType<typeof openConversation>>) =>
        t.agent("codex", {
          id: "q-1",
          method: "item/tool/requestUserInput",
          params: {
            threadId: OPEN,
            turnId: "live",
            itemId: "ask",
            questions: [{ id: "x", header: "h", question: "?" }],
          },
        }),
    ],
    [
      "a prompt is being submitted",
      async ({ t }: Awaited<ReturnType<typeof openConversation>>) => {
        t.queueWith = () => new Promise(() => undefined);
        const area = screen.getByRole("combobox");
        fireEvent.change(area, { target: { value: "next" } });
        fireEvent.keyDown(area, { key: "Enter" });
      },
    ],
    [
      "a queued prompt is being edited",
      async ({ page }: Awaited<ReturnType<typeof openConversation>>) => {
        await page.sendMessage("later");
        await settle();
        fireEvent.click(screen.getByRole("button", { name: "编辑队列任务" }));
      },
    ],
  ])("fork and edit are not offered while %s", async (_name, take) => {
    const opened = await openConversation();
    expect(forkButton().disabled).toBe(false);
    expect(screen.queryByRole("button", { name: "编辑用户消息" })).not.toBeNull();
    await act(async () => {
      await take(opened);
      await settle();
    });
    expect(forkButton().disabled).toBe(true);
    expect(screen.queryByRole("button", { name: "编辑用户消息" })).toBeNull();
    act(() => askForFork({ id: 1, sourceItemId: "u1", lastTurnId: null }));
    expect(forkDialog()).toBeNull();
  });
});
