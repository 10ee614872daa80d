// The conversation pane's display model for one streamed frame: about 30
// more characters of the answer that streams at the end of a conversation of
// 100, 1,000 and 5,000 realistic turns. "from the start" reads the whole
// conversation again; "following" is what the pane does, reading only the
// turn that grows while the turns before it stay the same records.
//
//   bench/page_state.sh conversation_display

import { bench, describe } from "vitest";

import {
  conversationDisplay,
  incrementalConversationDisplay,
} from "../ui/lib/conversation-display";
import {
  applyDelta,
  normaliseThread,
  type ThreadState,
} from "../ui/lib/thread-model";
import {
  LONG_CONVERSATION_SIZES,
  longConversation,
} from "../ui/state/fixtures/long-conversation";

const CHUNK = "继续写这一段回答，带上 `code` 和更多的字。";

for (const turns of LONG_CONVERSATION_SIZES) {
  const start = normaliseThread(
    longConversation(turns, { lastInProgress: true }),
  );
  const turnId = `turn-${turns - 1}`;
  const frame = (thread: ThreadState) =>
    applyDelta(thread, {
      threadId: start.id,
      turnId,
      itemId: `a-${turns - 1}`,
      kind: "agentMessage",
      delta: CHUNK,
    });

  describe(`one streamed frame at ${turns} turns`, () => {
    let thread = start;
    bench("from the start", () => {
      thread = frame(thread);
      conversationDisplay(thread);
    });
    const follow = incrementalConversationDisplay();
    let followed = start;
    follow(followed);
    bench("following", () => {
      followed = frame(followed);
      follow(followed);
    });
  });
}
