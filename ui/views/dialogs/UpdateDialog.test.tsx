import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, expect, it, vi } from "vitest";

import type { DownloadEvent, UpdateInfo } from "../../native/updater";
import { CHECK_INTERVAL_MS, FIRST_CHECK_MS, UpdateDialog } from "./UpdateDialog";

const SIGNATURE = "RWQ" + "b".repeat(80);

const offer = (patch: Partial<UpdateInfo> = {}): UpdateInfo => ({
  rid: 7,
  available: true,
  currentVersion: "1.1.0",
  version: "1.2.0",
  date: null,
  body: "更快的启动",
  rawJson: { version: "1.2.0", platforms: { "linux-x86_64": { url: "https://u/q.tar.gz", signature: SIGNATURE } } },
  ...patch,
});

function fakeService(found: () => UpdateInfo | null) {
  let emit: (event: DownloadEvent) => void = () => undefined;
  let finish: (failure?: Error) => void = () => undefined;
  return {
    check: vi.fn(async () => found()),
    close: vi.fn(async () => undefined),
    downloadAndInstall: vi.fn(
      (_rid: number, onEvent?: (event: DownloadEvent) => void) =>
        new Promise<void>((resolve, reject) => {
          emit = onEvent ?? emit;
          finish = (failure) => (failure ? reject(failure) : resolve());
        }),
    ),
    emit: (event: DownloadEvent) => act(() => emit(event)),
    finish: (failure?: Error) => act(async () => finish(failure)),
  };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const advance = (ms: number) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));

it("offers an update 4 s after start and installs it with its progress, then restarts", async () => {
  const service = fakeService(() => offer());
  const restart = vi.fn(async () => null);
  render(<UpdateDialog enabled service={service} restart={restart} />);
  await advance(FIRST_CHECK_MS - 1);
  expect(screen.queryByRole("dialog")).toBeNull();
  await advance(1);
  expect(screen.getByRole("heading").textContent).toBe("Quellmar 1.2.0 可用");
  expect(screen.getByText("当前版本 1.1.0，可以立即更新到最新版本。")).toBeTruthy();
  expect(screen.getByText("更快的启动")).toBeTruthy();

  fireEvent.click(screen.getByRole("button", { name: "立即更新" }));
  await service.emit({ event: "Started", data: { contentLength: 1000 } });
  await service.emit({ event: "Progress", data: { chunkLength: 250 } });
  expect(screen.getByText("正在下载更新，已完成 25%")).toBeTruthy();
  const bar = screen.getByRole("progressbar", { name: "更新下载进度" }) as HTMLProgressElement;
  expect([bar.value, bar.max]).toEqual([250, 1000]);
  expect(screen.queryByText("更快的启动")).toBeNull();
  expect((screen.getByRole("button", { name: "稍后提醒" }) as HTMLButtonElement).disabled).toBe(true);
  await service.emit({ event: "Finished" });
  expect(screen.getByText("更新已下载，正在安装并准备重启…")).toBeTruthy();
  await service.finish();
  expect(restart).toHaveBeenCalledTimes(1);
  expect(service.close).not.toHaveBeenCalled();
});

it("a download without a size shows an indeterminate bar; a failure offers a retry", async () => {
  const service = fakeService(() => offer());
  render(<UpdateDialog enabled service={service} restart={async () => null} />);
  await advance(FIRST_CHECK_MS);
  fireEvent.click(screen.getByRole("button", { name: "立即更新" }));
  await service.emit({ event: "Started", data: { contentLength: null } });
  expect(screen.getByText("正在下载更新…")).toBeTruthy();
  expect(screen.getByRole("progressbar").hasAttribute("value")).toBe(false);
  await service.finish(new Error("the update signature does not match the package"));
  expect(screen.getByText("更新失败：the update signature does not match the package")).toBeTruthy();
  fireEvent.click(screen.getByRole("button", { name: "重试更新" }));
  expect(service.downloadAndInstall).toHaveBeenCalledTimes(2);
});

it("never offers an unsigned or plain-http update, and releases it", async () => {
  const service = fakeService(() =>
    offer({ rawJson: { platforms: { x: { url: "http://u/q.tar.gz", signature: SIGNATURE } } } }),
  );
  render(<UpdateDialog enabled service={service} />);
  await advance(FIRST_CHECK_MS);
  expect(screen.queryByRole("dialog")).toBeNull();
  expect(service.close).toHaveBeenCalledWith(7);
});

it("a dismissed update is offered again at the next 6-hour check, not before", async () => {
  const service = fakeService(() => offer());
  render(<UpdateDialog enabled service={service} />);
  await advance(FIRST_CHECK_MS);
  fireEvent.click(screen.getByRole("button", { name: "稍后提醒" }));
  expect(service.close).toHaveBeenCalledWith(7);
  expect(screen.queryByRole("dialog")).toBeNull();
  await advance(CHECK_INTERVAL_MS - FIRST_CHECK_MS - 1);
  expect(screen.queryByRole("dialog")).toBeNull();
  await advance(1);
  expect(screen.getByRole("dialog")).toBeTruthy();
  expect(service.check).toHaveBeenCalledTimes(2);
});

it("does not check when disabled, and releases a held update when it goes", async () => {
  const off = fakeService(() => offer());
  render(<UpdateDialog enabled={false} service={off} />);
  await advance(CHECK_INTERVAL_MS);
  expect(off.check).not.toHaveBeenCalled();
  cleanup();

  const on = fakeService(() => offer());
  const view = render(<UpdateDialog enabled service={on} />);
  await advance(FIRST_CHECK_MS);
  view.unmount();
  expect(on.close).toHaveBeenCalledWith(7);
});
