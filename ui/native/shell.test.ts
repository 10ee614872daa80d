import { afterEach, describe, expect, it, vi } from "vitest";

import {
  BRIDGE_CLAIM,
  BRIDGE_MARK,
  EVENT_BATCH_ENTRY,
  EVENT_ENTRY,
  EVENT_SLICE_MS,
  FRAME_WAIT_MS,
  NativeShell,
  type EventPacing,
  decodeReply,
  errorText,
  hasNativeBridge,
  openBridgeChannel,
} from "./shell";

type Posted = { cmd: string; args?: unknown; bytes?: boolean };

/** A stand-in for WebKit's message handler that answers like the native side. */
function nativeSide(answer: (message: Posted) => unknown) {
  const posted: Posted[] = [];
  const handler = {
    postMessage: vi.fn(async (message: Posted) => {
      posted.push(message);
      return answer(message);
    }),
  };
  return { posted, shell: new NativeShell(() => handler) };
}

const ok = (value: unknown) => JSON.stringify({ ok: true, value });
const fail = (error: string) => JSON.stringify({ ok: false, error });

describe("invoke", () => {
  it("posts the command with its arguments and resolves with the result", async () => {
    const { posted, shell } = nativeSide(() => ok({ os: "linux", version: "1.1.0" }));
    await expect(shell.invoke("get_platform_info")).resolves.toEqual({ os: "linux", version: "1.1.0" });
    await shell.invoke("write_clipboard_text", { text: "a" });
    expect(posted).toEqual([
      { cmd: "get_platform_info", args: {} },
      { cmd: "write_clipboard_text", args: { text: "a" } },
    ]);
  });

  it("rejects with an Error whose message is exactly the command's text", async () => {
    const { shell } = nativeSide(() => fail("Command nope not found"));
    const reason = await shell.invoke("nope").catch((error: unknown) => error);
    expect(reason).toBeInstanceOf(Error);
    expect(reason).toMatchObject({ name: "Error", message: "Command nope not found" });
    expect(errorText(reason)).toBe("Command nope not found");
  });

  it("answers a null result as null", async () => {
    const { shell } = nativeSide(() => ok(null));
    await expect(shell.invoke("quit_quellmar")).resolves.toBeNull();
  });

  it("marks a raw-bytes call instead of sending the bytes as arguments", async () => {
    const { posted, shell } = nativeSide(() =>
      fail("command x expected a value for key y but the IPC call used a bytes payload"),
    );
    await expect(shell.invoke("provider_stage_attachment", new Uint8Array([1, 2]))).rejects.toThrow(/bytes payload/);
    expect(posted).toEqual([{ cmd: "provider_stage_attachment", bytes: true }]);
  });

  it.each([
    ["an Error", new Error("page is closing")],
    ["a text", "page is closing"],
  ])("turns a failure of WebKit's channel (%s) into an Error", async (_, thrown) => {
    const { shell } = nativeSide(() => {
      throw thrown;
    });
    await expect(shell.invoke("get_platform_info")).rejects.toThrow(new Error("page is closing"));
  });

  it("rejects without a bridge", async () => {
    const shell = new NativeShell(() => undefined);
    await expect(shell.invoke("get_platform_info")).rejects.toThrow(/not available/);
  });
});

describe("decodeReply", () => {
  it.each([
    ["not a string", 42],
    ["not JSON", "{"],
    ["not an object", "3"],
    ["no ok flag", "{}"],
    ["error that is not a text", JSON.stringify({ ok: false, error: 3 })],
  ])("refuses a reply that is %s", (_, reply) => {
    expect(() => decodeReply(reply)).toThrow(new Error("invalid reply from the native side"));
  });
});

describe("events", () => {
  afterEach(() => {
    delete (globalThis as Record<string, unknown>)[EVENT_ENTRY];
    delete (globalThis as Record<string, unknown>)[EVENT_BATCH_ENTRY];
  });

  it("delivers payloads unchanged, including text that would break a script", async () => {
    const shell = new NativeShell(() => undefined);
    shell.attach();
    const seen: unknown[] = [];
    await shell.listen("quellmar-test", (payload) => seen.push(payload));
    const tricky = { text: "</script><script>alert(1)</script>\u2028\u2029\"'\\", n: 1 };
    const deliver = (globalThis as Record<string, unknown>)[EVENT_ENTRY] as (n: string, p: string) => void;
    deliver("quellmar-test", JSON.stringify(tricky));
    deliver("quellmar-exit-requested", "null");
    expect(seen).toEqual([tricky]);
  });

  it("calls listeners in order, keeps going past one that throws, and stops after unlisten", async () => {
    vi.useFakeTimers();
    const shell = new NativeShell(() => undefined);
    const order: string[] = [];
    const first = await shell.listen("e", () => order.push("first"));
    await shell.listen("e", () => {
      throw new Error("listener failed");
    });
    await shell.listen("e", () => order.push("third"));
    shell.deliver("e", "1");
    expect(order).toEqual(["first", "third"]);
    expect(() => vi.runAllTimers()).toThrow("listener failed");
    first();
    first();
    shell.deliver("e", "2");
    expect(order).toEqual(["first", "third", "third"]);
    vi.useRealTimers();
  });

  it("delivers a batch in order and skips only the entries it cannot read", async () => {
    const shell = new NativeShell(() => undefined);
    shell.attach();
    const seen: unknown[] = [];
    await shell.listen("a", (payload) => seen.push(["a", payload]));
    await shell.listen("b", (payload) => seen.push(["b", payload]));
    const deliverBatch = (globalThis as Record<string, unknown>)[EVENT_BATCH_ENTRY] as (batch: string) => void;
    deliverBatch(
      JSON.stringify([
        ["a", JSON.stringify({ n: 1, text: "</script>\u2028" })],
        ["b", "{broken"],
        ["b", "2"],
        "not a pair",
        [3, 4],
        ["a", "null"],
      ]),
    );
    expect(seen).toEqual([
      ["a", { n: 1, text: "</script>\u2028" }],
      ["b", 2],
      ["a", null],
    ]);
    deliverBatch("{broken");
    deliverBatch(JSON.stringify({ not: "a list" }));
    expect(seen).toHaveLength(3);
  });

  it("ignores a payload that is not JSON", async () => {
    const shell = new NativeShell(() => undefined);
    const handler = vi.fn();
    await shell.listen("e", handler);
    shell.deliver("e", "{broken");
    expect(handler).not.toHaveBeenCalled();
  });

  it("refuses event names the native side can never emit", async () => {
    const shell = new NativeShell(() => undefined);
    await expect(shell.listen("bad name", () => undefined)).rejects.toThrow(/invalid event name/);
    await expect(shell.listen("", () => undefined)).rejects.toThrow(/invalid event name/);
  });
});

describe("the bridge channel", () => {
  it("is there only when the bridge has marked the page", () => {
    expect(hasNativeBridge()).toBe(false);
    document.documentElement.setAttribute(BRIDGE_MARK, "");
    expect(hasNativeBridge()).toBe(true);
    document.documentElement.removeAttribute(BRIDGE_MARK);
  });

  it("hands the bridge one port and matches each answer to its message", async () => {
    // The bridge's side as the shell's script world runs it.
    const claims: unknown[] = [];
    const target = {
      postMessage(data: unknown, _origin: string, ports: MessagePort[]) {
        claims.push(data);
        const [port] = ports;
        port.onmessage = ({ data: [id, text] }: MessageEvent<[number, string]>) => {
          const message = JSON.parse(text) as Posted;
          if (message.cmd === "slow") setTimeout(() => port.postMessage([id, true, ok("slow")]), 20);
          else if (message.cmd === "nope") port.postMessage([id, false, "WebKit refused it"]);
          else port.postMessage([id, true, ok(message.args)]);
        };
      },
    } as unknown as Window;
    const shell = new NativeShell(() => handler);
    const handler = openBridgeChannel(target);
    expect(claims).toEqual([BRIDGE_CLAIM]);

    const slow = shell.invoke("slow");
    await expect(shell.invoke("echo", { text: "a" })).resolves.toEqual({ text: "a" });
    await expect(slow).resolves.toBe("slow");
    await expect(shell.invoke("nope")).rejects.toThrow(new Error("WebKit refused it"));
    expect(claims).toHaveLength(1);
  });
});

describe("answers among the events", () => {
  /**
   * The desktop shell's bridge: it answers on the channel only a message the
   * native side never got; every other answer comes in a batch of events.
   */
  function desktopBridge() {
    const received: { id: number; cmd: string }[] = [];
    const target = {
      postMessage(_claim: unknown, _origin: string, ports: MessagePort[]) {
        const [port] = ports;
        port.onmessage = ({ data: [id, text] }: MessageEvent<[number, string]>) => {
          const { cmd } = JSON.parse(text) as Posted;
          if (cmd === "lost") port.postMessage([id, false, "the page is going away"]);
          else received.push({ id, cmd });
        };
      },
    } as unknown as Window;
    const handler = openBridgeChannel(target);
    const shell = new NativeShell(() => handler);
    const idOf = async (cmd: string) => {
      await vi.waitFor(() => expect(received.map((m) => m.cmd)).toContain(cmd));
      return received.find((m) => m.cmd === cmd)!.id;
    };
    return { shell, idOf };
  }

  it("handles each answer after the events sent before it and before everything sent after it", async () => {
    const { shell, idOf } = desktopBridge();
    const order: string[] = [];
    await shell.listen("e", (payload) => order.push(`event ${String(payload)}`));
    // The first answer's code waits on a longer chain of promises than the
    // second's, and still runs first.
    const first = shell.invoke<string>("first").then(async (value) => {
      for (let i = 0; i < 5; i++) await null;
      order.push(`answer ${value}`);
    });
    const second = shell.invoke<string>("second").then((value) => order.push(`answer ${value}`));
    const third = shell.invoke<string>("third").then((value) => order.push(`answer ${value}`));
    const [a, b, c] = [await idOf("first"), await idOf("second"), await idOf("third")];

    shell.deliverBatch(
      JSON.stringify([
        ["e", "1"],
        [a, ok("a")],
        [b, ok("b")],
        ["e", "2"],
      ]),
    );
    // Arrive while the first batch still waits to go on: a batch, and an
    // event on its own.
    shell.deliverBatch(
      JSON.stringify([
        ["e", "3"],
        [c, ok("c")],
        ["e", "4"],
      ]),
    );
    shell.attach();
    const deliverOne = (globalThis as Record<string, unknown>)[EVENT_ENTRY] as (n: string, p: string) => void;
    deliverOne("e", "5");
    await Promise.all([first, second, third]);
    await vi.waitFor(() => expect(order).toHaveLength(8));
    expect(order).toEqual(["event 1", "answer a", "answer b", "event 2", "event 3", "answer c", "event 4", "event 5"]);
    delete (globalThis as Record<string, unknown>)[EVENT_ENTRY];
    delete (globalThis as Record<string, unknown>)[EVENT_BATCH_ENTRY];
  });

  it("rejects a failed answer and one the native side never got, and ignores answers nobody waits for", async () => {
    const { shell, idOf } = desktopBridge();
    const refused = shell.invoke("refused");
    await expect(shell.invoke("lost")).rejects.toThrow(new Error("the page is going away"));
    const id = await idOf("refused");
    const seen: unknown[] = [];
    await shell.listen("e", (payload) => seen.push(payload));
    shell.deliverBatch(
      JSON.stringify([
        [id + 1000, ok("nobody's")],
        [id, fail("Command refused not allowed by ACL")],
        [id, ok("twice")],
        ["e", "1"],
      ]),
    );
    await expect(refused).rejects.toThrow(new Error("Command refused not allowed by ACL"));
    await vi.waitFor(() => expect(seen).toEqual([1]));
  });
});

describe("a flood of events", () => {
  /**
   * A page whose clock moves only as its listeners work (1 ms an event) and
   * whose frames and timers run when the test says so.
   */
  function pacedPage({ drawing = true } = {}) {
    let clock = 0;
    let frames: (() => void)[] = [];
    const timers: { at: number; run: () => void }[] = [];
    const pacing: EventPacing = {
      now: () => clock,
      onFrame: (callback) => frames.push(callback),
      later: (callback, ms) => timers.push({ at: clock + ms, run: callback }),
      drawing: () => drawing,
    };
    const shell = new NativeShell(() => undefined, pacing);
    const seen: number[] = [];
    void shell.listen("e", (payload) => {
      seen.push(payload as number);
      clock += 1;
    });
    const runTimers = () => {
      for (;;) {
        const due = timers.filter((t) => t.at <= clock).sort((a, b) => a.at - b.at)[0];
        if (!due) return;
        timers.splice(timers.indexOf(due), 1);
        due.run();
      }
    };
    return {
      shell,
      seen,
      /** The page draws a frame, then runs the tasks due after it. */
      frame() {
        const callbacks = frames;
        frames = [];
        callbacks.forEach((callback) => callback());
        runTimers();
      },
      /** Time passes without a frame. */
      wait(ms: number) {
        clock += ms;
        runTimers();
      },
    };
  }
  const batch = (from: number, count: number) =>
    JSON.stringify(Array.from({ length: count }, (_, i) => ["e", String(from + i)]));
  const numbers = (from: number, count: number) => Array.from({ length: count }, (_, i) => from + i);

  it("is handled in slices, a frame between two, in order and whole, and answered once all is handled", async () => {
    const page = pacedPage();
    let answered = false;
    const done = page.shell.deliverBatch(batch(0, 50)).then(() => (answered = true));
    // The first slice runs in the call itself.
    expect(page.seen).toEqual(numbers(0, EVENT_SLICE_MS));
    let frames = 0;
    while (page.seen.length < 50) {
      await Promise.resolve();
      expect(answered).toBe(false);
      const before = page.seen.length;
      page.frame();
      frames += 1;
      expect(page.seen.length - before).toBeLessThanOrEqual(EVENT_SLICE_MS);
    }
    await done;
    expect(page.seen).toEqual(numbers(0, 50));
    expect(frames).toBe(Math.ceil(50 / EVENT_SLICE_MS) - 1);
  });

  it("counts batches that follow each other without a frame as one slice", async () => {
    const page = pacedPage();
    // The native side sends each batch as soon as the one before is answered.
    const first = Math.ceil(EVENT_SLICE_MS / 2);
    await page.shell.deliverBatch(batch(0, first));
    const second = page.shell.deliverBatch(batch(first, EVENT_SLICE_MS));
    expect(page.seen).toEqual(numbers(0, EVENT_SLICE_MS));
    page.frame();
    await second;
    const both = first + EVENT_SLICE_MS;
    expect(page.seen).toEqual(numbers(0, both));
    // After a frame the next batch starts a slice of its own.
    page.frame();
    void page.shell.deliverBatch(batch(both, EVENT_SLICE_MS + 2));
    expect(page.seen).toEqual(numbers(0, both + EVENT_SLICE_MS));
  });

  it("goes on without the frame when none comes in time, and all at once when the page draws none", async () => {
    const waiting = pacedPage();
    const two = EVENT_SLICE_MS + Math.ceil(EVENT_SLICE_MS / 2);
    const done = waiting.shell.deliverBatch(batch(0, two));
    waiting.wait(FRAME_WAIT_MS - 1);
    expect(waiting.seen).toHaveLength(EVENT_SLICE_MS);
    waiting.wait(1);
    await done;
    expect(waiting.seen).toEqual(numbers(0, two));

    const hidden = pacedPage({ drawing: false });
    await hidden.shell.deliverBatch(batch(0, 50));
    expect(hidden.seen).toEqual(numbers(0, 50));
  });
});
