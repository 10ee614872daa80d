// The composer's properties for tests: an idle Codex conversation on the
// desktop whose callbacks do nothing, with the given send handler and changes.

import type { ComposerProps } from "../Composer";

export function composerProps(
  onSubmit: ComposerProps["onSubmit"],
  changes: Partial<ComposerProps> = {},
): ComposerProps {
  return {
    kind: "codex",
    hasThread: true,
    disabled: false,
    running: false,
    turnInProgress: false,
    lastTurnStatus: "completed",
    latestAnswer: "",
    skills: [],
    agentCommands: [],
    isMobile: false,
    sendNowShortcut: "Alt+Enter",
    focusRequest: 0,
    onSubmit,
    onInterrupt: () => undefined,
    onRunShortcut: () => undefined,
    onRequestNewThread: () => undefined,
    onFork: () => undefined,
    onCopy: () => undefined,
    ...changes,
  };
}
