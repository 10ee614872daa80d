import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { FakeShell } from "../../native/fake";
import { setShell } from "../../native/shell";
import { settle } from "../../state/testing/fake-page";
import { Composer, type SendRequest } from "./Composer";
import { composerProps } from "./testing/composer-props";

const RECOGNITION = "speech-recognition:recognition";
let bridge: FakeShell;
let permissions: Record<string, string>;

beforeEach(() => {
  permissions = { microphone: "granted", speechRecognition: "granted" };
  bridge = new FakeShell()
    .handle("speech-recognition:check_permissions", () => permissions)
    .handle("speech-recognition:request_permissions", () => permissions)
    .handle("speech-recognition:start", () => null)
    .handle("speech-recognition:stop", () => null)
    .handle("speech-recognition:cancel", () => null);
  setShell(bridge);
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  setShell(undefined);
});

async function draw(conversationId = "t1", disabled = false) {
  const sent: SendRequest[] = [];
  const props = (id: string, off = disabled) =>
    composerProps(
      async (request) => {
        sent.push(request);
        return true;
      },
      { isMobile: true, speechInputEnabled: true, conversationId: id, disabled: off },
    );
  const view = render(<Composer {...props(conversationId)} />);
  // The button waits until the add-on took the listener.
  await act(() => settle());
  const area = screen.getByRole("combobox") as HTMLTextAreaElement;
  return {
    view,
    area,
    sent,
    switchTo: (id: string) => view.rerender(<Composer {...props(id)} />),
    setDisabled: (off: boolean) => view.rerender(<Composer {...props(conversationId, off)} />),
  };
}

const speechButton = () => document.querySelector<HTMLButtonElement>(".speech-action")!;
const calls = () => bridge.calls.map((c) => c.cmd.replace("speech-recognition:", ""));
const recognise = (message: unknown) => act(async () => bridge.emit(RECOGNITION, message));
const overlayText = () => document.querySelector(".speech-recording-overlay")?.textContent ?? null;

/** Presses the button and keeps it down for `ms`. */
async function hold(ms: number) {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
  fireEvent.pointerDown(speechButton(), { pointerId: 1, pointerType: "touch" });
  await act(async () => {
    vi.advanceTimersByTime(ms);
    await settle();
  });
  vi.useRealTimers();
}

const release = (x: number, y: number) =>
  act(async () => {
    fireEvent.pointerUp(speechButton(), { pointerId: 1, pointerType: "touch", clientX: x, clientY: y });
    await settle();
  });

describe("hold-to-talk", () => {
  it("the transcript replaces the selection as it grows; released outside the composer it is sent at once", async () => {
    const { area, sent } = await draw();
    expect(speechButton().disabled).toBe(false);
    expect(bridge.listenerCount(RECOGNITION)).toBe(1);
    fireEvent.change(area, { target: { value: "before XX after" } });
    area.setSelectionRange(7, 9);

    await hold(220);
    expect(calls()).toEqual(["check_permissions", "start"]);
    expect(bridge.calls[1].args).toEqual({ locale: navigator.language });
    expect(overlayText()).toBe("正在准备录音");
    await recognise({ state: "listening" });
    expect(document.querySelector(".speech-recording-overlay")!.classList.contains("is-listening")).toBe(true);
    expect(speechButton().getAttribute("aria-label")).toBe("松开结束语音输入");
    expect(speechButton().getAttribute("aria-pressed")).toBe("true");
    expect(area.readOnly).toBe(true);
    expect(screen.getByRole("button", { name: "发送" }).hasAttribute("disabled")).toBe(true);

    await recognise({ type: "result", text: "你好", isFinal: false });
    expect(area.value).toBe("before 你好 after");
    // The composer's box is empty in this document: any point but its corner lies outside.
    await release(400, 300);
    expect(calls().at(-1)).toBe("stop");
    expect(overlayText()).toBe("正在结束录音");
    await recognise({ type: "result", text: "你好世界", isFinal: true });
    await waitFor(() => expect(sent.map((s) => s.text)).toEqual(["before 你好世界 after"]));
    expect(overlayText()).toBeNull();
  });

  it("released inside it only inserts; a tap shorter than the hold records nothing", async () => {
    const { area, sent } = await draw();
    await hold(100);
    await release(0, 0);
    expect(calls()).toEqual([]);
    expect(overlayText()).toBeNull();

    await hold(220);
    await recognise({ state: "listening" });
    await release(0, 0);
    await recognise({ type: "result", text: "abc", isFinal: true });
    expect(area.value).toBe("abc");
    await waitFor(() => expect(document.activeElement).toBe(area));
    expect(area.selectionStart).toBe(3);
    expect(sent).toEqual([]);
  });

  it("a disabled button records nothing when held (WebKit still delivers the press to it)", async () => {
    await draw("t1", true);
    expect(speechButton().disabled).toBe(true);
    await hold(220);
    await release(400, 300);
    expect(calls()).toEqual([]);
    expect(overlayText()).toBeNull();
  });

  it("a hold overtaken by the pane turning disabled, and Space or Enter on a disabled button, record nothing", async () => {
    const { setDisabled } = await draw();
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    fireEvent.pointerDown(speechButton(), { pointerId: 1, pointerType: "touch" });
    await act(async () => vi.advanceTimersByTime(100));
    setDisabled(true);
    await act(async () => {
      vi.advanceTimersByTime(200);
      await settle();
    });
    vi.useRealTimers();
    expect(calls()).toEqual([]);
    // Enabled again while the finger is still down: the old hold starts nothing either.
    setDisabled(false);
    await act(() => settle());
    expect(calls()).toEqual([]);

    setDisabled(true);
    for (const key of [" ", "Enter"]) {
      fireEvent.keyDown(speechButton(), { key });
      fireEvent.keyUp(speechButton(), { key });
    }
    await act(() => settle());
    expect(calls()).toEqual([]);
    expect(overlayText()).toBeNull();
  });

  it("refused permissions, a failing recogniser and a change of conversation each end the recording", async () => {
    const { area, switchTo } = await draw();
    permissions = {};
    await act(async () => {
      fireEvent.keyDown(speechButton(), { key: " " });
      await settle();
    });
    expect(calls()).toEqual(["check_permissions", "request_permissions"]);
    expect(screen.getByRole("alert").textContent).toBe("需要开启麦克风和语音识别权限");
    expect(overlayText()).toBeNull();

    permissions = { microphone: "granted" };
    await act(async () => {
      fireEvent.keyDown(speechButton(), { key: "Enter" });
      await settle();
    });
    expect(screen.queryByRole("alert")).toBeNull();
    await recognise({ state: "listening" });
    await recognise({ type: "error", message: "" });
    expect(screen.getByRole("alert").textContent).toBe("语音识别失败");
    expect(overlayText()).toBeNull();

    await act(async () => {
      fireEvent.keyDown(speechButton(), { key: " " });
      await settle();
    });
    await recognise({ state: "listening" });
    await act(async () => {
      switchTo("t2");
      await settle();
    });
    expect(calls().at(-1)).toBe("cancel");
    expect(overlayText()).toBeNull();
    await recognise({ type: "result", text: "late", isFinal: true });
    expect(area.value).toBe("");
  });
});
