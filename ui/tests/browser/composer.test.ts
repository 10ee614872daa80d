// The composer dock and the activity pane in Chromium, with a fake shell
// whose Codex conversation runs a turn, has an approval and a question
// waiting, two prompts queued, and finished commands and file changes.

import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";

import { builtPageBrowser, connectedDesktopShell, keepScreenshot, PageShell } from "./harness";

const openPage = builtPageBrowser();

const THREAD = "t-build";
const user = (id: string, text: string) => ({ type: "userMessage", id, content: [{ type: "text", text }] });
const TURNS = [
  {
    id: "turn-1",
    status: "completed",
    error: null,
    items: [
      user("u1", "修复构建并补上测试"),
      {
        type: "commandExecution",
        id: "c1",
        command: "npm run build",
        cwd: "/work/app",
        status: "completed",
        aggregatedOutput: "built in 2.1 s",
      },
      {
        type: "fileChange",
        id: "f1",
        status: "completed",
        changes: [
          {
            path: "src/build.ts",
            kind: { type: "update" },
            diff: "--- a/src/build.ts\n+++ b/src/build.ts\n@@ -3 +3 @@\n-const target = 'es5';\n+const target = 'es2022';",
          },
        ],
      },
      { type: "agentMessage", id: "a1", text: "构建已修复，目标改为 es2022。" },
    ],
  },
  {
    id: "turn-2",
    status: "inProgress",
    error: null,
    items: [user("u2", "再跑一遍全部测试")],
  },
];
const conversation = {
  id: THREAD,
  preview: "修复构建并补上测试",
  cwd: "/work/app",
  createdAt: 1,
  updatedAt: 2,
  gitInfo: { branch: "main" },
  status: { type: "active" },
  runtimeSettings: { approvalPolicy: "on-request", sandbox: "workspace-write" },
  turns: TURNS,
};
const queued = (id: string, text: string) => ({
  id,
  provider: "codex",
  threadId: THREAD,
  text,
  createdAt: 1,
  attachments: [],
});

function busyShell(): PageShell {
  const shell = connectedDesktopShell();
  let revision = 1;
  let messages = [queued("q1", "然后更新变更日志"), queued("q2", "最后提交代码")];
  const snapshot = () => ({ revision: revision++, messages, unreadThreadIds: [] });
  shell.commands
    .handle("provider_pending_requests", () => [
      {
        id: 11,
        method: "item/commandExecution/requestApproval",
        params: {
          threadId: THREAD,
          turnId: "turn-2",
          itemId: "c2",
          command: "npm test -- --all",
          cwd: "/work/app",
          reason: "运行全部测试需要写入缓存目录",
        },
      },
      {
        id: 12,
        method: "item/tool/requestUserInput",
        params: {
          threadId: THREAD,
          turnId: "turn-2",
          itemId: "q",
          questions: [
            {
              id: "scope",
              header: "测试范围",
              question: "是否包含端到端测试？",
              options: [
                { label: "包含", description: "耗时约 3 分钟" },
                { label: "跳过", description: "只跑单元测试" },
              ],
            },
          ],
        },
      },
    ])
    .handle("provider_respond", () => null)
    .handle("provider_sync_queue", (args) => {
      const { operation } = args as { operation: { type: string; messageIds?: string[]; message?: never } };
      if (operation.type === "reorder" && operation.messageIds) {
        messages = operation.messageIds.map((id) => messages.find((m) => m.id === id)!);
      }
      if (operation.type === "enqueue" && operation.message) messages = [...messages, operation.message];
      return { snapshot: snapshot(), claimed: null };
    })
    .handle("configure_app_push", () => null)
    .handle("get_gateway_status", () => ({ running: false }))
    .handle("list_thread_shares", () => [])
    .handle("git_list_branches", () => [{ name: "main", current: true }])
    .handle("provider_request", (args) => {
      const { method, params } = args as { method: string; params: { sortDirection?: string } };
      if (method === "thread/list") return { data: [{ ...conversation, turns: [] }], nextCursor: null };
      if (method === "thread/resume" || method === "thread/read") return { thread: conversation };
      if (method === "thread/turns/list") {
        // Agents list newest first when asked to.
        const data = params.sortDirection === "desc" ? [...TURNS].reverse() : TURNS;
        return { data, nextCursor: null };
      }
      if (method === "turn/steer") return {};
      return { data: [] };
    });
  return shell;
}

async function open(): Promise<{ page: Page; shell: PageShell }> {
  const shell = busyShell();
  const page = await openPage({ width: 1360, height: 900, shell });
  await page.waitForSelector(".composer-pending-approvals .approval-card");
  await page.waitForSelector(".queued-message-item");
  return { page, shell };
}

const requests = (shell: PageShell, method: string) =>
  (shell.commands.callsOf("provider_request") as { method: string; params: Record<string, unknown> }[]).filter(
    (call) => call.method === method,
  );

describe("the composer dock", () => {
  it("shows the approval card and the queue; keys reorder the queue and 允许 answers the agent that asked", async () => {
    const { page, shell } = await open();
    const card = page.locator(".composer-pending-approvals .approval-card");
    expect(await card.locator(".approval-command").first().innerText()).toBe("npm test -- --all");
    expect(await page.locator(".queued-message-item p").allInnerTexts()).toEqual(["然后更新变更日志", "最后提交代码"]);
    await keepScreenshot(page, "composer-dock-approval");

    // While the agent asks a question the queue is locked; answering it in the activity pane unlocks it.
    const handle = page.getByRole("button", { name: "拖动队列任务 2 重新排序" });
    expect(await handle.isDisabled()).toBe(true);
    await page.getByRole("button", { name: "展开全部提问详情" }).click();
    await page.locator(".input-request-card").getByText("跳过").click();
    await page.locator(".input-request-card").getByRole("button", { name: "提交" }).click();
    await page.waitForSelector(".input-request-card", { state: "detached" });
    expect(shell.commands.callsOf("provider_respond")).toEqual([
      { provider: "codex", id: 12, result: { answers: { scope: { answers: ["跳过"] } } } },
    ]);

    await handle.focus();
    await page.keyboard.press("ArrowUp");
    await page.waitForFunction(() => document.querySelector(".queued-message-item p")?.textContent === "最后提交代码");
    const reorder = (shell.commands.callsOf("provider_sync_queue") as { operation: { type: string } }[]).filter(
      (call) => call.operation.type === "reorder",
    );
    expect(reorder).toEqual([{ operation: { type: "reorder", threadId: THREAD, messageIds: ["q2", "q1"] } }]);

    await card.getByRole("button", { name: "允许", exact: true }).click();
    await page.waitForSelector(".composer-pending-approvals", { state: "detached" });
    expect(shell.commands.callsOf("provider_respond").slice(1)).toEqual([
      { provider: "codex", id: 11, result: { decision: "accept" } },
    ]);
    await page.context().close();
  });

  it("typing: the slash menu filters, Enter queues while the turn runs, and Alt+Enter steers it", async () => {
    const { page, shell } = await open();
    const area = page.getByRole("combobox", { name: "输入消息" });
    await area.click();
    await page.keyboard.type("/co");
    const options = page.locator("#quellmar-shortcut-menu [role=option] strong");
    expect(await options.allInnerTexts()).toEqual(["/compact", "/copy"]);
    await keepScreenshot(page, "composer-slash-menu");
    await page.keyboard.press("Escape");
    await area.fill("顺便检查一下类型");
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => document.querySelectorAll(".queued-message-item").length === 3);
    expect(await area.inputValue()).toBe("");

    await area.fill("先停下，改跑 lint");
    await page.keyboard.press("Alt+Enter");
    await page.waitForFunction(
      () => (document.querySelector(".composer textarea") as HTMLTextAreaElement).value === "",
    );
    expect(requests(shell, "turn/steer").map((r) => r.params)).toEqual([
      { threadId: THREAD, input: [{ type: "text", text: "先停下，改跑 lint" }], expectedTurnId: "turn-2" },
    ]);
    await page.context().close();
  });
});

describe("the dock above the on-screen keyboard", () => {
  it("is raised by the part of the window the keyboard covers while its text area has the focus", async () => {
    // Chromium has no on-screen keyboard: a stand-in visual viewport shrinks as one would.
    const page = await openPage({
      width: 390,
      height: 800,
      touch: true,
      beforeLoad: async (p) => {
        await p.addInitScript(() => {
          const viewport = Object.assign(new EventTarget(), { height: 800, offsetTop: 0 });
          Object.defineProperty(window, "visualViewport", { value: viewport, configurable: true });
        });
      },
    });
    await page.waitForSelector(".message-list [data-thread-item-id]");
    const shrinkTo = (height: number) =>
      page.evaluate((h) => {
        const viewport = window.visualViewport as unknown as EventTarget & { height: number };
        viewport.height = h;
        viewport.dispatchEvent(new Event("resize"));
      }, height);
    const state = () =>
      page.evaluate(() => {
        const dock = document.querySelector<HTMLElement>(".composer-wrap")!;
        return {
          root: document.documentElement.classList.contains("is-mobile-keyboard-open"),
          dock: dock.classList.contains("is-mobile-keyboard-open"),
          inset: dock.style.getPropertyValue("--mobile-keyboard-inset-bottom"),
          bottom: getComputedStyle(dock).bottom,
        };
      });
    const closed = { root: false, dock: false, inset: "", bottom: "auto" };

    // Without the focus in the dock a shrinking viewport is not its concern.
    await shrinkTo(500);
    expect(await state()).toEqual(closed);
    await page.locator(".composer textarea").focus();
    await expect.poll(state).toEqual({ root: true, dock: true, inset: "300px", bottom: "300px" });
    await page.waitForTimeout(350);
    await keepScreenshot(page, "composer-keyboard-open");
    await shrinkTo(681);
    await expect.poll(state).toEqual(closed);
    await shrinkTo(680);
    await expect.poll(state).toEqual({ root: true, dock: true, inset: "120px", bottom: "120px" });
    await page.locator(".composer textarea").blur();
    await expect.poll(state).toEqual(closed);
    await page.context().close();
  });
});

describe("the activity pane", () => {
  it("outlines the prompts with the question and the finished actions, opened with their output and diff", async () => {
    const { page } = await open();
    const pane = page.locator("#activity-panel");
    expect(await pane.locator(".question-outline-copy strong").allInnerTexts()).toEqual([
      "修复构建并补上测试",
      "再跑一遍全部测试",
    ]);
    await pane.getByRole("button", { name: "展开全部提问详情" }).click();
    await pane.locator(".activity-entry summary").first().click();
    await pane.locator(".activity-entry summary").nth(1).click();
    expect(await pane.locator(".activity-entry pre").first().innerText()).toBe("built in 2.1 s");
    expect((await pane.locator(".file-change-diff .is-addition").innerText()).trim()).toBe("+const target = 'es2022';");
    expect(await pane.locator(".input-request-card legend").innerText()).toBe("测试范围");
    await keepScreenshot(page, "activity-pane");
    await page.context().close();
  });
});

describe("attachments in the composer", () => {
  it("files dropped and pasted become chips with a working picture preview and go with the queued prompt", async () => {
    const { page, shell } = await open();
    // Staging waits until the test lets it go, so the send button is seen while it submits.
    let stage: () => void = () => {};
    const staging = new Promise<void>((resolve) => (stage = resolve));
    shell.commands.handle("provider_stage_attachment", async (args) => {
      await staging;
      const { upload } = args as { upload: { name: string; mimeType: string; size: number } };
      return { name: upload.name, mimeType: upload.mimeType, size: upload.size, path: `/tmp/staged/${upload.name}` };
    });
    // Real drag events with a real DataTransfer: into the form, over the text area, out of the form again.
    const drag = (type: string, on: "form" | "area", files: boolean) =>
      page.evaluate(
        ({ type, on, files }) => {
          const form = document.querySelector("form.composer")!;
          const data = new DataTransfer();
          if (files) data.items.add(new File(["# plan\n"], "plan.md", { type: "text/markdown" }));
          else data.setData("text/plain", "just text");
          const target = on === "form" ? form : form.querySelector("textarea")!;
          return !target.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: data }));
        },
        { type, on, files },
      );
    const zone = page.locator(".composer-drop-zone");
    expect(await drag("dragenter", "form", false)).toBe(false); // text passes by
    expect(await drag("dragenter", "form", true)).toBe(true);
    await drag("dragenter", "area", true);
    await drag("dragleave", "form", true);
    await zone.waitFor();
    const [zoneBox, formBox] = [(await zone.boundingBox())!, (await page.locator("form.composer").boundingBox())!];
    expect(zoneBox.y).toBeGreaterThanOrEqual(formBox.y);
    expect(zoneBox.y + zoneBox.height).toBeLessThanOrEqual(formBox.y + formBox.height);
    expect(zoneBox.width).toBeGreaterThan(formBox.width * 0.9);
    expect(await zone.innerText()).toBe("松开添加附件");
    expect(await drag("drop", "area", true)).toBe(true);
    await zone.waitFor({ state: "detached" });

    // A picture pasted from the clipboard.
    await page.evaluate(async () => {
      const canvas = document.createElement("canvas");
      canvas.width = 40;
      canvas.height = 30;
      const context = canvas.getContext("2d")!;
      context.fillStyle = "#197858";
      context.fillRect(0, 0, 40, 30);
      const blob = await new Promise<Blob>((resolve) => canvas.toBlob((b) => resolve(b!), "image/png"));
      const data = new DataTransfer();
      data.items.add(new File([blob], "swatch.png", { type: "image/png" }));
      document
        .querySelector(".composer textarea")!
        .dispatchEvent(new ClipboardEvent("paste", { bubbles: true, cancelable: true, clipboardData: data }));
    });
    const chips = page.locator(".composer-attachment-copy > :first-child");
    await page.waitForFunction(() => document.querySelectorAll(".composer-attachment").length === 2);
    expect(await chips.allInnerTexts()).toEqual(["plan.md", "swatch.png"]);
    const preview = page.getByRole("button", { name: "预览图片 swatch.png" }).locator("img");
    await page.waitForFunction(
      () => (document.querySelector(".composer-attachment img") as HTMLImageElement | null)?.naturalWidth === 40,
    );
    expect(await preview.getAttribute("src")).toMatch(/^blob:/);
    const layout = await page.evaluate(() => ({
      form: document.querySelector("form.composer")!.getBoundingClientRect().top,
      chips: [...document.querySelectorAll(".composer-attachment")].map((chip) => chip.getBoundingClientRect().top),
    }));
    expect(new Set(layout.chips).size).toBe(1); // side by side
    expect(layout.chips[0] - layout.form).toBeLessThan(14); // at the top of the form, no list margins

    await page.getByRole("button", { name: "添加图片或文件" }).click();
    const menu = page.getByRole("dialog", { name: "添加附件" });
    expect(await menu.getByRole("button").allInnerTexts()).toEqual(["从相册选择", "拍照", "选择文件", "取消"]);
    expect(await page.evaluate(() => document.activeElement?.textContent)).toBe("取消");
    await keepScreenshot(page, "composer-attachment-menu");
    await page.keyboard.press("Escape");
    await menu.waitFor({ state: "detached" });

    const area = page.getByRole("combobox", { name: "输入消息" });
    await area.fill("按计划来");
    await page.keyboard.press("Enter");
    // While it submits, the send button turns a drawn spinner.
    const spinner = page.locator(".send-action svg.composer-spinner");
    await spinner.waitFor();
    const turning = await spinner.evaluate((svg) => {
      const box = svg.getBoundingClientRect();
      const animations = [...svg.children].flatMap((shape) => shape.getAnimations());
      return { width: box.width, height: box.height, names: animations.map((a) => (a as CSSAnimation).animationName) };
    });
    expect(turning).toEqual({ width: 15, height: 15, names: ["activity-spin"] });
    await keepScreenshot(page, "composer-sending");
    stage();
    await page.waitForFunction(() => document.querySelectorAll(".queued-message-item").length === 3);
    expect(await page.locator(".composer-attachment").count()).toBe(0);
    const enqueued = (
      shell.commands.callsOf("provider_sync_queue") as {
        operation: { type: string; message?: { attachments: Record<string, unknown>[] } };
      }[]
    ).find((call) => call.operation.type === "enqueue")!.operation.message!;
    expect(enqueued.attachments).toMatchObject([
      { name: "plan.md", mimeType: "text/markdown", kind: "file", path: "/tmp/staged/plan.md" },
      {
        name: "swatch.png",
        mimeType: "image/png",
        kind: "image",
        url: expect.stringMatching(/^data:image\/png;base64,/),
      },
    ]);
    expect(shell.commands.callsOf("provider_stage_attachment")).toEqual([
      {
        upload: {
          name: "plan.md",
          mimeType: "text/markdown",
          size: 7,
          dataUrl: "data:text/markdown;base64,IyBwbGFuCg==",
        },
      },
    ]);
    await page.context().close();
  });
});
