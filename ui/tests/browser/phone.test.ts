// The page as the phone app runs it, in Chromium: a fake shell answering
// `isMobile` true with fakes of the phone's add-ons (scanner, network access,
// in-app browser) and of a paired desktop's gateway, touch input, a phone
// viewport, and a fake clock where time matters.

import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";

import { builtPageBrowser, computed, keepScreenshot, PageShell } from "./harness";

const openPage = builtPageBrowser();

const PHONE = { width: 390, height: 844 };
const OFFICE = { id: "desk-1", provider: "codex", name: "Office Mac", customName: null, lastUsedAt: 1_765_000_000_000 };
const HOME = {
  id: "desk-2",
  provider: "codex",
  name: "Home Mac",
  customName: "家里的 Mac",
  lastUsedAt: 1_765_100_000_000,
};

const thread = (id: string, preview: string) => ({
  id,
  preview,
  cwd: "/work/app",
  createdAt: 1,
  updatedAt: 2,
  status: { type: "idle" },
  turns: [
    {
      id: `${id}-turn`,
      status: "completed",
      items: [
        { type: "userMessage", id: `${id}-u`, content: [{ type: "text", text: preview }] },
        { type: "agentMessage", id: `${id}-a`, text: "参考 [构建文档](https://docs.example.org/build) 完成。" },
      ],
    },
  ],
});
const THREADS: Record<string, { id: string }[]> = {
  codex: [thread("t1", "修复构建"), thread("t2", "更新依赖")],
  cursor: [thread("t3", "整理样式")],
  grok: [],
};

interface DesktopOptions {
  saved?: object[];
  /** Whether provider_connect succeeds; checked at every call. */
  reachable?: () => boolean;
  pending?: Record<string, object[]>;
  actions?: object[];
  /** What the desktop answers for a file of the conversation. */
  file?: (path: string) => object;
}

/** A 4 × 3 green PNG. */
const GREEN_PICTURE =
  "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAQAAAADCAIAAAA7ljmRAAAAEElEQVR4nGOQrIiCIwacHADT6QsFf4ikMQAAAABJRU5ErkJggg==";

/** The phone's shell: add-ons, saved desktops, and the desktop's gateway behind provider_request. */
function phoneShell(options: DesktopOptions = {}): PageShell {
  const shell = new PageShell();
  let saved = options.saved ?? [];
  shell.commands
    .handle("get_platform_info", () => ({ os: "ios", family: "unix", isMobile: true, version: "1.1.0" }))
    .handle("get_provider_catalog", () => {
      throw new Error("no catalogue");
    })
    .handle("provider_config_read", () => null)
    .handle("get_saved_connections", () => saved)
    .handle("probe_saved_connections", () => saved.map((c) => ({ id: (c as { id: string }).id, available: true })))
    .handle("remove_saved_connection", (args) => {
      saved = saved.filter((c) => (c as { id: string }).id !== (args as { connectionId: string }).connectionId);
      return null;
    })
    .handle("network-access:request_access", () => ({ state: "granted", interface: "wifi" }))
    .handle("network-access:get_push_token", () => ({ token: "apns-token", authorization: "push-auth" }))
    .handle("network-access:take_pending_push_actions", () => ({ actions: options.actions ?? [] }))
    .handle("network-access:set_keep_screen_on", () => null)
    .handle("sync_mobile_push_registration", () => null)
    .handle("barcode-scanner:check_permissions", () => ({ camera: "granted" }))
    .handle("barcode-scanner:cancel", () => null)
    .handle("in-app-browser:open", () => null)
    .handle("in-app-browser:set_bounds", () => null)
    .handle("in-app-browser:close", () => null)
    .handle("provider_connect", () => {
      if (options.reachable && !options.reachable()) throw new Error("连接桌面端超时");
      return null;
    })
    .handle("provider_disconnect", () => null)
    .handle("provider_read_file", (args) => {
      if (!options.file) throw new Error("no such file");
      return options.file((args as { path: string }).path);
    })
    .handle("provider_respond", () => null)
    .handle("list_thread_shares", () => [])
    .handle("provider_sync_queue", () => ({
      snapshot: { revision: 1, messages: [], unreadThreadIds: [] },
      claimed: null,
    }))
    .handle("provider_request", (args) => {
      const { provider, method, params } = args as {
        provider: keyof typeof THREADS;
        method: string;
        params: { threadId?: string };
      };
      switch (method) {
        case "quellmar/provider/pending-requests":
          return { requests: options.pending?.[provider] ?? [] };
        case "quellmar/provider/status":
          return { connectedProviders: ["codex", "cursor"] };
        case "thread/list":
          return { data: THREADS[provider] ?? [], nextCursor: null };
        case "model/list":
        case "skills/list":
          return { data: [] };
        case "thread/resume":
        case "thread/read": {
          const found = Object.values(THREADS)
            .flat()
            .find((t) => t.id === params.threadId);
          if (!found) throw new Error("no such thread");
          return { thread: found };
        }
        case "quellmar/device/presence":
        case "quellmar/device/pushPreferences":
          return { ok: true };
        default:
          throw new Error(`unexpected ${method}`);
      }
    });
  return shell;
}

/** The page believes it is hidden while `window.__hidden` is true. */
const VISIBILITY_SWITCH = () => {
  Object.defineProperty(Document.prototype, "visibilityState", {
    get: () => ((window as unknown as { __hidden?: boolean }).__hidden ? "hidden" : "visible"),
  });
  Object.defineProperty(Document.prototype, "hidden", {
    get: () => (window as unknown as { __hidden?: boolean }).__hidden === true,
  });
};

async function setHidden(page: Page, hidden: boolean): Promise<void> {
  await page.evaluate((value) => {
    (window as unknown as { __hidden?: boolean }).__hidden = value;
    document.dispatchEvent(new Event("visibilitychange"));
  }, hidden);
}

async function openPhone(
  shell: PageShell,
  options: { lastConnection?: string; clock?: boolean; reducedMotion?: "reduce" } = {},
): Promise<Page> {
  return openPage({
    ...PHONE,
    touch: true,
    shell,
    reducedMotion: options.reducedMotion,
    beforeLoad: async (page) => {
      await page.addInitScript(VISIBILITY_SWITCH);
      if (options.lastConnection) {
        await page.addInitScript(
          (id) => localStorage.setItem("quellmar.last-mobile-connection.v1", id),
          options.lastConnection,
        );
      }
      if (options.clock) {
        await page.clock.install({ time: new Date("2026-12-14T10:00:00Z") });
        await page.clock.pauseAt(new Date("2026-12-14T10:00:01Z"));
      }
    },
  });
}

/** Polls until the value matches: generous, since every step crosses the bridge of a loaded machine. */
const until = <T>(read: () => T | Promise<T>) => expect.poll(read, { timeout: 15_000 });

const calls = (shell: PageShell, cmd: string) => shell.commands.callsOf(cmd) as Record<string, unknown>[];
const names = (shell: PageShell) => shell.commands.calls.map((c) => c.cmd);

/** The page state's phone bookkeeping, read in the page. */
const restoreState = (page: Page) =>
  page.evaluate(() => {
    const state = window.__quellmarPage!;
    return {
      scheduled: state.phone.restoreTimer !== undefined,
      running: state.phone.restoreRunning,
      waitMs: state.phone.nextRestoreAt - Date.now(),
      connection: state.state.connection,
    };
  });

async function swipe(page: Page, from: { x: number; y: number }, to: { x: number; y: number }): Promise<void> {
  const cdp = await page.context().newCDPSession(page);
  const point = (x: number, y: number) => [{ x, y, id: 1 }];
  await cdp.send("Input.dispatchTouchEvent", { type: "touchStart", touchPoints: point(from.x, from.y) });
  for (let step = 1; step <= 8; step++) {
    const x = from.x + ((to.x - from.x) * step) / 8;
    const y = from.y + ((to.y - from.y) * step) / 8;
    await cdp.send("Input.dispatchTouchEvent", { type: "touchMove", touchPoints: point(x, y) });
  }
  await cdp.send("Input.dispatchTouchEvent", { type: "touchEnd", touchPoints: [] });
  await cdp.detach();
}

describe("pairing", () => {
  it("pairs by a scanned code: camera, network, the native scanner behind the page, then the desktop", async () => {
    const shell = phoneShell();
    let scanned: (content: string) => void = () => {};
    shell.commands
      .handle("barcode-scanner:scan", () => new Promise((resolve) => (scanned = (content) => resolve({ content }))))
      .handle("exchange_pairing_code", () => OFFICE);
    const page = await openPhone(shell);
    await page.getByRole("heading", { name: "扫描桌面端二维码" }).waitFor();
    await until(() => page.getByText("点击下方按钮开始扫码").isVisible()).toBe(true);
    await keepScreenshot(page, "phone-pairing");

    await page.getByRole("button", { name: "开始扫码" }).tap();
    await page.locator(".pairing-screen.is-native-scanning").waitFor();
    expect(await page.evaluate(() => document.documentElement.classList.contains("native-scanner-active"))).toBe(true);
    expect(calls(shell, "barcode-scanner:scan")).toEqual([
      { cameraDirection: "back", formats: ["QR_CODE"], windowed: true },
    ]);
    await keepScreenshot(page, "phone-pairing-scanning");

    scanned("quellmar-pair:v1:abc");
    await page.locator(".app-shell").waitFor();
    expect(calls(shell, "exchange_pairing_code")).toEqual([
      {
        value: "quellmar-pair:v1:abc",
        pushToken: "apns-token",
        pushAuthorization: "push-auth",
        pushPreferences: { enabled: true, approval: true, error: true, completed: true },
      },
    ]);
    const order = names(shell).filter((n) => /barcode|request_access|exchange|provider_connect/.test(n));
    expect(order).toEqual([
      "barcode-scanner:cancel",
      "barcode-scanner:check_permissions",
      "network-access:request_access",
      "barcode-scanner:scan",
      "barcode-scanner:cancel",
      "exchange_pairing_code",
      "provider_connect",
      "barcode-scanner:cancel", // the screen goes away
    ]);
    expect(calls(shell, "provider_connect")[0]).toMatchObject({ config: { remoteConnectionId: "desk-1" } });
    expect(await page.evaluate(() => document.documentElement.classList.contains("native-scanner-active"))).toBe(false);
    expect(await page.evaluate(() => localStorage.getItem("quellmar.last-mobile-connection.v1"))).toBe("desk-1");
    await page.context().close();
  });

  it("pairs by a pasted code after a refused one, and lists the saved desktops with their state", async () => {
    const shell = phoneShell({ saved: [HOME] });
    let refuse = true;
    shell.commands.handle("exchange_pairing_code", () => {
      if (refuse) throw new Error("配对码已过期");
      return OFFICE;
    });
    const page = await openPhone(shell);
    await page.getByRole("button", { name: "手动输入配对码" }).tap();
    const field = page.locator("#pairing-code-input");
    await until(() => page.getByRole("button", { name: "连接桌面端" }).isDisabled()).toBe(true);
    await field.fill("   \n ");
    expect(await page.getByRole("button", { name: "连接桌面端" }).isDisabled()).toBe(true);

    await field.fill("  quellmar-pair:v1:old \n");
    await page.getByRole("button", { name: "连接桌面端" }).tap();
    await page.getByRole("alert").getByText("连接失败：配对码已过期").waitFor();
    expect(await field.inputValue()).toBe("  quellmar-pair:v1:old \n");
    await page.getByLabel("当前可连接").waitFor();
    await page.locator(".saved-connection-main", { hasText: "家里的 Mac" }).waitFor();
    await page.locator(".saved-connections").scrollIntoViewIfNeeded();
    await keepScreenshot(page, "phone-pairing-manual");

    refuse = false;
    await field.fill(" quellmar-pair:v1:new ");
    await page.getByRole("button", { name: "连接桌面端" }).tap();
    await page.locator(".app-shell").waitFor();
    expect(calls(shell, "exchange_pairing_code").map((a) => a.value)).toEqual([
      "quellmar-pair:v1:old",
      "quellmar-pair:v1:new",
    ]);
    await page.context().close();
  });
});

describe("the restore loop", () => {
  it("backs off 1.5 s, 3 s, 6 s, 12 s, 15 s; comes back at once when visible; follows network changes", async () => {
    let reachable = false;
    const shell = phoneShell({ saved: [OFFICE], reachable: () => reachable });
    const page = await openPhone(shell, { lastConnection: "desk-1", clock: true });
    const connects = () => calls(shell, "provider_connect").length;
    const settled = async () => {
      await expect
        .poll(async () => {
          const state = await restoreState(page);
          return state.scheduled && !state.running && state.connection === "disconnected";
        })
        .toBe(true);
      return restoreState(page);
    };

    // While disconnected, the pairing screen stays away: the phone knows its desktop.
    await page.locator(".app-shell").waitFor();
    await page.getByText("桌面端已断开，正在重新连接…").waitFor();
    await keepScreenshot(page, "phone-reconnecting");

    const waits: number[] = [];
    for (let attempt = 1; attempt <= 6; attempt++) {
      const { waitMs } = await settled();
      if (attempt > 1) waits.push(waitMs);
      await page.clock.runFor(Math.max(0, waitMs));
      await until(connects).toBe(attempt);
    }
    expect(waits).toEqual([1_500, 3_000, 6_000, 12_000, 15_000]);

    // Hidden: the due attempt does not reach the desktop; visible again: at once.
    await settled();
    await setHidden(page, true);
    await page.clock.runFor(60_000);
    await until(async () => (await restoreState(page)).running).toBe(false);
    expect(connects()).toBe(6);
    reachable = true;
    await setHidden(page, false);
    await page.clock.runFor(0);
    await until(connects).toBe(7);
    await until(async () => (await restoreState(page)).connection).toBe("connected");

    // Wi-Fi to cellular while connected: a new connection 600 ms after the last report.
    await shell.emit("network-access:network-change", { state: "granted", interface: "wifi" });
    await shell.emit("network-access:network-change", { state: "granted", interface: "cellular" });
    await page.clock.runFor(599);
    expect(connects()).toBe(7);
    await page.clock.runFor(1);
    await until(connects).toBe(8);
    await until(async () => (await restoreState(page)).connection).toBe("connected");
    await page.context().close();
  });
});

describe("connected to a desktop", () => {
  it("opens and closes the side drawers with a finger from the edges", async () => {
    const shell = phoneShell({ saved: [OFFICE] });
    const page = await openPhone(shell, { lastConnection: "desk-1" });
    await page.locator(".app-shell").waitFor();
    await page.locator(".conversation-header, .message-list").first().waitFor({ state: "attached" });
    await until(() => page.evaluate(() => window.__quellmarPage!.state.activeThread?.id)).toBe("t1");
    const shellClass = () => page.locator(".app-shell").getAttribute("class");

    await swipe(page, { x: 4, y: 400 }, { x: 320, y: 405 });
    await until(shellClass).toContain("mobile-pane-tasks");
    await keepScreenshot(page, "phone-tasks-drawer");
    await swipe(page, { x: 330, y: 400 }, { x: 20, y: 400 });
    await until(shellClass).toContain("mobile-pane-conversation");

    await swipe(page, { x: 386, y: 400 }, { x: 60, y: 398 });
    await until(shellClass).toContain("mobile-pane-activity");
    await keepScreenshot(page, "phone-activity-drawer");
    // A mostly vertical move is a scroll, not a swipe.
    await swipe(page, { x: 60, y: 300 }, { x: 80, y: 600 });
    expect(await shellClass()).toContain("mobile-pane-activity");
    await page.context().close();
  });

  it("opens the settings from the task drawer: the remote tab's desktops and push choices, and back to pairing", async () => {
    const shell = phoneShell({ saved: [OFFICE, HOME] });
    const page = await openPhone(shell, { lastConnection: "desk-1" });
    await page.locator(".app-shell").waitFor();
    await until(() => page.evaluate(() => window.__quellmarPage!.state.connection)).toBe("connected");
    await swipe(page, { x: 4, y: 400 }, { x: 320, y: 405 });
    await until(() => page.locator(".app-shell").getAttribute("class")).toContain("mobile-pane-tasks");
    await page.getByRole("button", { name: "更多操作" }).tap();
    await page.getByRole("menuitem", { name: "设置" }).tap();
    await page.getByRole("tab", { name: "远程" }).tap();
    const panel = page.getByRole("tabpanel", { name: "远程" });
    await panel.getByRole("button", { name: "扫描新桌面端" }).waitFor();
    expect(await panel.locator(".settings-connections > *").allTextContents()).toEqual(["Office Mac", "家里的 Mac"]);

    // A switch turned off reaches the desktop as the phone's push preferences.
    const pushCalls = () =>
      calls(shell, "provider_request")
        .filter((c) => c.method === "quellmar/device/pushPreferences")
        .map((c) => c.params);
    await panel.locator("label", { hasText: "任务完成" }).tap();
    await until(() => pushCalls().at(-1)).toMatchObject({
      enabled: true,
      approval: true,
      error: true,
      completed: false,
    });
    const box = await panel.locator(".mobile-push-types").boundingBox();
    expect(box!.x + box!.width).toBeLessThanOrEqual(PHONE.width);
    await keepScreenshot(page, "phone-settings-remote");

    await panel.getByRole("button", { name: "重命名 家里的 Mac" }).tap();
    await page.getByRole("textbox", { name: "桌面端名称" }).waitFor();
    await keepScreenshot(page, "phone-settings-remote-rename");
    await page.getByRole("button", { name: "取消重命名" }).tap();

    await panel.getByRole("button", { name: "扫描新桌面端" }).tap();
    await page.getByRole("heading", { name: "扫描桌面端二维码" }).waitFor();
    expect(await page.getByRole("dialog", { name: "设置" }).count()).toBe(0);
    expect(await page.evaluate(() => localStorage.getItem("quellmar.last-mobile-connection.v1"))).toBeNull();
    await page.locator(".saved-connection-main", { hasText: "家里的 Mac" }).waitFor();
    await page.context().close();
  });

  it("draws the in-app browser's native view over the drawer's area and keeps it there", async () => {
    const shell = phoneShell({ saved: [OFFICE] });
    const page = await openPhone(shell, { lastConnection: "desk-1", clock: true, reducedMotion: "reduce" });
    await page.clock.runFor(0);
    await page.locator(".app-shell").waitFor();
    await page.getByRole("button", { name: "打开应用内浏览器" }).tap();
    const drawer = page.getByRole("dialog", { name: "应用内浏览器" });
    await drawer.getByText("暂无浏览记录").waitFor();
    await page.clock.runFor(1_000);
    expect(calls(shell, "in-app-browser:open")).toEqual([]); // no address: the history, no native view
    await keepScreenshot(page, "phone-in-app-browser-history");

    await page.getByLabel("网址").fill("example.org/docs");
    await page.getByLabel("网址").press("Enter");
    await drawer.getByText("正在加载网页…").waitFor();
    await page.clock.runFor(229);
    expect(calls(shell, "in-app-browser:open")).toEqual([]);
    await page.clock.runFor(1);
    await until(() => calls(shell, "in-app-browser:open").length).toBe(1);
    const area = async () => {
      const box = (await page.locator(".in-app-browser-viewport").boundingBox())!;
      return { x: box.x, y: box.y, width: box.width, height: box.height, scale: 1 };
    };
    // The last rectangle sent is where the area is now (both read again until they agree).
    const viewFollows = async () =>
      JSON.stringify(calls(shell, "in-app-browser:set_bounds").at(-1)) === JSON.stringify(await area());
    const peek = await area();
    expect(calls(shell, "in-app-browser:open")[0]).toEqual({ url: "https://example.org/docs", ...peek });
    expect(peek.y + peek.height).toBeLessThanOrEqual(PHONE.height);
    expect(peek.height).toBeGreaterThan(PHONE.height * 0.8 - 100);

    // A redirect shows the address it ended at.
    await shell.emit("in-app-browser:browser", { type: "loaded", url: "https://example.org/docs/start" });
    await until(() => page.getByLabel("网址").inputValue()).toBe("https://example.org/docs/start");

    // The on-screen keyboard while the address is edited: the drawer stays pinned and the
    // native view is not moved until the viewport is whole again.
    const bounds = () => calls(shell, "in-app-browser:set_bounds").length;
    await page.getByLabel("网址").focus();
    await expect
      .poll(() => page.evaluate(() => document.documentElement.className))
      .toContain("in-app-browser-address-editing");
    const before = bounds();
    await page.setViewportSize({ width: PHONE.width, height: 500 });
    await page.getByLabel("网址").blur();
    await page.clock.runFor(100);
    expect(bounds()).toBe(before);
    expect(await drawer.getAttribute("class")).toContain("is-address-editing");
    await page.setViewportSize(PHONE);
    await until(() => drawer.getAttribute("class")).not.toContain("is-address-editing");
    await until(viewFollows).toBe(true);

    // Dragging the handle to the top: full screen, and the native view follows.
    await until(async () => Math.round((await drawer.boundingBox())!.y)).toBe(Math.round(PHONE.height * 0.2));
    const handle = (await page.locator(".in-app-browser-handle").boundingBox())!;
    await page.mouse.move(handle.x + handle.width / 2, handle.y + 10);
    await page.mouse.down();
    for (let y = handle.y + 10; y > 20; y -= 40) await page.mouse.move(handle.x + handle.width / 2, y);
    await page.mouse.move(handle.x + handle.width / 2, 5);
    await page.mouse.up();
    await until(() => drawer.getAttribute("class")).toContain("is-fullscreen");
    await until(viewFollows).toBe(true);
    const full = await area();
    expect(full.height).toBeGreaterThan(peek.height);
    await keepScreenshot(page, "phone-in-app-browser");

    // A failure without a text: the page's own text, and the view is closed.
    const closes = calls(shell, "in-app-browser:close").length;
    await shell.emit("in-app-browser:browser", { type: "failed" });
    await drawer.getByText("网页加载失败").waitFor();
    await until(() => calls(shell, "in-app-browser:close").length).toBe(closes + 1);
    await keepScreenshot(page, "phone-in-app-browser-error");

    await drawer.getByRole("button", { name: "关闭浏览器" }).tap();
    await drawer.waitFor({ state: "detached" });
    await until(() => calls(shell, "in-app-browser:close").length).toBe(closes + 2);
    await page.context().close();
  });

  it("opens a conversation's link in the app, and each conversation keeps its own address", async () => {
    const shell = phoneShell({ saved: [OFFICE] });
    const page = await openPhone(shell, { lastConnection: "desk-1", reducedMotion: "reduce" });
    await page.getByRole("link", { name: "构建文档" }).tap();
    const menu = page.getByRole("dialog", { name: "打开外部链接" });
    await menu.waitFor();
    const inApp = menu.getByRole("button", { name: "在应用内打开" });
    expect(await inApp.evaluate((button) => button === document.activeElement)).toBe(true);
    await inApp.tap();
    const drawer = page.getByRole("dialog", { name: "应用内浏览器" });
    await until(() => page.getByLabel("网址").inputValue()).toBe("https://docs.example.org/build");
    await expect
      .poll(() => calls(shell, "in-app-browser:open").map((a) => a.url))
      .toEqual(["https://docs.example.org/build"]);

    // Another conversation has no address yet: its history, and the native view is let go.
    await page.evaluate(() => window.__quellmarPage!.selectThread("t2"));
    await drawer.getByRole("region", { name: "浏览历史" }).waitFor();
    expect(await page.getByLabel("网址").inputValue()).toBe("");
    await until(() => calls(shell, "in-app-browser:close").length).toBeGreaterThan(0);
    await page.evaluate(() => window.__quellmarPage!.selectThread("t1"));
    await until(() => page.getByLabel("网址").inputValue()).toBe("https://docs.example.org/build");
    await until(() => calls(shell, "in-app-browser:open").length).toBe(2);
    await page.context().close();
  });

  it("the new-task button opens the project picker as a centred modal whose choices take the tap", async () => {
    const shell = phoneShell({ saved: [OFFICE] });
    const page = await openPhone(shell, { lastConnection: "desk-1", reducedMotion: "reduce" });
    await until(() => page.evaluate(() => window.__quellmarPage!.state.connection)).toBe("connected");
    await page.getByRole("button", { name: "新建会话" }).first().tap();
    await page.getByRole("form", { name: "临时会话 新建会话" }).waitFor();
    const form = page.locator(".project-context-modal");
    const backdrop = page.locator(".project-context-backdrop.is-mobile-modal");
    expect(await backdrop.evaluate((element, form) => element.contains(form), await form.elementHandle())).toBe(true);
    expect(
      await computed(page, ".project-context-backdrop", ["z-index", "background-color", "backdrop-filter"]),
    ).toEqual({ "z-index": "120", "background-color": "rgba(20, 28, 23, 0.52)", "backdrop-filter": "blur(2px)" });
    // Centred, 360 px wide at most.
    const box = (await form.boundingBox())!;
    expect(box.width).toBe(360);
    expect(box.x).toBeCloseTo((PHONE.width - 360) / 2, 0);
    expect(box.y + box.height / 2).toBeCloseTo(PHONE.height / 2, 0);
    await keepScreenshot(page, "phone-project-picker");

    await form.getByRole("combobox", { name: "新建会话已有项目" }).tap();
    await page.getByRole("option", { name: "app（/work/app）" }).tap();
    expect(await form.getByRole("combobox", { name: "新建会话已有项目" }).innerText()).toBe("app（/work/app）");
    await form.getByRole("button", { name: "新建会话" }).tap();
    await form.waitFor({ state: "detached" });
    await until(() => page.evaluate(() => window.__quellmarPage!.state.newThreadDraft?.cwd)).toBe("/work/app");

    // A tap on the dimmed backdrop beside the form closes it.
    await page.getByRole("button", { name: "新建会话" }).first().tap();
    await form.waitFor();
    await page.touchscreen.tap(PHONE.width / 2, 20);
    await form.waitFor({ state: "detached" });
    await page.context().close();
  });

  it("the picture, file and link overlays keep their padding around the screen's insets", async () => {
    const files = {
      ...thread("t-files", "看看截图"),
      turns: [
        {
          id: "t-files-turn",
          status: "completed",
          items: [
            {
              type: "userMessage",
              id: "t-files-u",
              content: [
                { type: "text", text: "看看截图" },
                { type: "localImage", path: "/work/app/shot.png" },
              ],
            },
            {
              type: "agentMessage",
              id: "t-files-a",
              text: "见 [说明](/work/app/notes.txt) 与 [文档](https://docs.example.org/build)。",
            },
          ],
        },
      ],
    };
    THREADS.codex.unshift(files);
    const shell = phoneShell({
      saved: [OFFICE],
      file: (path) => {
        const picture = path.endsWith(".png");
        return {
          name: path.split("/").pop(),
          mimeType: picture ? "image/png" : "text/plain",
          size: 80,
          dataUrl: picture ? GREEN_PICTURE : `data:text/plain;base64,${btoa("build notes")}`,
        };
      },
    });
    try {
      const page = await openPhone(shell, { lastConnection: "desk-1", reducedMotion: "reduce" });
      // A phone with a notch and a home indicator.
      const cdp = await page.context().newCDPSession(page);
      await cdp.send("Emulation.setSafeAreaInsetsOverride", { insets: { top: 47, bottom: 34, left: 0, right: 0 } });
      await until(() => page.evaluate(() => window.__quellmarPage!.state.activeThread?.id)).toBe("t-files");
      const padding = (selector: string) =>
        computed(page, selector, ["padding-top", "padding-right", "padding-bottom", "padding-left", "align-items"]);

      await page.getByRole("button", { name: "预览附件图片 1" }).tap();
      await page.locator(".image-preview-dialog").waitFor();
      expect(await padding(".image-preview-backdrop")).toEqual({
        "padding-top": "47px",
        "padding-right": "18px",
        "padding-bottom": "34px",
        "padding-left": "18px",
        "align-items": "center",
      });
      // The zoom controls are 36 px squares: their words are titles, nothing spills out of them.
      const spilling = await page
        .locator(".image-preview-toolbar button")
        .evaluateAll((buttons) =>
          buttons
            .filter((b) => b.scrollWidth > b.clientWidth || b.scrollHeight > b.clientHeight)
            .map((b) => b.getAttribute("title")),
        );
      expect(spilling).toEqual([]);
      await keepScreenshot(page, "phone-picture-preview");
      await page.keyboard.press("Escape");
      await page.locator(".image-preview-dialog").waitFor({ state: "detached" });

      await page.getByRole("link", { name: "说明" }).tap();
      const local = page.getByRole("dialog", { name: "打开本机文件" });
      await local.waitFor();
      expect(await padding(".external-link-backdrop")).toEqual({
        "padding-top": "18px",
        "padding-right": "18px",
        "padding-bottom": "34px",
        "padding-left": "18px",
        "align-items": "flex-end",
      });
      await keepScreenshot(page, "phone-local-file-menu");
      await local.getByRole("button", { name: "在应用内预览" }).tap();
      await page.locator(".file-preview-dialog").waitFor();
      expect(await padding(".file-preview-backdrop")).toEqual({
        "padding-top": "47px",
        "padding-right": "14px",
        "padding-bottom": "34px",
        "padding-left": "14px",
        "align-items": "center",
      });
      await keepScreenshot(page, "phone-file-preview");
      await page.getByRole("button", { name: "关闭文件预览" }).tap();

      await page.getByRole("link", { name: "文档" }).tap();
      await page.getByRole("dialog", { name: "打开外部链接" }).waitFor();
      expect((await padding(".external-link-backdrop"))["padding-bottom"]).toBe("34px");
      await keepScreenshot(page, "phone-external-link-menu");
      await page.context().close();
    } finally {
      THREADS.codex.shift();
    }
  });

  it("answers the approval a notification action names and no other", async () => {
    const approval = (id: number, threadId: string) => ({
      id,
      method: "item/commandExecution/requestApproval",
      params: { threadId, turnId: `${threadId}-turn`, itemId: `c${id}`, command: "npm test", cwd: "/work/app" },
    });
    const shell = phoneShell({
      saved: [OFFICE],
      // The same request id waits on two agents.
      pending: { codex: [approval(7, "t1")], cursor: [approval(7, "t3")] },
    });
    const page = await openPhone(shell, { lastConnection: "desk-1" });
    await page.locator(".app-shell").waitFor();
    await until(() => page.evaluate(() => window.__quellmarPage!.state.approvals.length)).toBe(2);

    const at = await page.evaluate(() => Date.now());
    // The right id and kind but another conversation: left waiting.
    await shell.emit("network-access:push-action", {
      id: "n-wrong",
      action: "decline",
      requestId: "7",
      provider: "codex",
      threadId: "t2",
      receivedAtMs: at,
    });
    await shell.emit("network-access:push-action", {
      id: "n-right",
      action: "accept",
      requestId: "7",
      provider: "cursor",
      threadId: "t3",
      receivedAtMs: at,
    });
    await expect
      .poll(() => calls(shell, "provider_respond"))
      .toEqual([{ provider: "cursor", id: 7, result: { decision: "accept" } }]);
    await until(() => page.evaluate(() => window.__quellmarPage!.state.activeThread?.id)).toBe("t3");
    expect(await page.evaluate(() => window.__quellmarPage!.state.approvals.map((a) => [a.provider, a.id]))).toEqual([
      ["codex", 7],
    ]);
    expect(await page.evaluate(() => window.__quellmarPage!.phone.actions.map((a) => a.id))).toEqual(["n-wrong"]);
    await keepScreenshot(page, "phone-notification-action");
    await page.context().close();
  });
});

describe("hold-to-talk in the composer", () => {
  it("a finger held on the button records; the transcript fills the text area; slid off the composer it is sent", async () => {
    const shell = phoneShell({ saved: [OFFICE] });
    shell.commands
      .handle("speech-recognition:check_permissions", () => ({ microphone: "granted", speechRecognition: "granted" }))
      .handle("speech-recognition:start", () => null)
      .handle("speech-recognition:stop", () => null)
      .handle("speech-recognition:cancel", () => null);
    const page = await openPhone(shell, { lastConnection: "desk-1" });
    await page.locator(".app-shell").waitFor();
    await until(() => page.evaluate(() => window.__quellmarPage!.state.activeThread?.id)).toBe("t1");
    const button = page.getByRole("button", { name: "按住说话" });
    await until(() => button.isEnabled()).toBe(true);

    const box = (await button.boundingBox())!;
    const cdp = await page.context().newCDPSession(page);
    const at = (x: number, y: number) => [{ x, y, id: 1 }];
    await cdp.send("Input.dispatchTouchEvent", {
      type: "touchStart",
      touchPoints: at(box.x + box.width / 2, box.y + box.height / 2),
    });
    await until(() => calls(shell, "speech-recognition:start").length).toBe(1);
    expect(calls(shell, "speech-recognition:start")[0]).toEqual({
      locale: await page.evaluate(() => navigator.language),
    });
    await shell.emit("speech-recognition:recognition", { state: "listening" });
    await shell.emit("speech-recognition:recognition", { type: "result", text: "帮我看看构建", isFinal: false });
    await until(() => page.getByRole("combobox").inputValue()).toBe("帮我看看构建");
    await page.locator(".speech-recording-overlay.is-listening").waitFor();
    await keepScreenshot(page, "phone-speech-recording");

    // Slid up over the conversation, then let go.
    await cdp.send("Input.dispatchTouchEvent", { type: "touchMove", touchPoints: at(box.x + 40, 240) });
    await cdp.send("Input.dispatchTouchEvent", { type: "touchEnd", touchPoints: [] });
    await cdp.detach();
    await until(() => calls(shell, "speech-recognition:stop").length).toBe(1);
    await shell.emit("speech-recognition:recognition", {
      type: "result",
      text: "帮我看看构建失败的原因",
      isFinal: true,
    });
    const started = () =>
      calls(shell, "provider_request")
        .filter((a) => a.method === "turn/start")
        .map((a) => (a.params as { input: unknown }).input);
    await until(started).toEqual([[{ type: "text", text: "帮我看看构建失败的原因" }]]);
    expect(await page.getByRole("combobox").inputValue()).toBe("");
    await page.locator(".speech-recording-overlay").waitFor({ state: "detached" });
    await page.context().close();
  });
});
