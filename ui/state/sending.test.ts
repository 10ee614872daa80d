import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import type { JsonObject } from "../lib/json";
import { setShell } from "../native/shell";
import {
  ATTACHMENT_LIMIT_TEXT,
  CLAIM_RETRY_MS,
  EMPTY_QUEUED_TEXT,
  PLAN_WAITS_TEXT,
  prepareAttachments,
  QUEUE_BUSY_TEXT,
} from "./sending";
import { taskStatusBadge } from "../lib/task-list";
import { isRunning } from "../lib/thread-model";
import { FakeQueue } from "./testing/fake-queue";
import type { FakeTransport } from "./testing/fake-transport";
import { fakePage, settle, type FakePage } from "./testing/fake-page";

const OPEN = "t1";
const turn = (id: string, status = "completed", items: unknown[] = []) => ({ id, status, error: null, items });
const note = (method: string, params: JsonObject) => ({ method, params });

/**
 * One Codex conversation as its agent holds it: reads and resumes answer its
 * turns; "turn/start" appends a running turn holding the prompt.
 */
class Agent {
  turns: JsonObject[] = [turn("turn-0", "completed", [{ type: "userMessage", id: "u0", content: [] }])];
  started = 0;

  constructor(running: boolean) {
    if (running) this.turns.push(turn("live", "inProgress"));
  }

  thread(): JsonObject {
    const running = this.turns.at(-1)?.status === "inProgress";
    return {
      id: OPEN,
      preview: "p",
      cwd: "/work",
      createdAt: 1,
      updatedAt: 2,
      status: { type: running ? "active" : "idle" },
      turns: structuredClone(this.turns),
    };
  }

  script(t: FakeTransport): void {
    t.answer("thread/list", () => ({ data: [{ ...this.thread(), turns: [] }], nextCursor: null }))
      .answer("thread/resume", () => ({ thread: this.thread() }))
      .answer("thread/read", () => ({ thread: this.thread() }))
      .answer("thread/turns/list", () => ({ data: structuredClone(this.turns), nextCursor: null }))
      .answer("turn/start", (params: JsonObject) => {
        this.started += 1;
        const started = turn(`turn-${this.started}`, "inProgress", [
          { type: "userMessage", id: `u-${this.started}`, clientId: params.clientUserMessageId, content: params.input },
        ]);
        this.turns.push(started);
        return { turn: started };
      })
      .answer("turn/steer", () => ({}))
      .answer("turn/interrupt", () => {
        const last = this.turns.at(-1)!;
        last.status = "interrupted";
        return {};
      });
  }

  /** The running turn ends, as the agent reports it (the turn, then the conversation's status). */
  finish(t: FakeTransport): void {
    const last = this.turns.at(-1)!;
    last.status = "completed";
    t.agent("codex", note("turn/completed", { threadId: OPEN, turn: structuredClone(last) }));
    t.agent("codex", note("thread/status/changed", { threadId: OPEN, status: { type: "idle" } }));
  }
}

let harness: FakePage;
let agent: Agent;
let queue: FakeQueue;

async function opened(running = false, connectedProviders = ["codex"]) {
  agent = new Agent(running);
  harness = fakePage({
    settings: { connectedProviders },
    setup: (t) => {
      agent.script(t);
      queue = new FakeQueue(t);
    },
  });
  await harness.page.start();
  await settle(60);
  await harness.page.selectThread(OPEN);
  await settle(60);
  expect(harness.page.state.activeThread?.id).toBe(OPEN);
  return { page: harness.page, t: harness.transport };
}

const startedIds = (t: FakeTransport) => t.requestsOf("turn/start").map((p) => p.clientUserMessageId);
const inputText = (params: JsonObject) => (params.input as { text?: string }[]).map((i) => i.text).join("");
const opsOf = (t: FakeTransport, ...types: string[]) => t.queueOperations.filter((op) => types.includes(op.type));

beforeEach(() => localStorage.clear());

afterEach(async () => {
  vi.useRealTimers();
  await harness?.page.teardown();
  setShell(undefined);
});

describe("sending to an idle conversation", () => {
  it("starts a turn at once whose client id is the prompt's, shown in a pending turn until the answer", async () => {
    const { page, t } = await opened();
    const gate = t.hold("turn/start");
    expect(await page.sendMessage("  hello  ")).toBe(true);
    const pending = page.state.activeThread!.turns.at(-1)!;
    expect(pending.id.startsWith("quellmar-pending-")).toBe(true);
    gate.resolve(undefined);
    await settle(40);
    const [params] = t.requestsOf("turn/start");
    expect(inputText(params)).toBe("hello");
    expect(params).toMatchObject({ threadId: OPEN, effort: page.state.settings.effort });
    expect(page.state.activeThread!.turns.at(-1)!.id).toBe("turn-1");
    expect(page.state.activeThread!.turns.filter((x) => x.id.startsWith("quellmar-pending-"))).toEqual([]);
    expect(page.threads.liveTurnIds.has("turn-1")).toBe(true);
    expect(t.queueOperations.some((op) => op.type === "enqueue")).toBe(false);
  });

  // The answer to "turn/start" and the agent's messages reach the page apart:
  // the turn's messages, its end included, may all come before the answer.
  const user = (clientId: unknown) => ({ type: "userMessage", id: "u-1", clientId, content: [] });
  const answer = { type: "agentMessage", id: "a-1", text: "Hello" };
  const command = { type: "commandExecution", id: "c-1", command: "make", status: "inProgress" };
  const delta = note("item/agentMessage/delta", { threadId: OPEN, turnId: "turn-1", itemId: "a-1", delta: "Hello" });
  it.each([
    ["answered and completed", "completed", [answer], [delta], [answer.type]],
    ["ended without its items", "completed", [], [delta], [answer.type]],
    [
      "failed with a tool call running",
      "failed",
      [command],
      [note("item/started", { threadId: OPEN, turnId: "turn-1", item: command })],
      ["commandExecution:failed"],
    ],
  ])(
    "a turn %s before the answer to its start stays ended, with its prompt, and the conversation idle",
    async (_, status, endItems, before, shown) => {
      const { page, t } = await opened();
      const gate = t.hold("turn/start");
      expect(await page.sendMessage("hello")).toBe(true);
      await settle(20);
      const clientId = t.requestsOf("turn/start")[0].clientUserMessageId;
      const ended = {
        ...turn("turn-1", status, endItems.length > 0 ? [user(clientId), ...endItems] : []),
        ...(status === "failed" ? { error: { message: "the agent exited" } } : {}),
      };
      agent.turns.push(ended);
      t.answer("turn/start", () => ({ turn: turn("turn-1", "inProgress", [user(clientId)]) }));
      for (const message of before) t.agent("codex", message);
      t.agent("codex", note("turn/completed", { threadId: OPEN, turn: structuredClone(ended) }));
      await settle(20);
      gate.resolve(undefined);
      await settle(60);

      const open = page.state.activeThread!;
      const last = open.turns.at(-1)!;
      expect(last).toMatchObject({ id: "turn-1", status });
      expect(last.items[0]).toMatchObject({ type: "userMessage", clientId });
      const rest = last.items.slice(1).filter((i) => i.type !== "turnError");
      expect(rest.map((i) => (i.status ? `${i.type}:${i.status}` : i.type))).toEqual(shown);
      expect(open.turns.filter((x) => x.id.startsWith("quellmar-pending-"))).toEqual([]);
      expect(open.status?.type).toBe("idle");
      expect(page.threads.liveTurnIds.has("turn-1")).toBe(false);
    },
  );

  it("a failed turn start removes the pending turn and its message and shows the failure", async () => {
    const { page, t } = await opened();
    t.fail("turn/start", "model unavailable");
    const before = page.state.activeThread!.turns.length;
    expect(await page.sendMessage("doomed")).toBe(true);
    await settle(60);
    expect(page.state.activeThread!.turns).toHaveLength(before);
    expect(JSON.stringify(page.state.activeThread)).not.toContain("doomed");
    expect(page.state.error).toBe("model unavailable");
  });

  // What was typed is handed back when nothing else keeps it: not when the
  // queue takes it (another turn started meanwhile).
  it.each([
    ["refused on the idle conversation: shown and handed back", "refused", "model unavailable", 1],
    ["refused while another turn started: queued instead", "running", "", 0],
    ["lost with the agents' connection, replaced meanwhile: handed back", "reconnected", "", 1],
  ])("a prompt whose turn cannot start is %s", async (_, how, error, handedBack) => {
    const { page, t } = await opened();
    const gate = t.hold("turn/start");
    t.answer("turn/start", () => {
      if (how === "running") agent.turns.push(turn("other", "inProgress"));
      throw new Error("model unavailable");
    });
    let given = 0;
    expect(await page.sendMessage("doomed", [], { onNotStarted: () => given++ })).toBe(true);
    await settle(40);
    if (how === "reconnected") {
      await page.reconnectRuntime({ codexBinary: "/opt/codex" });
      await settle(40);
      expect(harness.transports.length).toBe(2);
    }
    gate.resolve(undefined);
    await settle(60);
    expect(given).toBe(handedBack);
    expect(page.state.error).toBe(error);
    expect(opsOf(t, "enqueue")).toHaveLength(how === "running" ? 1 : 0);
  });

  it("blank text without attachments or skill sends nothing", async () => {
    const { page, t } = await opened();
    expect(await page.sendMessage("   ")).toBe(false);
    expect(t.requestsOf("turn/start")).toEqual([]);
  });

  it("an idle conversation that still has queued prompts queues the new one behind them", async () => {
    const { page, t } = await opened();
    queue.heldElsewhere.add(OPEN);
    queue.messages.push({ id: "older", threadId: OPEN, text: "older", provider: "codex" });
    queue.publish();
    await settle(40);
    expect(await page.sendMessage("newer")).toBe(true);
    await settle(40);
    expect(queue.textsOf(OPEN)).toEqual(["older", "newer"]);
    expect(t.requestsOf("turn/start")).toEqual([]);
  });
});

describe("a turn start refused after the running conversation was read again", () => {
  // The start's answer comes seconds late (a slow agent that lost the
  // conversation, and cannot be read either); meanwhile the once-a-second
  // read of the running conversation has taken the pending turn into what the
  // page keeps of it. Reopened (resumed), the conversation shows no turn
  // running, a Stop has nothing left to wait for, and the queue runs.
  it.each([
    ["refused", false],
    ["refused after a Stop was pressed for it", true],
  ])("%s: reopened, nothing runs and the queue runs", async (_, stop) => {
    vi.useFakeTimers({ now: 1_000_000 });
    const { page, t } = await opened();
    const gate = t.hold("turn/start");
    let given = 0;
    expect(await page.sendMessage("late", [], { onNotStarted: () => given++ })).toBe(true);
    await settle(40);
    if (stop) await page.interrupt();
    const reads = t.requestsOf("thread/read").length;
    await vi.advanceTimersByTimeAsync(1_000);
    expect(t.requestsOf("thread/read").length).toBeGreaterThan(reads);

    t.fail("thread/read", "thread not found: t1").fail("thread/turns/list", "thread not found: t1");
    gate.reject(new Error("thread not found: t1"));
    await vi.advanceTimersByTimeAsync(0);
    await settle(60);
    expect(page.state.error).toBe("thread not found: t1");
    expect(given).toBe(stop ? 0 : 1);

    agent.script(t);
    await page.selectThread(OPEN);
    await settle(60);
    const open = page.state.activeThread!;
    expect(open.turns.map((x) => x.id)).toEqual(["turn-0"]);
    expect(isRunning(open)).toBe(false);
    expect(page.state.stoppingTurns).toEqual({});

    queue.messages.push({ id: "m1", threadId: OPEN, text: "queued", provider: "codex" });
    queue.publish();
    await vi.advanceTimersByTimeAsync(0);
    await settle(80);
    expect(t.requestsOf("turn/start").map(inputText)).toEqual(["late", "queued"]);
    expect(queue.textsOf(OPEN)).toEqual([]);
  });
});

describe("a Stop pressed before the agent names the turn", () => {
  const badge = (page: FakePage["page"]) => {
    const open = page.state.threads.find((x) => x.id === OPEN)!;
    const shown = page.state.activeThread?.id === OPEN ? page.state.activeThread : open;
    const inputs = { queued: false, approval: false, inputRequest: false, unread: false };
    return taskStatusBadge(shown, { ...inputs, stoppingTurnId: page.state.stoppingTurns[OPEN] })?.label;
  };
  /** The turns the agent runs: Codex answers a start before it runs the turn. */
  let runs: Set<string>;

  /**
   * A prompt sent with its start held, and Stop pressed. Like Codex, the
   * agent refuses to stop a turn it does not run (yet), in its own words.
   */
  async function stoppedEarly(kind: "codex" | "cursor" = "codex", answersEarlyStop = false) {
    const { page, t } = await opened(false, ["codex", "cursor"]);
    if (kind !== "codex") {
      const threads = page.state.threads.map((x) => (x.id === OPEN ? { ...x, provider: kind } : x));
      page.threads.set({ threads, activeThread: { ...page.state.activeThread!, provider: kind } });
    }
    runs = new Set();
    // The turn ends once the test says so (`end`).
    t.answer("turn/interrupt", (params: JsonObject) => {
      const last = agent.turns.at(-1)!;
      if (!runs.has(String(last.id))) throw new Error("no active turn to interrupt");
      if (last.id !== params.turnId)
        throw new Error(`expected active turn id ${String(params.turnId)} but found ${String(last.id)}`);
      return {};
    });
    // The agents' hub takes requests in the order the page sent them: an ACP
    // Stop naming no turn is answered once it withdrew or stopped its prompt.
    if (answersEarlyStop) t.answer("turn/interrupt", () => ({}));
    const gate = t.hold("turn/start");
    expect(await page.sendMessage("stop me")).toBe(true);
    await settle(20);
    await page.interrupt();
    await settle(20);
    return { page, t, gate };
  }

  /** The agent runs the turn and says so. */
  const start = (t: FakeTransport, id = "turn-1") => {
    runs.add(id);
    t.agent("codex", note("turn/started", { threadId: OPEN, turn: turn(id, "inProgress") }));
  };

  const end = (t: FakeTransport) => {
    const last = agent.turns.at(-1)!;
    last.status = "interrupted";
    t.agent("codex", note("turn/completed", { threadId: OPEN, turn: structuredClone(last) }));
  };

  const stopsSent = (t: FakeTransport) =>
    t.requestsOf("turn/interrupt").map((p) => `${String(p.threadId)} ${String(p.turnId)}`);

  it.each([
    // An ACP agent runs the turn by the time it answers, and reports no start.
    { kind: "cursor" as const, startsLater: false },
    // Codex answers first, and refuses a stop until the turn runs.
    { kind: "codex" as const, startsLater: true },
  ])(
    "is held, shown as stopping, and sent with the id of the answer to the start ($kind)",
    async ({ kind, startsLater }) => {
      const { page, t, gate } = await stoppedEarly(kind);
      // An ACP agent's Stop also goes at once, naming no turn, for a prompt
      // that has not left yet (refused here, silently).
      const early = kind === "codex" ? [] : [`${OPEN} undefined`];
      expect(stopsSent(t)).toEqual(early);
      expect(badge(page)).toBe("停止中");
      // Pressed again meanwhile: still one Stop.
      await page.interrupt();
      if (!startsLater) runs.add("turn-1");
      gate.resolve(undefined);
      await settle(60);
      expect(stopsSent(t)).toEqual([...early, `${OPEN} turn-1`]);
      expect(t.kindsOf("turn/interrupt")).toEqual([...early, `${OPEN} turn-1`].map(() => kind));
      expect(badge(page)).toBe("停止中");
      expect(page.state.error).toBeFalsy();
      if (startsLater) {
        start(t);
        await settle(40);
        expect(stopsSent(t)).toEqual([`${OPEN} turn-1`, `${OPEN} turn-1`]);
        expect(badge(page)).toBe("停止中");
      }
      end(t);
      await settle(40);
      expect(page.state.activeThread!.turns.at(-1)).toMatchObject({ id: "turn-1", status: "interrupted" });
      expect(badge(page)).toBe("已中断");
      expect(page.state.stoppingTurns).toEqual({});
      expect(page.state.error).toBeFalsy();
    },
  );

  it("of an ACP agent withdrew the prompt before it left: the turn ends interrupted, stopped no second time", async () => {
    const { page, t, gate } = await stoppedEarly("cursor");
    await page.interrupt();
    expect(stopsSent(t)).toEqual([`${OPEN} undefined`]);
    // The agent's side withdrew the prompt where it waited: the start's answer
    // is the turn ended interrupted.
    const clientId = t.requestsOf("turn/start")[0].clientUserMessageId;
    const withdrawn = turn("turn-1", "interrupted", [{ type: "userMessage", id: "u-1", clientId, content: [] }]);
    agent.turns.push(withdrawn);
    t.answer("turn/start", () => ({ turn: structuredClone(withdrawn) }));
    gate.resolve(undefined);
    await settle(60);
    expect(stopsSent(t)).toEqual([`${OPEN} undefined`]);
    expect(page.state.activeThread!.turns.at(-1)).toMatchObject({ id: "turn-1", status: "interrupted" });
    expect(badge(page)).toBe("已中断");
    expect(page.state.stoppingTurns).toEqual({});
    expect(page.state.error).toBeFalsy();
  });

  it.each([
    { prompt: "written before the Stop: the agent ends the turn", heldBack: false },
    { prompt: "held back after a load: the read after the Stop shows it ended", heldBack: true },
  ])(
    "of an ACP agent, answered, is the one Stop: not sent again once the turn is named ($prompt)",
    async ({ heldBack }) => {
      const { page, t, gate } = await stoppedEarly("cursor", true);
      expect(stopsSent(t)).toEqual([`${OPEN} undefined`]);
      const clientId = t.requestsOf("turn/start")[0].clientUserMessageId;
      const started = turn("turn-1", "inProgress", [{ type: "userMessage", id: "u-1", clientId, content: [] }]);
      agent.turns.push(heldBack ? { ...structuredClone(started), status: "interrupted" } : started);
      t.answer("turn/start", () => ({ turn: structuredClone(started) }));
      gate.resolve(undefined);
      await settle(60);
      expect(stopsSent(t)).toEqual([`${OPEN} undefined`]);
      if (!heldBack) {
        expect(badge(page)).toBe("停止中");
        end(t);
        await settle(40);
      }
      expect(stopsSent(t)).toEqual([`${OPEN} undefined`]);
      expect(page.state.activeThread!.turns.at(-1)).toMatchObject({ id: "turn-1", status: "interrupted" });
      expect(badge(page)).toBe("已中断");
      expect(page.state.stoppingTurns).toEqual({});
      expect(page.state.error).toBeFalsy();
    },
  );

  it("goes as soon as the turn's start names it, before the answer, and only once", async () => {
    const { page, t, gate } = await stoppedEarly();
    const clientId = t.requestsOf("turn/start")[0].clientUserMessageId;
    const started = turn("turn-1", "inProgress", [{ type: "userMessage", id: "u-1", clientId, content: [] }]);
    agent.turns.push(started);
    start(t);
    await settle(40);
    expect(stopsSent(t)).toEqual([`${OPEN} turn-1`]);
    expect(badge(page)).toBe("停止中");
    t.answer("turn/start", () => ({ turn: structuredClone(started) }));
    gate.resolve(undefined);
    await settle(60);
    expect(stopsSent(t)).toEqual([`${OPEN} turn-1`]);
    expect(page.state.error).toBeFalsy();
  });

  it("pressed once the answer named the turn but before it runs, goes again when it starts", async () => {
    const { page, t, gate } = await stoppedEarly();
    t.requests.length = 0;
    gate.resolve(undefined);
    await settle(60);
    // The held Stop was refused: pressed again, it is refused again, silently.
    await page.interrupt();
    await settle(40);
    expect(stopsSent(t)).toEqual([`${OPEN} turn-1`, `${OPEN} turn-1`]);
    expect(page.state.error).toBeFalsy();
    start(t);
    await settle(40);
    expect(stopsSent(t)).toHaveLength(3);
    expect(badge(page)).toBe("停止中");
    // Refused once the turn runs, a Stop says why.
    runs.clear();
    await page.interrupt();
    await settle(40);
    expect(page.state.error).toBe("no active turn to interrupt");
    expect(badge(page)).toBe("思考中");
  });

  it("is dropped with a turn that ended before it was named, and with a start that failed", async () => {
    const ended = await stoppedEarly();
    const clientId = ended.t.requestsOf("turn/start")[0].clientUserMessageId;
    const done = turn("turn-1", "completed", [{ type: "userMessage", id: "u-1", clientId, content: [] }]);
    agent.turns.push(done);
    ended.t.answer("turn/start", () => ({ turn: turn("turn-1", "inProgress", [done.items![0]]) }));
    ended.t.agent("codex", note("turn/completed", { threadId: OPEN, turn: structuredClone(done) }));
    await settle(20);
    ended.gate.resolve(undefined);
    await settle(60);
    expect(ended.t.requestsOf("turn/interrupt")).toEqual([]);
    expect(ended.page.state.stoppingTurns).toEqual({});
    expect(ended.page.state.activeThread!.turns.at(-1)).toMatchObject({ id: "turn-1", status: "completed" });
    expect(ended.page.state.error).toBeFalsy();
    await ended.page.teardown();

    const failed = await stoppedEarly();
    failed.gate.reject(new Error("model unavailable"));
    await settle(60);
    expect(failed.t.requestsOf("turn/interrupt")).toEqual([]);
    expect(failed.page.state.stoppingTurns).toEqual({});
    expect(failed.page.state.error).toBe("model unavailable");
  });

  it("still goes to its conversation when another one was opened meanwhile", async () => {
    const { page, t, gate } = await stoppedEarly();
    page.createThread("/elsewhere");
    expect(page.state.activeThread?.id).not.toBe(OPEN);
    gate.resolve(undefined);
    await settle(60);
    start(t);
    await settle(40);
    expect(stopsSent(t)).toEqual([`${OPEN} turn-1`, `${OPEN} turn-1`]);
    expect(badge(page)).toBe("停止中");
    expect(page.state.error).toBeFalsy();
  });
});

describe("the queue's dispatch", () => {
  it("two prompts sent while a turn runs are queued, then started in order, each after the previous turn ends", async () => {
    const { page, t } = await opened(true);
    expect(await page.sendMessage("first")).toBe(true);
    expect(await page.sendMessage("second")).toBe(true);
    await settle(40);
    expect(queue.textsOf(OPEN)).toEqual(["first", "second"]);
    expect(t.requestsOf("turn/start")).toEqual([]);
    const ids = queue.messages.map((m) => m.id);

    agent.finish(t);
    await settle(80);
    expect(startedIds(t)).toEqual([ids[0]]);
    expect(opsOf(t, "claim", "completeClaim")).toEqual([
      { type: "claim", threadId: OPEN },
      { type: "completeClaim", threadId: OPEN, messageId: ids[0] },
    ]);
    expect(queue.textsOf(OPEN)).toEqual(["second"]);

    agent.finish(t);
    await settle(80);
    expect(startedIds(t)).toEqual(ids);
    expect(queue.textsOf(OPEN)).toEqual([]);
    expect(page.state.queuedMessages).toEqual([]);
  });

  it("moves on when the agent reports only the turn's end and the read shows the conversation idle", async () => {
    const { t } = await opened(true);
    expect(await harness.page.sendMessage("next")).toBe(true);
    await settle(40);
    expect(t.requestsOf("turn/start")).toEqual([]);
    const last = agent.turns.at(-1)!;
    last.status = "completed";
    t.agent("codex", note("turn/completed", { threadId: OPEN, turn: structuredClone(last) }));
    await settle(80);
    expect(t.requestsOf("turn/start").map(inputText)).toEqual(["next"]);
    expect(queue.textsOf(OPEN)).toEqual([]);
  });

  it("an empty claim retries after 31 s, once however many snapshots arrive", async () => {
    const { page, t } = await opened();
    vi.useFakeTimers();
    queue.heldElsewhere.add(OPEN);
    queue.messages.push({ id: "m1", threadId: OPEN, text: "waiting", provider: "codex" });
    queue.publish();
    await vi.advanceTimersByTimeAsync(0);
    queue.publish();
    queue.publish();
    await vi.advanceTimersByTimeAsync(0);
    const claims = () => opsOf(t, "claim").length;
    const afterSnapshots = claims();
    expect(afterSnapshots).toBeGreaterThanOrEqual(1);
    expect(page.queue.claimRetryTimers.size).toBe(1);

    queue.heldElsewhere.delete(OPEN);
    await vi.advanceTimersByTimeAsync(CLAIM_RETRY_MS - 1);
    expect(claims()).toBe(afterSnapshots);
    await vi.advanceTimersByTimeAsync(1);
    expect(claims()).toBe(afterSnapshots + 1);
    expect(startedIds(t)).toEqual(["m1"]);
    expect(page.queue.claimRetryTimers.size).toBe(0);
  });

  it.each([
    { running: true, completion: "completeClaim", error: "" },
    { running: false, completion: "restoreClaim", error: "start refused" },
  ])(
    "a failed turn start on a thread that turns out running=$running sends $completion",
    async ({ running, completion, error }) => {
      const { page, t } = await opened();
      t.answer("turn/start", () => {
        if (running) agent.turns.push(turn("elsewhere", "inProgress"));
        throw new Error("start refused");
      });
      queue.messages.push({ id: "m1", threadId: OPEN, text: "x", provider: "codex" });
      queue.publish();
      await settle(80);
      expect(opsOf(t, "completeClaim", "restoreClaim")).toEqual([
        { type: completion, threadId: OPEN, messageId: "m1" },
      ]);
      expect(page.state.error).toBe(error);
      expect(page.queue.sendingThreadIds.size).toBe(0);
    },
  );
});

describe("sending now", () => {
  it("steers a running Codex turn with the expected turn id and shows the prompt in it", async () => {
    const { page, t } = await opened(true);
    expect(await page.sendMessage("steer me", [], { delivery: "now" })).toBe(true);
    expect(t.requestsOf("turn/steer")).toEqual([
      { threadId: OPEN, input: [{ type: "text", text: "steer me" }], expectedTurnId: "live" },
    ]);
    expect(JSON.stringify(page.state.activeThread!.turns.find((x) => x.id === "live"))).toContain("steer me");
    expect(t.requestsOf("turn/start")).toEqual([]);
  });

  it("interrupts the running turn of an agent without steering and starts a new one, both on its kind", async () => {
    const { page, t } = await opened(true);
    page.threads.set({ activeThread: { ...page.state.activeThread!, provider: "cursor" } });
    page.connection.set({ connectedKinds: ["codex", "cursor"] });
    expect(await page.sendMessage("instead", [], { delivery: "now" })).toBe(true);
    expect(t.requestsOf("turn/interrupt")).toEqual([{ threadId: OPEN, turnId: "live" }]);
    expect(t.requestsOf("turn/steer")).toEqual([]);
    expect(t.requestsOf("turn/start").map(inputText)).toEqual(["instead"]);
    expect([...t.kindsOf("turn/interrupt"), ...t.kindsOf("turn/start")]).toEqual(["cursor", "cursor"]);
  });

  it.each([
    {
      what: "a plan-mode prompt while a turn runs",
      busy: false,
      options: { collaborationMode: "plan" as const },
      text: PLAN_WAITS_TEXT,
    },
    {
      what: "a second send while one of the conversation is on its way",
      busy: true,
      options: {},
      text: QUEUE_BUSY_TEXT,
    },
  ])("refuses $what", async ({ busy, options, text }) => {
    const { page, t } = await opened(true);
    if (busy) page.queue.sendingThreadIds.add(OPEN);
    expect(await page.sendMessage("x", [], { ...options, delivery: "now" })).toBe(false);
    expect(page.state.error).toBe(text);
    expect(t.requestsOf("turn/steer")).toEqual([]);
  });

  it("a queued prompt sent now claims it, steers the running turn and completes the claim", async () => {
    const { page, t } = await opened(true);
    await page.sendMessage("queued one");
    await settle(20);
    const id = queue.messages[0].id;
    expect(await page.sendQueuedMessageNow(id)).toBe(true);
    expect(opsOf(t, "claimMessage", "completeClaim")).toEqual([
      { type: "claimMessage", threadId: OPEN, messageId: id },
      { type: "completeClaim", threadId: OPEN, messageId: id },
    ]);
    expect(t.requestsOf("turn/steer")[0]).toMatchObject({ expectedTurnId: "live" });
    expect(queue.messages).toEqual([]);
  });

  it("a queued prompt claimed elsewhere is refused with its text and the claim is left alone", async () => {
    const { page, t } = await opened(true);
    await page.sendMessage("queued one");
    await settle(20);
    queue.heldElsewhere.add(OPEN);
    expect(await page.sendQueuedMessageNow(queue.messages[0].id)).toBe(false);
    expect(page.state.error).toBe("队列任务已被另一端处理，请刷新后重试");
    expect(opsOf(t, "restoreClaim", "completeClaim")).toEqual([]);
  });
});

describe("the queued-prompt operations", () => {
  it("edits, reorders and removes through the native queue; a blank edit is refused", async () => {
    const { page } = await opened(true);
    await page.sendMessage("a");
    await page.sendMessage("b");
    await settle(20);
    const [a, b] = queue.messages.map((m) => m.id);
    expect(await page.updateQueuedMessage(a, "  a2 ")).toBe(true);
    expect(await page.reorderQueuedMessages(OPEN, [b, a])).toBe(true);
    expect(page.state.queuedMessages.map((m) => m.text)).toEqual(["b", "a2"]);
    expect(await page.updateQueuedMessage(a, "   ")).toBe(false);
    expect(page.state.error).toBe(EMPTY_QUEUED_TEXT);
    expect(await page.reorderQueuedMessages(OPEN, [a])).toBe(false);
    expect(page.state.error).toBe("队列已变化，请重新排序");
    expect(await page.removeQueuedMessage(b)).toBe(true);
    expect(page.state.queuedMessages.map((m) => m.text)).toEqual(["a2"]);
  });
});

describe("attachments", () => {
  const file = (name: string, size: number, mimeType = "text/plain") => ({ name, size, mimeType });
  const MiB5 = 5 * 1024 * 1024;

  it.each([
    { what: "six files", files: Array.from({ length: 6 }, (_, i) => file(`f${i}`, 1)) },
    { what: "one file of 5 MiB plus one byte", files: [file("big", MiB5 + 1)] },
    { what: "two files over 5 MiB together", files: [file("a", MiB5 - 10), file("b", 11)] },
  ])("refuses $what before anything is sent", async ({ files }) => {
    const { page, t } = await opened();
    await expect(prepareAttachments(page.connection.client!, files)).rejects.toThrow(ATTACHMENT_LIMIT_TEXT);
    expect(await page.sendMessage("with files", files)).toBe(false);
    expect(page.state.error).toBe(ATTACHMENT_LIMIT_TEXT);
    expect(t.requestsOf("turn/start")).toEqual([]);
  });

  it("a picked image becomes a data URL; a picked document is staged and listed in the text", async () => {
    const { page, t } = await opened();
    const image = new Blob(["png"], { type: "image/png" });
    const doc = new Blob(["notes"], { type: "text/plain" });
    await page.sendMessage("look", [
      { name: "shot.png", mimeType: "image/png", size: image.size, file: image },
      { name: "notes.txt", mimeType: "text/plain", size: doc.size, file: doc },
    ]);
    await settle(40);
    const [params] = t.requestsOf("turn/start");
    expect(params.input).toEqual([
      {
        type: "text",
        text: "look\n\n<attachment-context>\n附件文件：\n- notes.txt: /staged/notes.txt\n</attachment-context>",
      },
      { type: "image", url: expect.stringMatching(/^data:image\/png;base64,/) },
    ]);
  });
});
