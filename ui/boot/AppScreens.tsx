// What the application root shows once the platform is known: the pairing
// screen of a phone without a desktop, or the application shell with its
// companions, toasts and dialogs. A chunk of its own, so the root mounts and
// starts the page state before the views are read.

import { useEffect, useState } from "react";

import avatarUrl from "../assets/quellmar-yellow-duck-avatar.png";
import type { ThreadState } from "../lib/thread-model";
import type { PageState } from "../state/page-state";
import { loadLaterViews } from "../views/common/later";
import { CompanionGroup, PageCompanions } from "../views/companions/PageCompanions";
import { loadMarkdownReader } from "../views/conversation/Markdown";
import { LaterDialogs } from "../views/dialogs/LaterDialogs";
import { StandingDialogs } from "../views/dialogs/StandingDialogs";
import { PageContext, toasts } from "../views/page-context";
import { PairingScreen } from "../views/pairing/PairingScreen";
import { AppShell } from "../views/shell/AppShell";
import { ToastViewport } from "../views/shell/ToastViewport";
import { usePage } from "../views/use-page";

/** The share-document renderer is a script of its own, loaded on first use only. */
export async function loadShareRenderer() {
  const { renderShareDocument, readShareAnswers } = await import("../share/share-document");
  return Object.assign((thread: ThreadState) => renderShareDocument(thread), { readAhead: readShareAnswers });
}

/**
 * Runs `task` in a task after the next frame has been drawn (at once where
 * the page draws no frames); the returned function cancels it.
 */
function afterNextFrame(task: () => void): () => void {
  if (typeof requestAnimationFrame !== "function") {
    const timer = setTimeout(task, 0);
    return () => clearTimeout(timer);
  }
  let timer: ReturnType<typeof setTimeout> | undefined;
  const frame = requestAnimationFrame(() => {
    timer = setTimeout(task, 0);
  });
  return () => {
    cancelAnimationFrame(frame);
    clearTimeout(timer);
  };
}

export function AppScreens({ page }: { page: PageState }) {
  // What the first screen does not need loads once it is on screen: read
  // before the frame, the Markdown reader's and the later views' chunks
  // would hold back the screen's first drawing. A text drawn or a dialog
  // opened meanwhile loads its chunk at once.
  useEffect(
    () =>
      afterNextFrame(() => {
        loadMarkdownReader().catch((failure: unknown) => console.error("Markdown reader load error", failure));
        loadLaterViews().catch((failure: unknown) => console.error("Later views load error", failure));
      }),
    [],
  );
  const value = useState(() => ({ page, toasts }))[0];
  const pairing = usePage(
    page,
    (f) => f.platform?.isMobile === true && f.connection !== "connected" && !f.hasRestorableConnection,
  );
  const saved = usePage(page, (f) => f.savedConnections);
  const connecting = usePage(page, (f) => f.connection === "connecting");
  const error = usePage(page, (f) => f.error);
  // The phone without a desktop to return to pairs first.
  if (pairing) {
    return (
      <PairingScreen
        connections={saved}
        connecting={connecting}
        error={error}
        onScan={(code) => page.pairWithCode(code)}
        onConnectSaved={(connection) => page.connectSaved(connection)}
        onRename={(id, name) => page.renameSavedConnection(id, name)}
        onForget={(id) => page.forgetConnection(id)}
      />
    );
  }
  return (
    <PageContext.Provider value={value}>
      <PageCompanions page={page}>
        <AppShell />
        <CompanionGroup page={page} />
        <ToastViewport toasts={toasts} />
        <StandingDialogs page={page} />
        <LaterDialogs page={page} defaultAvatar={avatarUrl} />
      </PageCompanions>
    </PageContext.Provider>
  );
}
