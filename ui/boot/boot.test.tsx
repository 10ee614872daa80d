import { act, screen } from "@testing-library/react";
import type { ReactElement } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { boot } from "./boot";

beforeEach(() => {
  document.body.innerHTML = '<div id="root"></div>';
  vi.spyOn(console, "error").mockImplementation(() => undefined);
});

afterEach(() => {
  vi.restoreAllMocks();
  document.body.innerHTML = "";
});

function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

describe("boot", () => {
  it.each([
    { mount: "empty", html: "" },
    { mount: "holding the page's launch screen", html: '<main class="launch-screen"><span>正在启动…</span></main>' },
  ])(
    "shows the start screen until the application has loaded, then the application (mount point $mount)",
    async ({ html }) => {
      document.getElementById("root")!.innerHTML = html;
      const app = deferred<{ default: () => ReactElement }>();
      let booted!: Promise<void>;
      await act(async () => {
        booted = boot(() => app.promise);
      });
      expect(screen.getByText("正在启动…")).toBeTruthy();
      await act(async () => {
        app.resolve({ default: () => <p>application</p> });
        await booted;
      });
      expect(screen.getByText("application")).toBeTruthy();
      expect(screen.queryByText("正在启动…")).toBeNull();
      expect(document.getElementById("root")!.children).toHaveLength(1);
    },
  );

  it("shows the fatal screen and reports when the bundle cannot be loaded", async () => {
    await act(async () => {
      await boot(() => Promise.reject(new TypeError("Importing a module script failed.")));
    });
    expect(screen.getByRole("alert").textContent).toContain("Importing a module script failed.");
    expect(screen.getByText("Quellmar 无法启动")).toBeTruthy();
    expect(console.error).toHaveBeenCalledWith("Application module load error: TypeError");
  });

  it("replaces the application with the fatal screen when rendering throws", async () => {
    function Broken(): ReactElement {
      throw new RangeError("");
    }
    await act(async () => {
      await boot(async () => ({ default: Broken }));
    });
    expect(screen.getByText("前端初始化发生未知错误")).toBeTruthy();
    expect(screen.getByRole("button", { name: "重新加载" })).toBeTruthy();
    const lines = vi.mocked(console.error).mock.calls.map((call) => String(call[0]));
    expect(lines.some((line) => line.startsWith("React render error\n") && line.endsWith(": RangeError"))).toBe(true);
  });

  it("reports the window's errors, but not the browser's resize-loop notice", async () => {
    await act(async () => {
      await boot(async () => ({ default: () => null }));
    });
    const notices = [
      "ResizeObserver loop completed with undelivered notifications.",
      "ResizeObserver loop limit exceeded",
    ];
    for (const message of notices) window.dispatchEvent(new ErrorEvent("error", { message }));
    expect(console.error).not.toHaveBeenCalled();
    window.dispatchEvent(new ErrorEvent("error", { message: "boom", error: new TypeError("boom") }));
    window.dispatchEvent(new ErrorEvent("error", { message: "ResizeObserver loop", error: new RangeError("x") }));
    // Every boot of this file listens on the same window: the lines repeat.
    expect(new Set(vi.mocked(console.error).mock.calls.map((call) => call[0]))).toEqual(
      new Set(["Unhandled window error: TypeError", "Unhandled window error: RangeError"]),
    );
  });

  it("refuses to start without the mount point", async () => {
    document.body.innerHTML = "";
    await expect(boot(async () => ({ default: () => null }))).rejects.toThrow("缺少应用挂载节点");
  });
});
