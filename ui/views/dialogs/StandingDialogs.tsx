// The dialogs the shell's events open, wired to the page state: an approval
// waiting in another conversation, the question asked before quitting, and a
// phone asking to pair. They listen from the first screen on, so they are part
// of the application chunk; the dialogs a person opens load later (see
// PageDialogs).

import { useMemo } from "react";

import type { PageState } from "../../state/page-state";
import { followPairingRequests, respondGatewayPairing } from "../../state/pairing";
import { useFollow } from "../use-follow";
import { usePage } from "../use-page";
import { GlobalDialogs, otherSessionApproval } from "./GlobalDialogs";

export function StandingDialogs({ page }: { page: PageState }) {
  const settings = usePage(page, (f) => f.settings);
  const platform = usePage(page, (f) => f.platform);
  const pairingRequests = usePage(page, (f) => f.gatewayPairingRequests);
  const approvals = usePage(page, (f) => f.approvals);
  const threads = usePage(page, (f) => f.threads);
  const currentThreadId = usePage(page, (f) => f.selectingThreadId ?? f.activeThread?.id ?? null);
  const otherApproval = useMemo(
    () => (settings.approvalPopupForOtherSessions ? otherSessionApproval(approvals, currentThreadId, threads) : null),
    [settings.approvalPopupForOtherSessions, approvals, currentThreadId, threads],
  );
  const inShell = page.inShell;

  useFollow(page, followPairingRequests, inShell);

  return (
    <GlobalDialogs
      inShell={inShell}
      platform={platform}
      codexBinary={settings.codexBinary}
      connectedKinds={settings.connectedProviders}
      pairingRequests={pairingRequests}
      respondPairing={(id, approved) => respondGatewayPairing(page, id, approved)}
      otherApproval={otherApproval}
      decideApproval={(approval, decision) => page.decideApproval(approval, decision)}
      viewThread={(approval) => void page.selectThread(approval.threadId, approval.provider)}
      exitCleanupBegins={() => page.exitCleanupBegins()}
      exitGivenUp={() => page.exitGivenUp()}
    />
  );
}
