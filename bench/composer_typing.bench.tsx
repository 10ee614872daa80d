// @vitest-environment jsdom
// Typing in the composer under a long open conversation: one keystroke must
// cost the input form only, never a new pass over the conversation's rows.
// Measures the React work of one keystroke (change event to committed DOM)
// with a 1,000-turn conversation on screen, and reports how much of it the
// conversation pane's own rows took.
//
//   bench/composer_typing.sh

import { act, fireEvent, render } from "@testing-library/react";
import { Profiler, type ProfilerOnRenderCallback } from "react";
import { afterAll, bench, describe } from "vitest";

import { normaliseThread } from "../ui/lib/thread-model";
import { PageState } from "../ui/state/page-state";
import { toasts } from "../ui/state/toasts";
import { ConversationPane } from "../ui/views/conversation/ConversationPane";
import { loadMarkdownReader } from "../ui/views/conversation/Markdown";
import { PageContext } from "../ui/views/page-context";

globalThis.ResizeObserver ??= class {
  observe() {}
  unobserve() {}
  disconnect() {}
} as unknown as typeof ResizeObserver;
(
  globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }
).IS_REACT_ACT_ENVIRONMENT = true;

// The page loads the reader after its first screen; here it is there from the start.
await loadMarkdownReader();

const TURNS = 1_000;
const thread = normaliseThread({
  id: "long",
  cwd: "/work",
  status: { type: "idle" },
  turns: Array.from({ length: TURNS }, (_, t) => ({
    id: `turn-${t}`,
    status: "completed",
    error: null,
    items: [
      {
        type: "userMessage",
        id: `u-${t}`,
        content: [{ type: "text", text: `第 ${t} 个问题` }],
      },
      {
        type: "agentMessage",
        id: `a-${t}`,
        text: `**回答 ${t}**：见 \`src/file_${t}.ts\`，共 ${t} 行。`,
      },
    ],
  })),
});

const page = new PageState({ hasBridge: () => false });
page.connection.set({ connection: "connected" });
page.threads.set({ activeThread: thread });
let rowsWork = 0;
let keystrokes = 0;
const onRender: ProfilerOnRenderCallback = (_id, phase, actual) => {
  if (phase !== "mount") rowsWork += actual;
};
const view = render(
  <PageContext.Provider value={{ page, toasts }}>
    <Profiler id="rows" onRender={onRender}>
      <ConversationPane
        thread={thread}
        loading={false}
        isMobile={false}
        focusRequest={0}
        mobileTasksOpen={false}
        mobileActivityOpen={false}
        taskNoticeCount={0}
        activityNoticeCount={0}
        running={false}
        onToggleMobileTasks={() => undefined}
        onToggleMobileActivity={() => undefined}
        onRequestNewThread={() => undefined}
      />
    </Profiler>
  </PageContext.Provider>,
);
const area = view.container.querySelector(
  ".composer textarea",
) as HTMLTextAreaElement;
const rows = view.container.querySelectorAll(
  ".message-list [data-thread-item-id]",
).length;

afterAll(() => {
  console.log(
    `${rows} rows on screen; ${keystrokes} keystrokes; React work per keystroke ${(rowsWork / keystrokes).toFixed(3)} ms`,
  );
});

describe(`typing under a ${TURNS}-turn conversation`, () => {
  bench("one keystroke (change event to committed DOM)", () => {
    keystrokes += 1;
    act(() => {
      fireEvent.change(area, {
        target: { value: area.value.length > 200 ? "a" : `${area.value}a` },
      });
    });
  });
});
