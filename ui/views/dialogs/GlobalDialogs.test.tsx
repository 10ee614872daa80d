import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import type { AgentKind } from "../../lib/kinds";
import type { PlatformInfo } from "../../native/commands";
import { FakeShell } from "../../native/fake";
import { setShell } from "../../native/shell";
import { pairingRequested } from "../../state/pairing";
import { fakePage } from "../../state/testing/fake-page";
import type { ThreadState } from "../../lib/thread-model";
import type { Approval } from "../../state/approvals";
import { EXIT_REQUESTED_EVENT } from "../../state/desktop";
import { GlobalDialogs, otherSessionApproval, type ExitCommands } from "./GlobalDialogs";
import { StandingDialogs } from "./StandingDialogs";

const LINUX: PlatformInfo = { os: "linux", family: "unix", isMobile: false, version: "1.1.0" };

let shell: FakeShell;
beforeEach(() => {
  shell = new FakeShell();
  setShell(shell);
});
afterEach(() => {
  cleanup();
  setShell(undefined);
});

function exitCommands(inspect: ExitCommands["inspect"], cleanupCommand?: ExitCommands["cleanup"]) {
  const commands = {
    inspect: vi.fn(inspect),
    cleanup: vi.fn(cleanupCommand ?? (async () => null)),
    quit: vi.fn(async () => null),
  };
  return commands;
}

function mount(commands: ExitCommands, options: { platform?: PlatformInfo | null; kinds?: AgentKind[] } = {}) {
  return render(
    <GlobalDialogs
      inShell
      platform={options.platform === undefined ? LINUX : options.platform}
      codexBinary=""
      connectedKinds={options.kinds ?? ["codex"]}
      pairingRequests={[]}
      respondPairing={async () => undefined}
      otherApproval={null}
      decideApproval={async () => undefined}
      viewThread={() => undefined}
      commands={commands}
    />,
  );
}

const requestQuit = () =>
  act(async () => {
    shell.emit(EXIT_REQUESTED_EVENT, null);
    await Promise.resolve();
  });

describe("quitting", () => {
  it.each([
    ["only Cursor is connected", { kinds: ["cursor"] as AgentKind[] }],
    ["on a phone", { platform: { ...LINUX, isMobile: true } }],
    ["on another system", { platform: { ...LINUX, os: "windows" } }],
    ["before the platform is known", { platform: null }],
  ])("quits at once without inspecting when %s", async (_, options) => {
    const commands = exitCommands(async () => ({ daemonRunning: true, codexRunning: true }));
    mount(commands, options);
    await requestQuit();
    expect(commands.quit).toHaveBeenCalledTimes(1);
    expect(commands.inspect).not.toHaveBeenCalled();
  });

  it("quits after the inspection when no daemon runs, passing the executable setting", async () => {
    const commands = exitCommands(async () => ({ daemonRunning: false, codexRunning: false }));
    mount(commands);
    await requestQuit();
    expect(commands.inspect).toHaveBeenCalledWith({ codexBinary: null });
    expect(commands.quit).toHaveBeenCalledTimes(1);
    expect(screen.queryByRole("alertdialog")).toBeNull();
  });

  it.each([
    [true, "退出前重启 Codex Desktop？", "关闭并重启 Codex"],
    [false, "退出前关闭 daemon？", "关闭 daemon 并退出"],
  ])("asks when the daemon runs (Codex running: %s), cleans up and quits", async (codexRunning, heading, action) => {
    const commands = exitCommands(async () => ({ daemonRunning: true, codexRunning }));
    mount(commands);
    await requestQuit();
    expect(screen.getByRole("heading").textContent).toBe(heading);
    expect(document.activeElement?.textContent).toBe(action);
    await act(async () => fireEvent.click(screen.getByRole("button", { name: action })));
    expect(commands.cleanup).toHaveBeenCalledWith({ codexBinary: null });
    expect(commands.quit).toHaveBeenCalledTimes(1);
  });

  it("ignores a second request while open; cancel keeps running and the next request inspects again", async () => {
    const commands = exitCommands(async () => ({ daemonRunning: true, codexRunning: false }));
    mount(commands);
    await requestQuit();
    await requestQuit();
    expect(commands.inspect).toHaveBeenCalledTimes(1);
    fireEvent.click(screen.getByRole("button", { name: "取消" }));
    expect(screen.queryByRole("alertdialog")).toBeNull();
    expect(commands.quit).not.toHaveBeenCalled();
    await requestQuit();
    expect(commands.inspect).toHaveBeenCalledTimes(2);
  });

  it("a failing clean-up shows its text, keeps the dialog and enables both buttons again", async () => {
    const commands = exitCommands(
      async () => ({ daemonRunning: true, codexRunning: false }),
      async () => {
        throw new Error("daemon 拒绝关闭");
      },
    );
    mount(commands);
    await requestQuit();
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "关闭 daemon 并退出" })));
    expect(screen.getByText("daemon 拒绝关闭")).toBeTruthy();
    expect(commands.quit).not.toHaveBeenCalled();
    for (const button of screen.getAllByRole("button")) expect((button as HTMLButtonElement).disabled).toBe(false);
  });

  it("a failed inspection offers the clean-up directly, without inspecting again", async () => {
    const commands = exitCommands(async () => {
      throw new Error("ps 不可用");
    });
    mount(commands);
    await requestQuit();
    expect(screen.getByRole("heading").textContent).toBe("无法检查 Codex 状态");
    expect(screen.getByText("ps 不可用")).toBeTruthy();
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "重试清理" })));
    expect(commands.inspect).toHaveBeenCalledTimes(1);
    expect(commands.cleanup).toHaveBeenCalledTimes(1);
    expect(commands.quit).toHaveBeenCalledTimes(1);
  });

  it("commands the shell does not offer yet do not keep the application from quitting", async () => {
    const missing = (name: string) => async () => {
      throw new Error(`命令 ${name} 尚未可用`);
    };
    const commands = exitCommands(missing("inspect_codex_exit_cleanup"), missing("cleanup_codex_daemon_for_exit"));
    mount(commands);
    await requestQuit();
    expect(screen.getByRole("heading").textContent).toBe("无法检查 Codex 状态");
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "重试清理" })));
    expect(commands.quit).toHaveBeenCalledTimes(1);
  });
});

describe("quitting with the agents connected", () => {
  // The clean-up stops the shared daemon, so Codex's link drops while it
  // runs; the page's reconnect would start a new daemon that outlives the
  // application.
  it.each([
    ["the clean-up succeeds: the application quits with nothing reconnected", null],
    [
      "the clean-up fails: nothing reconnects while the dialog shows it, the cancel reconnects Codex",
      "daemon 拒绝关闭",
    ],
  ])("%s", async (_, failure) => {
    vi.useFakeTimers({ now: 1_000_000 });
    const fake = fakePage({ settings: { provider: "codex", connectedProviders: ["codex", "cursor"] } });
    const { page, bridge } = fake;
    try {
      await page.start();
      const transport = fake.transport;
      const seenAtQuit: string[][] = [];
      bridge
        .handle("inspect_codex_exit_cleanup", () => ({ daemonRunning: true, codexRunning: false }))
        .handle("cleanup_codex_daemon_for_exit", async () => {
          transport.drop("codex");
          // The daemon's stop takes a while; the page's timers run meanwhile.
          await vi.advanceTimersByTimeAsync(5_000);
          if (failure) throw new Error(failure);
          return null;
        })
        .handle("quit_quellmar", () => {
          seenAtQuit.push([...transport.reconnectedKinds]);
          return null;
        });
      render(<StandingDialogs page={page} />);
      await act(async () => {
        bridge.emit(EXIT_REQUESTED_EVENT, null);
        await vi.advanceTimersByTimeAsync(0);
      });
      await act(async () => fireEvent.click(screen.getByRole("button", { name: "关闭 daemon 并退出" })));
      await act(() => vi.advanceTimersByTimeAsync(10_000));
      expect(transport.reconnectedKinds).toEqual([]);
      if (!failure) {
        expect(seenAtQuit).toEqual([[]]);
        return;
      }
      expect(screen.getByText(failure)).toBeTruthy();
      expect(page.getSnapshot().connectedKinds).toEqual(["cursor"]);
      fireEvent.click(screen.getByRole("button", { name: "取消" }));
      await act(() => vi.advanceTimersByTimeAsync(0));
      expect(transport.reconnectedKinds).toEqual(["codex"]);
      expect([...page.getSnapshot().connectedKinds].sort()).toEqual(["codex", "cursor"]);
      expect(bridge.callsOf("quit_quellmar")).toEqual([]);
    } finally {
      await page.teardown();
      vi.useRealTimers();
    }
  });
});

describe("pairing requests", () => {
  it("shows the first request, answers once, then shows the next", async () => {
    const { page, bridge } = fakePage();
    const answered: unknown[] = [];
    let finish: () => void = () => undefined;
    bridge.handle("respond_gateway_pairing", (args) => {
      answered.push(args);
      return new Promise<null>((resolve) => (finish = () => resolve(null)));
    });
    const { respondGatewayPairing } = await import("../../state/pairing");
    const Host = () => (
      <GlobalDialogs
        inShell
        platform={LINUX}
        codexBinary=""
        connectedKinds={["codex"]}
        pairingRequests={page.state.gatewayPairingRequests}
        respondPairing={(id, approved) => respondGatewayPairing(page, id, approved)}
        otherApproval={null}
        decideApproval={async () => undefined}
        viewThread={() => undefined}
      />
    );
    const view = render(<Host />);
    act(() => {
      pairingRequested(page, { requestId: "r1", deviceId: "abcdef0123456789ff", deviceName: "", platform: "" });
      pairingRequested(page, { requestId: "r2", deviceId: "22", deviceName: "Pixel", platform: "android" });
    });
    view.rerender(<Host />);
    expect(screen.getByText("移动设备")).toBeTruthy();
    expect(screen.getByText("mobile · 设备号 ABCDEF012345")).toBeTruthy();
    expect(document.activeElement?.textContent).toBe("拒绝");

    fireEvent.click(screen.getByRole("button", { name: "允许连接" }));
    fireEvent.click(screen.getByRole("button", { name: "拒绝" }));
    expect(answered).toEqual([{ requestId: "r1", approved: true }]);
    for (const button of screen.getAllByRole("button")) expect((button as HTMLButtonElement).disabled).toBe(true);

    await act(async () => finish());
    view.rerender(<Host />);
    expect(screen.getByText("Pixel")).toBeTruthy();
    expect(screen.getByText("android · 设备号 22")).toBeTruthy();
  });
});

describe("approvals of other conversations", () => {
  const approval = (id: number, threadId: string, patch: Partial<Approval> = {}): Approval => ({
    id,
    provider: "codex",
    kind: "command",
    threadId,
    turnId: "turn",
    itemId: `item-${id}`,
    title: `请求 ${id}`,
    reason: null,
    startedAtMs: 0,
    ...patch,
  });
  const threads: ThreadState[] = [
    { id: "named", name: "  构建脚本  ", preview: "预览", turns: [] },
    { id: "previewed", name: " ", preview: " 只有预览 ", turns: [] },
    { id: "bare", turns: [] },
  ];

  it.each([
    [
      "no conversation on screen: the first approval",
      [approval(1, "named"), approval(2, "previewed")],
      null,
      1,
      "构建脚本",
    ],
    ["the first one is on screen: the next", [approval(1, "named"), approval(2, "previewed")], "named", 2, "只有预览"],
    ["a conversation missing from the list", [approval(3, "gone")], "named", 3, "未命名会话"],
    ["a conversation with neither name nor preview", [approval(4, "bare")], null, 4, "未命名会话"],
    ["every approval is on screen: none", [approval(1, "named")], "named", null, ""],
  ])("%s", (_case, approvals, current, expectedId, expectedTitle) => {
    const found = otherSessionApproval(approvals, current, threads);
    expect(found?.approval.id ?? null).toBe(expectedId);
    if (found) expect(found.sessionTitle).toBe(expectedTitle);
  });

  function mountDialog(shown: Approval, decide: (a: Approval, d: string) => Promise<void>, view = vi.fn()) {
    render(
      <GlobalDialogs
        inShell
        platform={LINUX}
        codexBinary=""
        connectedKinds={["codex"]}
        pairingRequests={[]}
        respondPairing={async () => undefined}
        otherApproval={{ approval: shown, sessionTitle: "构建脚本" }}
        decideApproval={decide}
        viewThread={view}
      />,
    );
    return view;
  }

  it("a decision disables all three buttons until it is answered; viewing opens the conversation", async () => {
    let finish = () => {};
    const decisions: string[] = [];
    const shown = approval(7, "named", { command: "rm -rf build", reason: "清理旧文件" });
    const view = mountDialog(shown, (_a, decision) => {
      decisions.push(decision);
      return new Promise<void>((resolve) => (finish = resolve));
    });
    const dialog = screen.getByRole("dialog", { name: "请求 7" });
    expect(dialog.querySelector(".session-approval-session strong")?.textContent).toBe("构建脚本");
    expect(dialog.querySelector(".session-approval-reason")?.textContent).toBe("清理旧文件");
    expect(dialog.querySelector(".session-approval-detail")?.textContent).toBe("rm -rf build");
    const buttons = () =>
      ["拒绝", "允许", "查看"].map((name) => screen.getByRole("button", { name }) as HTMLButtonElement);

    fireEvent.click(screen.getByRole("button", { name: "允许" }));
    expect(decisions).toEqual(["accept"]);
    expect(buttons().map((b) => b.disabled)).toEqual([true, true, true]);
    expect(dialog.querySelector(".spin")).not.toBeNull();
    await act(async () => finish());
    expect(buttons().map((b) => b.disabled)).toEqual([false, false, false]);

    fireEvent.click(screen.getByRole("button", { name: "拒绝" }));
    expect(decisions).toEqual(["accept", "decline"]);
    await act(async () => finish());
    fireEvent.click(screen.getByRole("button", { name: "查看" }));
    expect(view).toHaveBeenCalledWith(shown);
  });

  it.each([
    ["the command", { command: "make" }, "make"],
    [
      "the network host when there is no command",
      { networkApprovalContext: { host: "example.test", protocol: "https" } },
      "example.test",
    ],
    ["the MCP server of an MCP request", { kind: "mcp", mcpRequest: { serverName: "docs" } }, "docs"],
    ["nothing when the only detail is the reason", { reason: "需要写入" }, null],
  ] as const)("its code line shows %s", (_case, patch, expected) => {
    mountDialog(approval(8, "named", patch as Partial<Approval>), async () => undefined);
    expect(document.querySelector(".session-approval-detail")?.textContent ?? null).toBe(expected);
  });
});
