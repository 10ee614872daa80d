// Forking the open conversation: the fork dialog's draft, opened from an
// answer's button, the selection bar, the composer or the activity pane,
// and the fork itself. The answers' buttons keep their callbacks while the
// conversation streams, so that the footers are not drawn again: they read
// the latest conversation when clicked.

import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";

import { defaultForkDraft, type ForkDraft } from "../../lib/fork-choices";
import type { AgentKind } from "../../lib/kinds";
import type { ThreadState } from "../../lib/thread-model";
import type { PageState } from "../../state/page-state";

/** The activity pane's request for the fork dialog; a new id is a new request. */
export interface ForkRequest {
  id: number;
  sourceItemId: string;
  lastTurnId: string | null;
}

interface ForkDialogState {
  threadId: string;
  lastTurnId: string | null;
  draft: ForkDraft;
}

export interface ForkOptions {
  page: PageState;
  thread: ThreadState | null;
  kind: AgentKind;
  canFork: boolean;
  request: ForkRequest | null | undefined;
  /** A fork opened or made ends an edit of an earlier user message. */
  endUserEdit: () => void;
}

export function useForkDialog({ page, thread, kind, canFork, request, endUserEdit }: ForkOptions) {
  const [dialog, setDialog] = useState<ForkDialogState | null>(null);
  const [forking, setForking] = useState(false);
  // Counts the forks made, each of which focuses the composer.
  const [forkedCount, setForkedCount] = useState(0);
  const latest = useRef({ thread, kind, canFork, endUserEdit });
  useLayoutEffect(() => {
    latest.current = { thread, kind, canFork, endUserEdit };
  });

  const fork = useCallback(
    (lastTurnId: string | null) => {
      const { thread, kind, canFork, endUserEdit } = latest.current;
      if (!thread || !canFork) return;
      endUserEdit();
      setDialog((open) =>
        open && open.threadId === thread.id && open.lastTurnId === lastTurnId
          ? open
          : {
              threadId: thread.id,
              lastTurnId,
              draft: defaultForkDraft(thread, kind, page.state.settings, page.modelsFor(kind)),
            },
      );
    },
    [page],
  );

  // Each fork request of the activity pane is taken once.
  const taken = useRef(request?.id ?? 0);
  useEffect(() => {
    if (!request || request.id === taken.current) return;
    taken.current = request.id;
    fork(request.lastTurnId);
  }, [request, fork]);

  const submit = async (lastTurnId: string | null, draft: ForkDraft) => {
    setDialog(null);
    setForking(true);
    try {
      const forked = await page.forkThread(lastTurnId, {
        provider: draft.provider,
        ...(draft.modelProvider ? { modelProvider: draft.modelProvider } : {}),
        ...(draft.model ? { model: draft.model } : {}),
      });
      if (forked) {
        latest.current.endUserEdit();
        setForkedCount((n) => n + 1);
      }
    } finally {
      setForking(false);
    }
  };

  // The dialog belongs to the conversation it was opened for.
  const shown = dialog && dialog.threadId === thread?.id ? dialog : null;
  return {
    fork,
    forking,
    forkedCount,
    shown,
    change: (draft: ForkDraft) => {
      if (shown) setDialog({ ...shown, draft });
    },
    submit: (draft: ForkDraft) => {
      if (shown) void submit(shown.lastTurnId, draft);
    },
    close: () => setDialog(null),
  };
}
