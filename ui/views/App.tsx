// The application root. Until the views land it shows the start screen with
// the default avatar, and marks the moment it is mounted so start-up time can
// be measured from outside (see bench/startup.sh).

import { useEffect, useMemo } from "react";

import avatarUrl from "../assets/quellmar-yellow-duck-avatar.png";
import { getGatewayStatus } from "../native/commands";
import { hasNativeBridge } from "../native/shell";
import { followGatewayStatus } from "../state/gateway";
import { PageState } from "../state/page-state";
import { AppearanceSections, PageCompanions } from "./companions/PageCompanions";
import { GatewaySection } from "./gateway/GatewaySection";

export const defaultAvatarUrl = avatarUrl;

/** The share-document renderer is loaded on first use only. */
export const loadShareDocument = () => import("../share/share-document");

export default function App() {
  // Inside the desktop shell the page already controls the gateway; the
  // rest of the page state joins as its views land.
  const page = useMemo(() => (hasNativeBridge() ? new PageState() : null), []);
  useEffect(() => {
    performance.mark("quellmar:app-mounted");
  }, []);
  useEffect(() => {
    if (!page) return;
    let unlisten: (() => void) | undefined;
    let gone = false;
    void followGatewayStatus(page).then((stop) => {
      if (gone) stop();
      else unlisten = stop;
    });
    void getGatewayStatus()
      .then((gateway) => page.set({ gateway }))
      .catch(() => undefined);
    return () => {
      gone = true;
      unlisten?.();
    };
  }, [page]);
  return (
    <main className="launch-screen">
      <img className="launch-avatar" src={avatarUrl} alt="" width={56} height={56} />
      <strong>Quellmar</strong>
      <span>正在启动…</span>
      {page && <GatewaySection page={page} />}
      {page && (
        <PageCompanions page={page}>
          <AppearanceSections defaultAvatar={avatarUrl} />
        </PageCompanions>
      )}
    </main>
  );
}
