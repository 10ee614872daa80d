import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";

import type { SavedConnectionSummary } from "../../native/commands";
import { FakeShell } from "../../native/fake";
import { setShell } from "../../native/shell";
import { PairingScreen, scanFailureText, type PairingScreenProps } from "./PairingScreen";
import { PROBE_INTERVAL_MS } from "./SavedDesktops";

afterEach(() => {
  cleanup();
  setShell(undefined);
  vi.useRealTimers();
});

const OFFICE: SavedConnectionSummary = { id: "d1", provider: "codex", name: "Office", customName: null, lastUsedAt: 0 };

/** The phone's add-ons with a working network and camera; each scan waits for the test. */
function phone() {
  const scans: { resolve: (content: string) => void; reject: (text: string) => void }[] = [];
  const shell = new FakeShell()
    .handle("network-access:request_access", () => ({ state: "granted", interface: "wifi" }))
    .handle("barcode-scanner:check_permissions", () => ({ camera: "granted" }))
    .handle("barcode-scanner:cancel", () => null)
    .handle("barcode-scanner:open_app_settings", () => null)
    .handle("probe_saved_connections", () => [{ id: "d1", available: true }])
    .handle(
      "barcode-scanner:scan",
      () =>
        new Promise((resolve, reject) =>
          scans.push({ resolve: (content) => resolve({ content }), reject: (text) => reject(new Error(text)) }),
        ),
    );
  setShell(shell);
  return { shell, scans };
}

function screenWith(props: Partial<PairingScreenProps> = {}) {
  const onScan = vi.fn(async () => true);
  const onConnectSaved = vi.fn(async () => true);
  render(
    <PairingScreen
      connections={[]}
      connecting={false}
      error=""
      onScan={onScan}
      onConnectSaved={onConnectSaved}
      onRename={async () => true}
      onForget={() => undefined}
      {...props}
    />,
  );
  return { onScan, onConnectSaved };
}

const status = () => screen.getAllByRole("status").map((node) => node.textContent);

describe("scanning", () => {
  it.each([
    ["User CANCELLED the scan", ""],
    ["Camera permission was denied", "无法使用相机，请允许 Quellmar 访问相机"],
    ["No camera available", "当前设备没有可用相机"],
    ["not supported on the simulator", "当前设备没有可用相机"],
    ["scanner busy", "scanner busy"],
    ["", "无法启动二维码扫描"],
  ])("a failed scan with %j shows %j", (message, shown) => expect(scanFailureText(message)).toBe(shown));

  it("a cancelled scan shows no error, and a new scan voids the first one's late result", async () => {
    const { scans, shell } = phone();
    const { onScan } = screenWith();
    fireEvent.click(screen.getByRole("button", { name: "开始扫码" }));
    await waitFor(() => expect(scans).toHaveLength(1));
    expect(document.documentElement.classList.contains("native-scanner-active")).toBe(true);
    await act(async () => scans[0].reject("Scan cancelled by user"));
    await waitFor(() => expect(status()).toEqual(["点击下方按钮开始扫码"]));
    expect(screen.queryByRole("alert")).toBeNull();

    fireEvent.click(screen.getByRole("button", { name: "重新扫码" }));
    await waitFor(() => expect(scans).toHaveLength(2));
    fireEvent.click(screen.getByRole("button", { name: "重新扫码" }));
    await waitFor(() => expect(scans).toHaveLength(3));
    await act(async () => scans[1].resolve("late-code"));
    await act(async () => scans[2].resolve("fresh-code"));
    await waitFor(() => expect(onScan).toHaveBeenCalledTimes(1));
    expect(onScan).toHaveBeenCalledWith("fresh-code");
    // Each new scan cancels the one before it.
    expect(shell.callsOf("barcode-scanner:cancel").length).toBeGreaterThanOrEqual(3);
  });

  it("a denied camera is not asked again and offers the camera settings", async () => {
    const { shell } = phone();
    shell.handle("barcode-scanner:check_permissions", () => ({ camera: "denied" }));
    screenWith({ error: "" });
    fireEvent.click(screen.getByRole("button", { name: "开始扫码" }));
    await screen.findByText("无法使用相机，请允许 Quellmar 访问相机");
    expect(shell.callsOf("barcode-scanner:request_permissions")).toEqual([]);
    expect(shell.callsOf("barcode-scanner:scan")).toEqual([]);
    fireEvent.click(screen.getByRole("button", { name: "相机设置" }));
    await waitFor(() => expect(shell.callsOf("barcode-scanner:open_app_settings")).toHaveLength(1));
    expect(status()).toEqual(["扫码已停止"]);
  });

  it.each([
    [{ state: "offline" }, "请先开启 Wi-Fi 或蜂窝数据后再连接桌面端"],
    [{ state: "restricted" }, "iOS 不提供应用内无线数据授权弹窗，请在系统设置中允许 Quellmar 使用无线数据"],
  ])("no network (%j) stops before the scanner with %j", async (answer, text) => {
    const { shell } = phone();
    shell.handle("network-access:request_access", () => answer);
    screenWith();
    fireEvent.click(screen.getByRole("button", { name: "开始扫码" }));
    await screen.findByText(text);
    expect(shell.callsOf("barcode-scanner:scan")).toEqual([]);
    expect(screen.getByRole("button", { name: "网络设置" })).toBeTruthy();
  });
});

describe("saved desktops", () => {
  it("two quick taps connect once", async () => {
    phone();
    let finish = (_: boolean) => {};
    const onConnectSaved = vi.fn(() => new Promise<boolean>((resolve) => (finish = resolve)));
    screenWith({ connections: [OFFICE], onConnectSaved });
    const row = document.querySelector<HTMLButtonElement>(".saved-connection-main")!;
    fireEvent.click(row);
    fireEvent.click(row);
    await waitFor(() => expect(onConnectSaved).toHaveBeenCalledTimes(1));
    await act(async () => finish(true));
    expect(onConnectSaved).toHaveBeenCalledTimes(1);
  });

  it("probes every 20 s while there are desktops, marks all unreachable on failure, and stops with the last one gone", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const { shell } = phone();
    const props = {
      connecting: false,
      error: "",
      onScan: async () => true,
      onConnectSaved: async () => true,
      onRename: async () => true,
      onForget: () => undefined,
    };
    const { rerender } = render(<PairingScreen connections={[OFFICE]} {...props} />);
    await screen.findByLabelText("当前可连接");
    shell.handle("probe_saved_connections", () => {
      throw new Error("store unreadable");
    });
    await act(async () => vi.advanceTimersByTimeAsync(PROBE_INTERVAL_MS));
    await screen.findByLabelText("当前不可达");
    expect(shell.callsOf("probe_saved_connections")).toHaveLength(2);

    rerender(<PairingScreen connections={[]} {...props} />);
    await act(async () => vi.advanceTimersByTimeAsync(3 * PROBE_INTERVAL_MS));
    expect(shell.callsOf("probe_saved_connections")).toHaveLength(2);
  });
});
