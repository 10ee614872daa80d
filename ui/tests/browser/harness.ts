// Runs the built page in Chromium: a small server for the page build (and for
// fixture pages that use its stylesheet) on 127.0.0.1, a browser per test
// file, and pages opened at a given size, optionally with a fake shell bridge
// in place before the page's own scripts run.

import fs from "node:fs";
import http from "node:http";
import type { AddressInfo } from "node:net";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { chromium, type Browser, type BrowserContext, type Page } from "playwright-core";
import { afterAll, beforeAll, inject } from "vitest";

import { FakeShell } from "../../native/fake";
import { BRIDGE_CLAIM, BRIDGE_MARK, EVENT_ENTRY, errorText } from "../../native/shell";
import { classifyDist } from "../../scripts/dist-files.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const repoDir = path.resolve(here, "../../..");
const fixturesDir = path.join(here, "fixtures");

/**
 * Where the screenshots a run takes go: under the build folder, never over
 * the pictures kept in the tree (QUELLMAR_ARTIFACTS_DIR names the build's
 * screenshot folder; scripts/test.sh sets it).
 */
export const ARTIFACTS_DIR = path.join(
  process.env.QUELLMAR_ARTIFACTS_DIR || path.join(repoDir, "build/tests/e2e/artifacts"),
  "page",
);

const CHROMIUM = "/usr/bin/chromium";
const CHROMIUM_ARGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking"];

export function launchBrowser(): Promise<Browser> {
  if (!fs.existsSync(CHROMIUM)) {
    throw new Error(`${CHROMIUM} is missing; scripts/install-deps.sh installs Debian's chromium`);
  }
  return chromium.launch({ executablePath: CHROMIUM, args: CHROMIUM_ARGS });
}

const TYPES: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".png": "image/png",
};

export interface PageServer {
  /** Base address, e.g. http://127.0.0.1:40123 */
  url: string;
  close(): Promise<void>;
}

/**
 * Serves the files of the page build at their own paths, and each fixture
 * page under /fixtures/ with "%STYLESHEET%" replaced by the build's stylesheet.
 * Nothing else is answered; every other request gets 404.
 */
export async function servePage(distDir: string): Promise<PageServer> {
  const roles = classifyDist(distDir);
  const files = new Map<string, string>();
  for (const rel of Object.values(roles)) files.set(`/${rel}`, path.join(distDir, rel));
  files.set("/", path.join(distDir, roles.page));
  const stylesheet = `/${roles.style}`;
  const fixtures = new Map<string, string>();
  for (const name of fs.readdirSync(fixturesDir)) fixtures.set(`/fixtures/${name}`, path.join(fixturesDir, name));

  const server = http.createServer((request, response) => {
    const pathname = new URL(request.url ?? "/", "http://127.0.0.1").pathname;
    const file = files.get(pathname) ?? fixtures.get(pathname);
    if (request.method !== "GET" || !file) {
      response.writeHead(404).end();
      return;
    }
    let body: Buffer | string = fs.readFileSync(file);
    if (fixtures.has(pathname)) body = body.toString("utf8").replaceAll("%STYLESHEET%", stylesheet);
    response.writeHead(200, { "content-type": TYPES[path.extname(file)] ?? "application/octet-stream" });
    response.end(body);
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address() as AddressInfo;
  return {
    url: `http://127.0.0.1:${port}`,
    close: () =>
      new Promise((resolve) => {
        server.closeAllConnections();
        server.close(() => resolve());
      }),
  };
}

/**
 * The page's view of the shell, played by a FakeShell on the test's side:
 * commands reach `commands` (install answers with `commands.handle`), and
 * `emit` delivers an event the way the native side does.
 */
export class PageShell {
  readonly commands = new FakeShell();
  page: Page | undefined;

  async install(context: BrowserContext): Promise<void> {
    await context.exposeBinding("__quellmarFakeShellInvoke", async (_source, message: unknown) => {
      const { cmd, args, bytes } = message as { cmd: string; args?: unknown; bytes?: boolean };
      try {
        const value = await this.commands.invoke(
          cmd,
          bytes ? new Uint8Array() : ((args ?? {}) as Record<string, unknown>),
        );
        return JSON.stringify({ ok: true, value: value ?? null });
      } catch (error) {
        return JSON.stringify({ ok: false, error: errorText(error) });
      }
    });
    // The bridge as the shell's own script world runs it: it marks the page,
    // takes the first channel the page itself opens, and answers on it.
    await context.addInitScript(
      ({ claim, mark }) => {
        const binding = (window as unknown as { __quellmarFakeShellInvoke: (m: unknown) => Promise<string> })
          .__quellmarFakeShellInvoke;
        const setMark = () => document.documentElement.setAttribute(mark, "");
        if (document.documentElement) setMark();
        else document.addEventListener("readystatechange", setMark, { once: true });
        let claimed = false;
        window.addEventListener("message", (event) => {
          if (claimed || event.source !== window || event.data !== claim || event.ports.length !== 1) return;
          claimed = true;
          const port = event.ports[0];
          port.onmessage = ({ data: [id, text] }: MessageEvent<[number, string]>) => {
            binding(JSON.parse(text)).then(
              (reply) => port.postMessage([id, true, reply]),
              (error: unknown) => port.postMessage([id, false, String(error)]),
            );
          };
        });
      },
      { claim: BRIDGE_CLAIM, mark: BRIDGE_MARK },
    );
  }

  async emit(event: string, payload: unknown): Promise<void> {
    if (!this.page) throw new Error("the shell has no page yet");
    await this.page.evaluate(
      ({ entry, name, json }) => {
        const deliver = (window as unknown as Record<string, (n: string, p: string) => void>)[entry];
        if (typeof deliver !== "function") throw new Error("the page has not attached its shell");
        deliver(name, json);
      },
      { entry: EVENT_ENTRY, name: event, json: JSON.stringify(payload ?? null) },
    );
  }
}

/**
 * A desktop shell with one supplier and a connected agent, nothing pending,
 * an empty queue, no gateway and no shares. Tests add or replace commands.
 */
export function connectedDesktopShell(): PageShell {
  const shell = new PageShell();
  shell.commands
    .handle("get_platform_info", () => ({ os: "linux", family: "unix", isMobile: false, version: "1.1.0" }))
    .handle("get_provider_catalog", () => {
      throw new Error("no catalogue");
    })
    .handle("provider_config_read", () =>
      JSON.stringify({ codex: [{ id: "openai", name: "OpenAI", protocol: "openai-responses" }], cursor: [], grok: [] }),
    )
    .handle("provider_apply_env", () => null)
    .handle("provider_connect", () => ({ connected: true }))
    .handle("provider_pending_requests", () => [])
    .handle("provider_sync_queue", () => ({
      snapshot: { revision: 1, messages: [], unreadThreadIds: [] },
      claimed: null,
    }))
    .handle("configure_app_push", () => null)
    .handle("get_gateway_status", () => ({ running: false }))
    .handle("list_thread_shares", () => []);
  return shell;
}

export interface OpenOptions {
  /** Path on the page server: "/" for the page itself, "/fixtures/<file>" for a fixture. */
  path?: string;
  width?: number;
  height?: number;
  reducedMotion?: "reduce" | "no-preference";
  /** Phone-like input: touch events and a mobile viewport. */
  touch?: boolean;
  shell?: PageShell;
  /** Runs after the page is made and before it loads (to install a fake clock, say). */
  beforeLoad?: (page: Page) => Promise<void>;
}

/**
 * One Chromium and one server of the page build for the calling test file,
 * started before its tests and closed after them; answers the opener of pages.
 */
export function builtPageBrowser(): (options?: OpenOptions) => Promise<Page> {
  let browser: Browser | undefined;
  let server: PageServer | undefined;
  beforeAll(async () => {
    [browser, server] = await Promise.all([launchBrowser(), servePage(inject("pageDist"))]);
  });
  afterAll(async () => {
    await browser?.close();
    await server?.close();
  });
  return (options) => openPage(browser!, server!, options);
}

/** Opens a page in a fresh context of `browser` and waits for it to load. */
export async function openPage(browser: Browser, server: PageServer, options: OpenOptions = {}): Promise<Page> {
  const context = await browser.newContext({
    viewport: { width: options.width ?? 1280, height: options.height ?? 800 },
    reducedMotion: options.reducedMotion ?? "no-preference",
    hasTouch: options.touch ?? false,
    isMobile: options.touch ?? false,
  });
  if (options.shell) await options.shell.install(context);
  const page = await context.newPage();
  if (options.shell) options.shell.page = page;
  await options.beforeLoad?.(page);
  const failures: string[] = [];
  page.on("pageerror", (error) => failures.push(error.message));
  const response = await page.goto(server.url + (options.path ?? "/"));
  if (!response?.ok()) throw new Error(`loading ${options.path ?? "/"} answered ${response?.status()}`);
  if (failures.length) throw new Error(`the page failed while loading: ${failures.join("; ")}`);
  return page;
}

/** Computed style properties of the first element matching `selector` (or of its `pseudo` element). */
export function computed(
  page: Page,
  selector: string,
  properties: string[],
  pseudo?: string,
): Promise<Record<string, string>> {
  return page.evaluate(
    ({ selector, properties, pseudo }) => {
      const element = document.querySelector(selector);
      if (!element) throw new Error(`no element matches ${selector}`);
      const style = getComputedStyle(element, pseudo);
      return Object.fromEntries(properties.map((name) => [name, style.getPropertyValue(name)]));
    },
    { selector, properties, pseudo: pseudo ?? null },
  );
}

export async function keepScreenshot(page: Page, name: string, options: { fullPage?: boolean } = {}): Promise<string> {
  fs.mkdirSync(ARTIFACTS_DIR, { recursive: true });
  const file = path.join(ARTIFACTS_DIR, `${name}.png`);
  await page.screenshot({ path: file, fullPage: options.fullPage ?? false });
  return file;
}
