// The page state's hot paths: streamed text into one answer, and folding a
// fresh read of a long conversation into the one on screen.
//
//   cd ui && npx vitest bench --run --root ../bench

import { bench, describe } from "vitest";

import {
  mergeFreshThread,
  mergeThreadErrors,
  normaliseThread,
  openSignature,
  preferCachedTurns,
  applyDelta,
  type ThreadState,
} from "../ui/lib/thread-model";
import { PageState } from "../ui/state/page-state";
import { FakeTransport } from "../ui/state/testing/fake-transport";
import { AgentClient } from "../ui/state/agent-client";

const DELTAS = 10_000;

function conversation(turns: number, lastRunning: boolean): ThreadState {
  return normaliseThread({
    id: "long",
    cwd: "/work",
    updatedAt: 1,
    status: { type: lastRunning ? "active" : "idle" },
    turns: Array.from({ length: turns }, (_, t) => ({
      id: `turn-${t}`,
      status: lastRunning && t === turns - 1 ? "inProgress" : "completed",
      error: null,
      items: [
        {
          type: "userMessage",
          id: `u-${t}`,
          clientId: `c-${t}`,
          content: [{ type: "text", text: `question ${t}` }],
        },
        {
          type: "reasoning",
          id: `r-${t}`,
          summary: ["thinking about it"],
          content: [],
        },
        {
          type: "commandExecution",
          id: `x-${t}`,
          command: "ls",
          status: "completed",
          aggregatedOutput: "a\nb\nc\n",
        },
        { type: "agentMessage", id: `a-${t}`, text: `answer ${t} `.repeat(40) },
      ],
    })),
  });
}

describe("10,000 streamed deltas into one answer (conversation of 200 turns)", () => {
  const base = conversation(200, true);
  const delta = (i: number) => ({
    threadId: "long",
    turnId: "turn-199",
    itemId: "streamed",
    kind: "agentMessage" as const,
    delta: `word${i % 10} `,
  });

  bench("applyDelta once per delta (no coalescing)", () => {
    let thread = base;
    for (let i = 0; i < DELTAS; i++) thread = applyDelta(thread, delta(i));
  });

  bench("through the page state, one frame per 100 deltas", () => {
    const frames: (() => void)[] = [];
    const page = new PageState({
      hasBridge: () => false,
      requestFrame: (callback) => frames.push(callback),
      cancelFrame: () => undefined,
      windowTarget: undefined,
      documentTarget: undefined,
    });
    page.connection.client = new AgentClient(new FakeTransport());
    page.threads.set({ activeThread: base });
    for (let i = 0; i < DELTAS; i++) {
      page.handleAgentMessage({
        kind: "codex",
        message: {
          method: "item/agentMessage/delta",
          params: {
            threadId: "long",
            turnId: "turn-199",
            itemId: "streamed",
            delta: `word${i % 10} `,
          },
        },
      });
      if (i % 100 === 99) frames.splice(0).forEach((run) => run());
    }
    frames.splice(0).forEach((run) => run());
  });
});

describe("a fresh read of a 2,000-turn conversation merged into the held one", () => {
  const held = conversation(2000, true);
  // The agent's answer: the same turns as new objects, the last answer a little behind the screen.
  const fresh = normaliseThread(JSON.parse(JSON.stringify(held)));
  fresh.turns[1999].items[3] = {
    ...fresh.turns[1999].items[3],
    text: "answer",
  };

  bench(
    "merge (fresh read, errors, cached turns) and compare signatures",
    () => {
      const merged = preferCachedTurns(
        held,
        mergeThreadErrors(held, mergeFreshThread(held, fresh)),
      );
      if (openSignature(merged) === "") throw new Error("unreachable");
    },
  );
});
