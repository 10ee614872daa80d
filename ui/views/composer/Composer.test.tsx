import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { createRef, type Ref } from "react";
import { afterEach, describe, expect, it } from "vitest";

import { Composer, type ComposerHandle, type ComposerProps, type SendRequest } from "./Composer";
import { composerProps } from "./testing/composer-props";

afterEach(cleanup);

function draw(extra: Partial<ComposerProps> = {}, handle?: Ref<ComposerHandle>) {
  const sent: SendRequest[] = [];
  const notStarted: (() => void)[] = [];
  const calls = { interrupt: 0, shortcut: [] as string[], fork: 0, copied: [] as string[], newThread: 0 };
  const props = composerProps(
    async ({ onNotStarted, ...request }) => {
      sent.push(request);
      if (onNotStarted) notStarted.push(onNotStarted);
      return true;
    },
    {
      latestAnswer: "the answer",
      onInterrupt: () => calls.interrupt++,
      onRunShortcut: (kind) => calls.shortcut.push(kind),
      onRequestNewThread: () => calls.newThread++,
      onFork: () => calls.fork++,
      onCopy: (text) => calls.copied.push(text),
      ...extra,
    },
  );
  const view = render(<Composer ref={handle} {...props} />);
  const area = screen.getByRole("combobox") as HTMLTextAreaElement;
  return { view, area, sent, notStarted, calls, props };
}

const type = (area: HTMLTextAreaElement, text: string) => fireEvent.change(area, { target: { value: text } });
const key = (area: HTMLTextAreaElement, init: KeyboardEventInit & { keyCode?: number }) =>
  fireEvent.keyDown(area, { key: "Enter", ...init });
const shownCommands = () => screen.queryAllByRole("option").map((o) => o.querySelector("strong")!.textContent);
const flush = () => act(async () => undefined);

describe("typing and sending", () => {
  it("Enter sends the trimmed text and clears the form; Shift+Enter and Ctrl+Enter do not send", async () => {
    const { area, sent } = draw();
    type(area, "  fix the build  ");
    key(area, { shiftKey: true });
    expect(key(area, { ctrlKey: true })).toBe(true); // left alone, not cancelled
    expect(sent).toEqual([]);
    key(area, {});
    await flush();
    expect(sent).toEqual([{ text: "fix the build", attachments: [], options: {} }]);
    expect(area.value).toBe("");
  });

  it("a prompt whose turn cannot start comes back into the emptied form, never over what was typed since", async () => {
    const { area, notStarted } = draw();
    type(area, "first");
    key(area, {});
    await flush();
    expect(area.value).toBe("");
    act(() => notStarted[0]());
    expect(area.value).toBe("first");

    type(area, "second");
    key(area, {});
    await flush();
    type(area, "third");
    act(() => notStarted[1]());
    expect(area.value).toBe("third");
  });

  it("a prompt refused before its send is answered stays in the form", async () => {
    const { area } = draw({
      onSubmit: async ({ onNotStarted }) => {
        onNotStarted?.();
        return true;
      },
    });
    type(area, "first");
    key(area, {});
    await flush();
    expect(area.value).toBe("first");
  });

  it.each([
    { how: "a composition in progress", start: true, init: {} },
    { how: "the event's composing flag", start: false, init: { isComposing: true } },
    { how: "key code 229", start: false, init: { keyCode: 229 } },
  ])("an input method's Enter never sends ($how)", async ({ start, init }) => {
    const { area, sent } = draw();
    type(area, "/");
    if (start) fireEvent.compositionStart(area);
    type(area, "nihao");
    key(area, init);
    key(area, { ...init, altKey: true });
    await flush();
    expect(sent).toEqual([]);
    expect(area.value).toBe("nihao");
    if (start) {
      fireEvent.compositionEnd(area);
      key(area, {});
      await flush();
      expect(sent.map((s) => s.text)).toEqual(["nihao"]);
    }
  });

  it("the send-now shortcut sends with delivery now, also a configured one", async () => {
    const { area, sent } = draw({ running: true, turnInProgress: true, sendNowShortcut: "Ctrl+Enter" });
    type(area, "right away");
    key(area, { ctrlKey: true });
    await flush();
    expect(sent).toEqual([{ text: "right away", attachments: [], options: { delivery: "now" } }]);
  });

  it("a refused send keeps the text", async () => {
    const { area } = draw({ onSubmit: async () => false });
    type(area, "keep me");
    key(area, {});
    await flush();
    expect(area.value).toBe("keep me");
  });

  it("while a turn runs the button queues (its title names the shortcut) and, with no text, stops", async () => {
    const { area, calls } = draw({ running: true, turnInProgress: true });
    fireEvent.click(screen.getByRole("button", { name: "停止任务" }));
    expect(calls.interrupt).toBe(1);
    type(area, "later");
    const queue = screen.getByRole("button", { name: "加入队列" });
    expect(queue.getAttribute("title")).toBe("加入队列（Alt + Enter 立即发送）");
    expect(area.placeholder).toBe("追加指令…");
  });

  it("a quoted passage goes in front of the prompt with the agent's heading", async () => {
    const handle = createRef<ComposerHandle>();
    const { area, sent } = draw({ kind: "grok" }, handle);
    act(() =>
      handle.current!.load({
        text: "",
        attachments: [],
        annotations: [{ text: "quoted line" }],
        skill: null,
        planMode: false,
      }),
    );
    expect(area.placeholder).toBe("针对引用输入问题…");
    type(area, "  why?  ");
    key(area, {});
    await flush();
    expect(sent[0].text).toBe(
      '<response-annotations>[{"text":"quoted line"}]</response-annotations>\n\n## My request for Grok:\nwhy?',
    );
  });
});

describe("the slash menu", () => {
  it("opens on '/', filters by what follows, and closes on a space", () => {
    const { area } = draw();
    type(area, "/");
    expect(shownCommands()).toEqual(["/plan", "/model", "/review", "/fork", "/compact", "/copy", "/new", "/stop"]);
    expect(area.getAttribute("aria-expanded")).toBe("true");
    type(area, "/rev");
    expect(shownCommands()).toEqual(["/review"]);
    type(area, "/ ");
    expect(shownCommands()).toEqual([]);
    expect(area.getAttribute("aria-expanded")).toBe("false");
  });

  it("Enter runs the highlighted entry instead of sending; arrows skip disabled entries and wrap", async () => {
    const { area, sent, calls } = draw({ running: true, turnInProgress: true, latestAnswer: "" });
    type(area, "/");
    // Disabled while a turn runs without an answer: review, compact, copy.
    const active = () => area.getAttribute("aria-activedescendant");
    expect(active()).toBe("quellmar-shortcut-0");
    fireEvent.keyDown(area, { key: "ArrowUp" });
    expect(active()).toBe("quellmar-shortcut-7"); // wraps to /stop
    fireEvent.keyDown(area, { key: "ArrowDown" });
    fireEvent.keyDown(area, { key: "ArrowDown" });
    expect(active()).toBe("quellmar-shortcut-1"); // /model
    fireEvent.keyDown(area, { key: "ArrowDown" });
    expect(active()).toBe("quellmar-shortcut-3"); // /fork, past the disabled /review
    key(area, {});
    await flush();
    expect(calls.fork).toBe(1);
    expect(sent).toEqual([]);
    expect(area.value).toBe("");
  });

  it("with every shown entry disabled Enter does nothing and the text stays", async () => {
    const { area, sent } = draw({ running: true, latestAnswer: "" });
    type(area, "/compact");
    key(area, {});
    await flush();
    expect(sent).toEqual([]);
    expect(area.value).toBe("/compact");
  });

  it("/plan switches plan mode on and the prompt goes out in plan mode; Escape dismisses the menu", async () => {
    const { area, sent } = draw();
    type(area, "/pl");
    fireEvent.keyDown(area, { key: " " });
    expect(screen.getByText("计划模式")).toBeTruthy();
    type(area, "/x");
    type(area, "/");
    fireEvent.keyDown(area, { key: "Escape" });
    expect(area.getAttribute("aria-expanded")).toBe("false");
    type(area, "design it");
    key(area, {});
    await flush();
    expect(sent).toEqual([{ text: "design it", attachments: [], options: { collaborationMode: "plan" } }]);
  });

  it("/copy, /stop, /compact are disabled as the conversation requires", () => {
    const { area } = draw({ latestAnswer: " ", turnInProgress: false, running: false });
    type(area, "/");
    const disabled = () =>
      screen
        .getAllByRole("option")
        .filter((o) => (o as HTMLButtonElement).disabled)
        .map((o) => o.querySelector("strong")!.textContent);
    expect(disabled()).toEqual(["/copy", "/stop"]);
    cleanup();
    const running = draw({ running: true, turnInProgress: true });
    type(running.area, "/");
    expect(disabled()).toEqual(["/review", "/compact"]);
  });

  it("a Cursor agent's own /model replaces the built-in one; a command without hint is sent at once", async () => {
    const { area, sent } = draw({
      kind: "cursor",
      agentCommands: [{ name: "model", description: "Cursor's models" }, { name: "summarize" }],
    });
    type(area, "/");
    expect(shownCommands()).toEqual(["/model", "/summarize", "/copy", "/new", "/stop"]);
    type(area, "/summ");
    key(area, {});
    await flush();
    expect(sent).toEqual([{ text: "/summarize", attachments: [], options: {} }]);
  });

  it("opened by its button over typed text, Space types a space and a Cursor command keeps the text", async () => {
    const { area, sent } = draw({ kind: "cursor", agentCommands: [{ name: "explain" }] });
    type(area, "this function");
    fireEvent.click(screen.getByRole("button", { name: "Cursor 快捷指令" }));
    expect(area.getAttribute("aria-expanded")).toBe("true");
    expect(fireEvent.keyDown(area, { key: " " })).toBe(true);
    fireEvent.click(screen.getByRole("option", { name: /\/explain/ }));
    await flush();
    expect(sent).toEqual([]);
    expect(area.value).toBe("/explain this function");
  });
});
