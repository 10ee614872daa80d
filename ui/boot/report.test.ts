import { afterEach, describe, expect, it, vi } from "vitest";

import { FakeShell } from "../native/fake";
import { BRIDGE_MARK, setShell } from "../native/shell";
import { cleanContext, cleanErrorName, reportError } from "./report";

afterEach(() => {
  document.documentElement.removeAttribute(BRIDGE_MARK);
  setShell(undefined);
  vi.restoreAllMocks();
});

/** The page inside the desktop shell: the bridge's mark, and a shell that records what it is sent. */
function bridge(answer: () => unknown = () => null) {
  document.documentElement.setAttribute(BRIDGE_MARK, "");
  const fake = new FakeShell().handle("log_frontend_error", answer);
  setShell(fake);
  return fake.calls;
}

describe("cleaning", () => {
  it.each([
    ["keeps the allowed characters", "Render <App> (x/y.tsx:3) a_b-c\n\tz", "Render <App> (x/y.tsx:3) a_b-c\n\tz"],
    ["drops Chinese and punctuation", "加载失败 load! failed?", " load failed"],
    ["cuts at 1,024 code units", "a".repeat(5000), "a".repeat(1024)],
  ])("context %s", (_, input, expected) => {
    expect(cleanContext(input)).toBe(expected);
  });

  it.each([
    ["TypeError", "TypeError"],
    ["Type-Error!", "TypeError"],
    ["类型错误", "Error"],
    ["", "Error"],
    [undefined, "Error"],
    ["x".repeat(100), "x".repeat(64)],
  ])("name %j becomes %j", (input, expected) => {
    expect(cleanErrorName(input)).toBe(expected);
  });
});

describe("reportError", () => {
  it("writes one console line and sends only context and name", async () => {
    const console = vi.spyOn(globalThis.console, "error").mockImplementation(() => undefined);
    const posted = bridge();
    reportError(new TypeError("secret message"), "Unhandled window error 窗口");
    expect(console).toHaveBeenCalledWith("Unhandled window error : TypeError");
    await Promise.resolve();
    expect(posted).toEqual([
      { cmd: "log_frontend_error", args: { context: "Unhandled window error ", errorName: "TypeError" } },
    ]);
    expect(JSON.stringify(posted)).not.toContain("secret");
  });

  it("names a plain-text reason Error", () => {
    const console = vi.spyOn(globalThis.console, "error").mockImplementation(() => undefined);
    reportError("just text", "Unhandled promise rejection");
    expect(console).toHaveBeenCalledWith("Unhandled promise rejection: Error");
  });

  it("never throws, even when the native side refuses", async () => {
    vi.spyOn(globalThis.console, "error").mockImplementation(() => undefined);
    bridge(() => {
      throw new Error("gone");
    });
    expect(() => reportError(new Error("x"), "ctx")).not.toThrow();
    await new Promise((resolve) => setTimeout(resolve, 0));
  });
});
