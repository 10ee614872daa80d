// The built page's panes in Chromium: the browser demo's conversation drawn
// item by item, the shell's grid at the breakpoint edges, pane widths dragged
// and kept across a reload, toasts, and the loading skeleton under reduced
// motion (with the fake shell, whose agent never answers the resume).

import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";

import { builtPageBrowser, computed, keepScreenshot, PageShell } from "./harness";

const openPage = builtPageBrowser();

async function demo(width = 1280, height = 800, reducedMotion: "reduce" | "no-preference" = "no-preference") {
  const page = await openPage({ width, height, reducedMotion });
  await page.waitForSelector(".message-list [data-thread-item-id]");
  return page;
}

const columns = (page: Page) => computed(page, ".app-shell", ["grid-template-columns", "display"]);

describe("the demo conversation", () => {
  it("is drawn with its four items: the prompt, the work in one block, and the answer", async () => {
    const page = await demo();
    expect(await page.locator(".conversation-title h1").innerText()).toBe("发布检查与构建修复");
    expect(await page.locator(".task-item.is-active .task-item-title").innerText()).toBe("发布检查与构建修复");
    const rows = page.locator(".message-list-row > [data-thread-item-id]");
    expect(await rows.evaluateAll((list) => list.map((e) => e.getAttribute("data-thread-item-id")))).toEqual([
      "demo-user",
      "demo-agent",
    ]);
    // The reasoning and the command sit in one process block, closed because the answer has started.
    const block = page.locator(".process-block");
    expect(await block.getAttribute("class")).toContain("is-collapsed");
    expect(await block.locator(".process-block-heading span").innerText()).toBe("思考 · 执行命令");
    expect(await block.locator(".process-block-count").innerText()).toBe("2 项");
    await block.locator(".process-block-header").click();
    expect(await block.locator("[data-thread-item-id]").evaluateAll((list) => list.map((e) => e.id))).toEqual([
      "thread-item-demo-reasoning",
      "thread-item-demo-command",
    ]);
    expect(await block.locator(".conversation-action .conversation-action-copy").innerText()).toContain(
      "npm run build",
    );
    expect(await block.locator(".conversation-action-status").innerText()).toBe("已完成");
    expect(await page.locator("#thread-item-demo-agent .agent-message").innerText()).toContain("构建已通过");
    expect(await page.locator(".assistant-message-meta time").count()).toBe(1);
    await keepScreenshot(page, "views-demo-conversation");
    await page.context().close();
  });
});

describe("the shell's grid", () => {
  it.each([
    [1121, "276px 501px 344px"],
    [1120, "238px 592px 290px"],
    // Below the shell's own 920 px the panes give way so the conversation keeps 460 px.
    [821, "220px 460px 240px"],
  ])("at %i px the columns are %s", async (width, expected) => {
    const page = await demo(width);
    expect(await columns(page)).toEqual({ "grid-template-columns": expected, display: "grid" });
    await page.context().close();
  });

  it("at 820 px one pane shows at a time and the task drawer opens from the header", async () => {
    const page = await demo(820);
    expect((await columns(page)).display).toBe("flex");
    const box = await page.locator(".conversation-pane").boundingBox();
    expect(box).toMatchObject({ x: 0, width: 820 });
    await page.locator(".mobile-header-action").click();
    expect(await page.locator(".app-shell").getAttribute("class")).toContain("mobile-pane-tasks");
    expect(await page.evaluate(() => localStorage.getItem("quellmar.mobile-pane.v1"))).toBe("tasks");
    await page.waitForTimeout(400);
    await keepScreenshot(page, "views-phone-tasks");
    await page.locator(".mobile-drawer-backdrop").click({ position: { x: 790, y: 400 } });
    expect(await page.locator(".app-shell").getAttribute("class")).toContain("mobile-pane-conversation");
    await page.context().close();
  });
});

describe("pane widths", () => {
  it("a dragged width is stored and comes back after a reload; keys and double click follow the rules", async () => {
    const page = await demo(1280);
    const strip = page.locator(".panel-resizer-tasks");
    const box = (await strip.boundingBox())!;
    await page.mouse.move(box.x + 4, box.y + 300);
    await page.mouse.down();
    await page.mouse.move(box.x + 34, box.y + 300, { steps: 3 });
    expect(await page.locator(".app-shell").getAttribute("class")).toContain("is-resizing-tasks");
    await page.mouse.move(box.x + 64, box.y + 300, { steps: 3 });
    await page.mouse.up();
    expect(await strip.getAttribute("aria-valuenow")).toBe("336");
    expect((await columns(page))["grid-template-columns"]).toMatch(/^336px /);

    await page.reload();
    await page.waitForSelector(".message-list");
    expect((await columns(page))["grid-template-columns"]).toMatch(/^336px /);
    expect(JSON.parse((await page.evaluate(() => localStorage.getItem("quellmar.panel-widths.v1")))!)).toEqual({
      tasks: 336,
      activity: 344,
    });

    // The conversation keeps 460 px: in 1,280 px with the activity pane at 344 the tasks side stops at 476.
    await page.locator(".panel-resizer-tasks").focus();
    await page.keyboard.press("End");
    expect(await page.locator(".panel-resizer-tasks").getAttribute("aria-valuenow")).toBe("476");
    // ArrowRight narrows the activity pane.
    await page.locator(".panel-resizer-activity").focus();
    await page.keyboard.press("ArrowRight");
    expect(await page.locator(".panel-resizer-activity").getAttribute("aria-valuenow")).toBe("332");
    await page.locator(".panel-resizer-tasks").dblclick();
    expect(await page.locator(".panel-resizer-tasks").getAttribute("aria-valuenow")).toBe("276");
    await page.context().close();
  });

  it("at the window's minimum width widths stored in a wide window give way, and come back when it widens", async () => {
    const page = await openPage({
      width: 920,
      height: 700,
      beforeLoad: async (p) => {
        await p.addInitScript(() => localStorage.setItem("quellmar.panel-widths.v1", '{"tasks":276,"activity":344}'));
      },
    });
    await page.waitForSelector(".message-list [data-thread-item-id]");
    expect((await columns(page))["grid-template-columns"]).toBe("220px 460px 240px");
    const activity = (await page.locator(".activity-panel").boundingBox())!;
    expect(activity.x + activity.width).toBe(920);
    expect(await page.evaluate(() => document.documentElement.scrollWidth)).toBe(920);
    await keepScreenshot(page, "views-minimum-window");
    await page.setViewportSize({ width: 1400, height: 700 });
    await expect.poll(async () => (await columns(page))["grid-template-columns"]).toBe("276px 780px 344px");
    expect(await page.evaluate(() => localStorage.getItem("quellmar.panel-widths.v1"))).toBe(
      '{"tasks":276,"activity":344}',
    );
    await page.context().close();
  });

  it("collapsing the activity pane frees its column and hides its resizer", async () => {
    const page = await demo(1280);
    await page.locator(".mobile-activity-action").click();
    expect(await page.locator(".app-shell").getAttribute("class")).toContain("activity-panel-collapsed");
    expect((await columns(page))["grid-template-columns"]).toBe("276px 1004px 0px");
    expect(await computed(page, ".panel-resizer-activity", ["display"])).toEqual({ display: "none" });
    await page.context().close();
  });
});

describe("forking from the activity pane", () => {
  it("opens the conversation's fork dialog instead of forking at once", async () => {
    const page = await demo(1280);
    await page.locator("#activity-panel .question-outline-button").first().click({ button: "right" });
    await page.getByRole("menuitem", { name: "创建分支" }).click();
    const dialog = page.getByRole("dialog", { name: "创建会话分支" });
    await dialog.waitFor();
    expect(await dialog.locator(".project-provider-field").first().innerText()).toMatch(/运行客户端\s*Codex/);
    // The project picker's look, centred over its backdrop.
    expect(await computed(page, ".fork-dialog", ["width", "border-radius", "background-image"])).toEqual({
      width: "304px",
      "border-radius": "14px",
      "background-image": "radial-gradient(circle at 100% 0px, rgba(167, 208, 189, 0.2), rgba(0, 0, 0, 0) 34%), none",
    });
    const box = (await dialog.boundingBox())!;
    expect(box.x + box.width / 2).toBeCloseTo(640, 0);
    expect(await computed(page, ".fork-dialog .project-create-button", ["background-image"])).toEqual({
      "background-image": "linear-gradient(135deg, rgb(57, 137, 107), rgb(37, 113, 84))",
    });
    expect(await page.locator(".task-item").count()).toBe(1);
    await keepScreenshot(page, "views-fork-from-activity");
    await page.context().close();
  });
});

describe("the composer shortcut", () => {
  it("works in a desktop window as narrow as a phone's", async () => {
    const page = await demo(800);
    await page.locator(".conversation-title").click();
    await page.keyboard.press("Tab");
    expect(await page.evaluate(() => document.activeElement?.matches(".composer textarea"))).toBe(true);
    await page.context().close();
  });
});

describe("toasts", () => {
  it("copying a conversation id shows a success toast that the close button dismisses", async () => {
    const page = await demo(1280);
    await page.context().grantPermissions(["clipboard-read", "clipboard-write"]);
    await page.locator(".task-item").first().click({ button: "right" });
    await page.getByRole("menuitem", { name: "复制会话 ID" }).click();
    const toast = page.locator(".toast-viewport .toast-item");
    await toast.waitFor();
    expect(await toast.getAttribute("class")).toBe("toast-item is-success");
    expect(await toast.getAttribute("role")).toBe("status");
    expect(await toast.innerText()).toContain("会话 ID 已复制");
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe("demo-thread");
    await keepScreenshot(page, "views-toast");
    await page.getByRole("button", { name: "关闭提示" }).click();
    expect(await page.locator(".toast-viewport").count()).toBe(0);
    await page.context().close();
  });
});

describe("opening a conversation whose agent does not answer", () => {
  async function hanging(reducedMotion: "reduce" | "no-preference", slowStatus = "idle") {
    const shell = new PageShell();
    const listed = {
      id: "t-slow",
      preview: "很慢的会话",
      cwd: "/work/project",
      createdAt: 1,
      updatedAt: 2,
      status: { type: slowStatus },
      turns: [],
    };
    const quick = { ...listed, id: "t-quick", preview: "已打开的会话", updatedAt: 3 };
    shell.commands
      .handle("get_platform_info", () => ({ os: "linux", family: "unix", isMobile: false, version: "1.1.0" }))
      .handle("get_provider_catalog", () => {
        throw new Error("no catalogue");
      })
      .handle("provider_config_read", () =>
        JSON.stringify({
          codex: [{ id: "openai", name: "OpenAI", protocol: "openai-responses" }],
          cursor: [],
          grok: [],
        }),
      )
      .handle("provider_apply_env", () => null)
      .handle("provider_connect", () => ({ connected: true }))
      .handle("provider_pending_requests", () => [])
      .handle("provider_sync_queue", () => ({
        snapshot: { revision: 0, messages: [], unreadThreadIds: [] },
        claimed: null,
      }))
      .handle("configure_app_push", () => null)
      .handle("get_gateway_status", () => ({ running: false }))
      .handle("list_thread_shares", () => [])
      .handle("provider_request", (args) => {
        const { method, params } = args as { method: string; params: { threadId?: string } };
        if (method === "thread/list") return { data: [quick, listed], nextCursor: null };
        // The conversation opened at start answers; the slow one never does.
        if (method === "thread/resume" && params.threadId === "t-slow") return new Promise(() => undefined);
        if (method === "thread/resume") return { thread: quick };
        return { data: [] };
      });
    const page = await openPage({ width: 1280, height: 800, reducedMotion, shell });
    await page.waitForSelector(".sidebar-footer .connection-connected");
    await page.locator('.task-item[data-thread-id="t-slow"] .task-item-main').click();
    await page.waitForSelector(".conversation-skeleton");
    return page;
  }

  it("shows the skeleton, fitted to the height, with its animations only when motion is welcome", async () => {
    const moving = await hanging("no-preference");
    expect(await moving.locator(".conversation-pane").getAttribute("aria-busy")).toBe("true");
    const rows = await moving.locator(".conversation-skeleton-message").count();
    expect(rows).toBeGreaterThanOrEqual(3);
    expect(rows).toBeLessThanOrEqual(32);
    expect((await computed(moving, ".conversation-skeleton", ["animation-name"]))["animation-name"]).not.toBe("none");
    await keepScreenshot(moving, "views-loading");
    await moving.context().close();

    const still = await hanging("reduce");
    expect(await computed(still, ".conversation-skeleton", ["animation-name"])).toEqual({ "animation-name": "none" });
    await still.context().close();
  });

  // A turning box would be a compositing layer of its own, whose first
  // appearance costs the window a long frame.
  it("shows its running task's spinner turning the shapes it draws about their middle, its box still", async () => {
    const page = await hanging("no-preference", "active");
    const spinner = page.locator('.task-item[data-thread-id="t-slow"] svg.task-status-spinner');
    const [box, shape] = await spinner.evaluate((svg) =>
      [svg, svg.firstElementChild!].map((element) => {
        const style = getComputedStyle(element);
        return { animation: style.animationName, origin: style.transformOrigin, box: style.transformBox };
      }),
    );
    expect(box.animation).toBe("none");
    expect(shape).toEqual({ animation: "task-status-spin", origin: "12px 12px", box: "view-box" });
    await page.context().close();
  });
});

describe("drawers follow the finger on narrow windows", () => {
  async function swipe(page: Page, from: [number, number], to: [number, number], steps: number, pauseMs: number) {
    const cdp = await page.context().newCDPSession(page);
    await cdp.send("Input.dispatchTouchEvent", { type: "touchStart", touchPoints: [{ x: from[0], y: from[1] }] });
    for (let i = 1; i <= steps; i++) {
      const x = from[0] + ((to[0] - from[0]) * i) / steps;
      const y = from[1] + ((to[1] - from[1]) * i) / steps;
      await cdp.send("Input.dispatchTouchEvent", { type: "touchMove", touchPoints: [{ x, y }] });
      await page.waitForTimeout(pauseMs);
    }
    await cdp.send("Input.dispatchTouchEvent", { type: "touchEnd", touchPoints: [] });
  }
  const paneClass = async (page: Page) =>
    ((await page.locator(".app-shell").getAttribute("class")) ?? "").match(/mobile-pane-\w+/)?.[0];

  it("a drag from the left edge past half way opens the tasks; one from the middle moves nothing", async () => {
    const page = await openPage({ width: 400, height: 760, touch: true });
    await page.waitForSelector(".message-list [data-thread-item-id]");
    await swipe(page, [200, 400], [380, 400], 6, 30);
    expect(await paneClass(page)).toBe("mobile-pane-conversation");
    await swipe(page, [8, 400], [300, 410], 8, 40);
    expect(await paneClass(page)).toBe("mobile-pane-tasks");
    expect(await page.locator(".app-shell").getAttribute("style")).not.toContain("--mobile-drawer-progress");
    // Swiping the open drawer back to the left closes it.
    await swipe(page, [300, 400], [20, 400], 8, 40);
    expect(await paneClass(page)).toBe("mobile-pane-conversation");
    await page.context().close();
  });
});

describe("the task list's footer menu", () => {
  it("opens the settings dialog; clearing unread is off while nothing is unread", async () => {
    const page = await demo(1280);
    await page.getByRole("button", { name: "更多操作" }).click();
    const menu = page.getByRole("menu", { name: "应用操作" });
    expect(await menu.getByRole("menuitem").allInnerTexts()).toEqual(["设置", "Provider", "清除未读"]);
    expect(await menu.getByRole("menuitem", { name: "清除未读" }).isDisabled()).toBe(true);
    await menu.getByRole("menuitem", { name: "设置" }).click();
    await page.waitForSelector('[aria-modal="true"]');
    expect(await page.getByRole("menu", { name: "应用操作" }).count()).toBe(0);
    await page.context().close();
  });
});

describe("long presses on touch screens", () => {
  it("holding a row opens its menu and the ending tap does not reopen the conversation; moving cancels", async () => {
    const page = await openPage({ width: 400, height: 760, touch: true });
    await page.waitForSelector(".message-list [data-thread-item-id]");
    await page.locator(".mobile-header-action").click();
    await page.waitForTimeout(400); // the drawer's slide
    const box = (await page.locator(".task-item-main").first().boundingBox())!;
    const cdp = await page.context().newCDPSession(page);
    const at = { x: box.x + 60, y: box.y + 20 };

    await cdp.send("Input.dispatchTouchEvent", { type: "touchStart", touchPoints: [at] });
    await cdp.send("Input.dispatchTouchEvent", { type: "touchMove", touchPoints: [{ x: at.x + 20, y: at.y }] });
    await page.waitForTimeout(650);
    await cdp.send("Input.dispatchTouchEvent", { type: "touchEnd", touchPoints: [] });
    expect(await page.locator(".thread-context-menu").count()).toBe(0);

    await cdp.send("Input.dispatchTouchEvent", { type: "touchStart", touchPoints: [at] });
    await page.waitForTimeout(650);
    await cdp.send("Input.dispatchTouchEvent", { type: "touchEnd", touchPoints: [] });
    await page.waitForSelector(".thread-context-menu");
    const menu = (await page.locator(".thread-context-menu").boundingBox())!;
    expect(Math.round(menu.x)).toBe(Math.round(Math.max(8, at.x - 84)));
    expect(await paneClassOf(page)).toBe("mobile-pane-tasks");
    await page.context().close();
  });
});

async function paneClassOf(page: Page) {
  return ((await page.locator(".app-shell").getAttribute("class")) ?? "").match(/mobile-pane-\w+/)?.[0];
}

describe("an approval waiting in another conversation", () => {
  it("comes up as a dialog over the page once the setting asks for it", async () => {
    const page = await demo();
    await page.waitForFunction(() => window.__quellmarDialogs !== undefined);
    const show = (popup: boolean) =>
      page.evaluate((popup) => {
        const state = window.__quellmarDialogs!.page;
        state.setSettings({ ...state.state.settings, approvalPopupForOtherSessions: popup });
        state.threads.set({
          threads: [
            ...state.state.threads.filter((t) => t.id !== "elsewhere"),
            { id: "elsewhere", name: "依赖升级", turns: [] },
          ],
        });
        state.requests.set({
          approvals: [
            {
              id: 41,
              provider: "codex",
              kind: "command",
              threadId: "elsewhere",
              turnId: "turn",
              itemId: "item",
              title: "运行命令",
              reason: "需要联网下载依赖",
              command: "npm install --save-exact vite@8",
              startedAtMs: 0,
            },
          ],
        });
      }, popup);
    await show(false);
    expect(await page.locator(".session-approval-dialog").count()).toBe(0);
    await show(true);
    const dialog = page.getByRole("dialog", { name: "运行命令" });
    await dialog.waitFor();
    expect(await dialog.locator(".session-approval-session strong").innerText()).toBe("依赖升级");
    expect(await dialog.locator(".session-approval-detail").innerText()).toBe("npm install --save-exact vite@8");
    const box = (await dialog.boundingBox())!;
    expect(box.width).toBeLessThanOrEqual(460);
    await keepScreenshot(page, "views-other-session-approval");
    await page.context().close();
  });
});
