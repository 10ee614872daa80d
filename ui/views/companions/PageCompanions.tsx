// The companions on the page: the feature over the page's settings and
// platform, wrapping the whole page so that the settings and the floating
// group share one list, and the group following the shown conversation.

import type { ReactNode } from "react";

import type { PageState } from "../../state/page-state";
import { usePage } from "../use-page";
import { CompanionFeatureProvider } from "./companion-feature";
import { FloatingCompanions } from "./CompanionOverlay";

export function PageCompanions({ page, children }: { page: PageState; children?: ReactNode }) {
  const settings = usePage(page, (f) => f.settings);
  const platform = usePage(page, (f) => f.platform);
  return (
    <CompanionFeatureProvider platform={platform} settings={settings}>
      {children}
    </CompanionFeatureProvider>
  );
}

/** The floating group with the mood of the shown conversation, and whether something waits for the user. */
export function CompanionGroup({ page }: { page: PageState }) {
  const thread = usePage(page, (f) => f.activeThread ?? f.newThreadDraft);
  const approvals = usePage(page, (f) => f.approvals);
  const questions = usePage(page, (f) => f.inputRequests);
  const needsAttention = questions.length > 0 || (thread !== null && approvals.some((a) => a.threadId === thread.id));
  return <FloatingCompanions statusType={thread?.status?.type} needsAttention={needsAttention} />;
}
