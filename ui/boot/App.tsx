// The application root: the launch screen until the platform is known, then
// the application shell and the toasts. The page state is made once and
// started when the root mounts; the moment of mounting is marked so start-up
// time can be measured from outside (see bench/startup.sh).

import { useEffect, useState } from "react";

import avatarUrl from "../assets/quellmar-yellow-duck-avatar.png";
import { LaunchScreen } from "./screens";
import type { ThreadState } from "../lib/thread-model";
import { inDesktopShell } from "../state/desktop";
import { followGatewayStatus } from "../state/gateway";
import { PageState } from "../state/page-state";
import { CompanionGroup, PageCompanions } from "../views/companions/PageCompanions";
import { loadMarkdownReader } from "../views/conversation/Markdown";
import { LaterDialogs } from "../views/dialogs/LaterDialogs";
import { StandingDialogs } from "../views/dialogs/StandingDialogs";
import { PageContext, toasts } from "../views/page-context";
import { PairingScreen } from "../views/pairing/PairingScreen";
import { settingsUi, type SettingsUi } from "../views/settings/settings-ui";
import { AppShell } from "../views/shell/AppShell";
import { ToastViewport } from "../views/shell/ToastViewport";
import { useFollow } from "../views/use-follow";
import { usePage } from "../views/use-page";

/** The share-document renderer is a script of its own, loaded on first use only. */
const loadShareRenderer = async () => {
  const { renderShareDocument, readShareAnswers } = await import("../share/share-document");
  return Object.assign((thread: ThreadState) => renderShareDocument(thread), { readAhead: readShareAnswers });
};

declare global {
  interface Window {
    /** The page state, offered only to a WebDriver session (tests and benchmarks of the real window). */
    __quellmarPage?: PageState;
    /** The settings holder and the page state, offered the same way; opening a dialog through it shows it once its chunk is in. */
    __quellmarDialogs?: { ui: SettingsUi; page: PageState };
  }
}

export default function App() {
  const [page] = useState(() => new PageState({ loadShareRenderer }));
  const platform = usePage(page, (f) => f.platform);
  useEffect(() => {
    performance.mark("quellmar:app-mounted");
    // What the first screen does not need loads once it is up.
    setTimeout(() => {
      loadMarkdownReader().catch((failure: unknown) => console.error("Markdown reader load error", failure));
    }, 0);
    if (navigator.webdriver) {
      window.__quellmarPage = page;
      window.__quellmarDialogs = { ui: settingsUi, page };
    }
    void page.start();
  }, [page]);
  // Inside the desktop shell the gateway's published status is followed.
  useFollow(page, followGatewayStatus, inDesktopShell());
  const value = useState(() => ({ page, toasts }))[0];
  const pairing = usePage(
    page,
    (f) => f.platform?.isMobile === true && f.connection !== "connected" && !f.hasRestorableConnection,
  );
  const saved = usePage(page, (f) => f.savedConnections);
  const connecting = usePage(page, (f) => f.connection === "connecting");
  const error = usePage(page, (f) => f.error);
  if (!platform) return <LaunchScreen />;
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
