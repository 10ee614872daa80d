// Recorded real traffic replayed through the page's message handling: the
// conversation the page builds from the notifications must be the one the
// agent itself reports when it is read afterwards.
//
// Fixtures: the Codex app server's own lines (recorded with
// tests/peers/record_codex_page_traffic.mjs against the fake model service),
// and our ACP translator's output for Cursor and Grok (the recordings that
// the native translator tests check line by line).

import fs from "node:fs";
import path from "node:path";
import { afterEach, beforeEach, describe, expect, it } from "vitest";

import { isObject, type JsonObject } from "../lib/json";
import type { AgentKind } from "../lib/kinds";
import {
  addPendingTurn,
  normaliseThread,
  replacePendingTurn,
  threadFromAnswer,
  type ThreadItem,
  type ThreadState,
} from "../lib/thread-model";
import type { QueuedMessage } from "../lib/turn-input";
import { setShell } from "../native/shell";
import { fakePage, settle, type FakePage } from "./testing/fake-page";
import { showThread, updateActiveThread } from "./threads";

interface Line {
  page_request?: { id: number; method: string; params: JsonObject };
  to_page?: JsonObject;
  page_answer?: { id: unknown; result: JsonObject };
}

function load(file: string): Line[] {
  return fs
    .readFileSync(file, "utf8")
    .split("\n")
    .filter((line) => line.trim() !== "" && !line.startsWith("#"))
    .map((line) => JSON.parse(line) as Line);
}

const CODEX = path.resolve(__dirname, "fixtures/codex_turn_with_approval.jsonl");
const ACP = (name: string) => path.resolve(__dirname, "../../tests/protocol/fixtures", name);

let harness: FakePage;

beforeEach(() => localStorage.clear());
afterEach(async () => {
  await harness?.page.teardown();
  setShell(undefined);
});

interface Replayed {
  /** The open conversation as the page built it, at the moment of each recorded read. */
  shown: ThreadState[];
  /** The agent's own reads of the conversation. */
  reads: ThreadState[];
  harness: FakePage;
  /** How many of the recorded answers the page gave itself. */
  answered: number;
}

/**
 * Plays a recording into a connected page. The page's own requests are not
 * sent anywhere: their recorded answers are folded in as the page's
 * operations fold them (a started conversation is shown, a started turn
 * replaces the prompt's pending turn). With `framesEvery` the animation frame
 * runs after that many messages; 0 runs it only when something needs it.
 */
async function replay(lines: Line[], kind: AgentKind, framesEvery: number): Promise<Replayed> {
  harness = fakePage({ settings: { provider: kind, connectedProviders: [kind] } });
  const { page } = harness;
  await page.start();
  const transport = harness.transport;
  const asked = new Map<unknown, { method: string; params: JsonObject }>();
  const shown: ThreadState[] = [];
  const reads: ThreadState[] = [];
  let played = 0;
  let answered = 0;

  for (const line of lines) {
    if (line.page_request) {
      const { id, method, params } = line.page_request;
      asked.set(id, { method, params });
      // The page's own prompts carry their queue id; others were sent by a test of the translator.
      if (method === "turn/start" && params.clientUserMessageId && page.getSnapshot().activeThread) {
        // The page shows the prompt at once, before the agent answers.
        const message = promptOf(params, kind);
        updateActiveThread(page, (thread) => addPendingTurn(thread, message));
      }
      continue;
    }
    if (line.page_answer) {
      if (await answerAsThePageDoes(harness, kind, line.page_answer)) answered += 1;
      continue;
    }
    // Lines between the translator and the agent are not the page's.
    if (!line.to_page) continue;
    const message = line.to_page;
    if (!("method" in message)) {
      const request = asked.get(message.id);
      if (!request || !isObject(message.result)) continue;
      const result = message.result;
      if (request.method === "thread/start" || request.method === "thread/resume") {
        showThread(page, { ...threadFromAnswer(result), provider: kind });
      } else if (
        request.method === "turn/start" &&
        request.params.clientUserMessageId &&
        page.getSnapshot().activeThread
      ) {
        const prompt = promptOf(request.params, kind);
        updateActiveThread(page, (thread) => replacePendingTurn(thread, prompt, result.turn));
      } else if (request.method === "thread/read" && isObject(result.thread)) {
        harness.frames.run();
        await settle();
        shown.push(page.getSnapshot().activeThread!);
        reads.push(normaliseThread(result.thread));
      }
      continue;
    }
    transport.agent(kind, message);
    played += 1;
    if (framesEvery > 0 && played % framesEvery === 0) harness.frames.run();
    await settle();
  }
  harness.frames.run();
  return { shown, reads, harness, answered };
}

function promptOf(params: JsonObject, kind: AgentKind): QueuedMessage {
  const input = Array.isArray(params.input) ? (params.input as JsonObject[]) : [];
  return {
    id: String(params.clientUserMessageId),
    provider: kind,
    threadId: String(params.threadId),
    text: input
      .filter((part) => part.type === "text")
      .map((part) => String(part.text))
      .join("\n"),
    createdAt: 0,
    attachments: [],
  };
}

/** Answers a recorded request through the page's own operations and checks what reached the agent. */
async function answerAsThePageDoes(
  h: FakePage,
  kind: AgentKind,
  answer: { id: unknown; result: JsonObject },
): Promise<boolean> {
  const state = h.page.getSnapshot();
  const before = h.transport.answers.length;
  const approval = state.approvals.find((a) => a.id === answer.id && a.provider === kind);
  const question = state.inputRequests.find((r) => r.id === answer.id && r.provider === kind);
  if (approval) {
    await h.page.decideApproval(approval, String(answer.result.decision));
  } else if (question) {
    const answers = Object.fromEntries(
      Object.entries(answer.result.answers as Record<string, { answers: string[] }>).map(([id, a]) => [id, a.answers]),
    );
    await h.page.answerInputRequest(question, answers);
  } else {
    // The translator's recordings also answer requests the page never held
    // (a session it never saw, a repeated answer); the page sends nothing then.
    return false;
  }
  expect(h.transport.answers.slice(before)).toEqual([{ id: answer.id, result: answer.result, kind }]);
  return true;
}

/** What the conversation shows: per turn its id, status and items (without the agent's timing fields). */
function shape(thread: ThreadState) {
  const volatile = new Set(["startedAtMs", "completedAtMs", "text_elements"]);
  const clean = (value: unknown): unknown =>
    JSON.parse(JSON.stringify(value, (key, v) => (volatile.has(key) ? undefined : v)));
  return thread.turns.map((turn) => ({
    id: turn.id,
    status: turn.status,
    items: turn.items.map((item: ThreadItem) => clean(item)),
  }));
}

describe("recorded Codex app-server traffic", () => {
  const lines = load(CODEX);

  it.each([1, 3, 0])("builds the conversation the agent reads back (frame after every %i messages)", async (every) => {
    const { shown, reads, harness: h, answered } = await replay(lines, "codex", every);
    expect(reads).toHaveLength(1);
    expect(answered).toBe(1);
    expect(shape(shown[0])).toEqual(shape(reads[0]));
    const turns = shown[0].turns;
    expect(turns.map((t) => t.status)).toEqual(["completed", "completed"]);
    expect(turns[0].items.find((i) => i.type === "agentMessage")?.text).toBe("Hello from the fake model");
    expect(turns[1].items.map((i) => i.type)).toEqual(["userMessage", "commandExecution", "agentMessage"]);
    // The approval was answered and then resolved by the agent.
    expect(h.page.getSnapshot().approvals).toEqual([]);
    // Prompts the agent confirmed were acknowledged in the queue.
    expect(h.transport.queueOperations).toContainEqual({ type: "acknowledge", messageIds: ["client-1"] });
  });
});

describe("recorded ACP translator traffic", () => {
  it.each([
    ["cursor_prompt_tool_permission.jsonl", "cursor"],
    ["grok_extensions.jsonl", "grok"],
  ] as const)("%s builds the conversation the translator reads back", async (file, kind) => {
    for (const every of [1, 0]) {
      const { shown, reads, answered } = await replay(load(ACP(file)), kind, every);
      expect(reads.length).toBeGreaterThan(0);
      expect(answered).toBe(1);
      shown.forEach((thread, i) => expect(shape(thread)).toEqual(shape(reads[i])));
      await harness.page.teardown();
    }
  });

  it("a plan approval, a question and slash commands from Cursor end in the page's state and answers", async () => {
    const { harness: h, answered } = await replay(load(ACP("cursor_plan_and_question.jsonl")), "cursor", 1);
    expect(answered).toBe(2);
    const state = h.page.getSnapshot();
    expect(state.approvals).toEqual([]);
    expect(state.inputRequests).toEqual([]);
    expect(state.activeThread?.availableCommands).toEqual([
      { name: "review", description: "Review changes", inputHint: "path" },
      { name: "x", description: "double slash", inputHint: null },
    ]);
    expect(state.activeThread?.name).toBe("Parser split");
  });
});
