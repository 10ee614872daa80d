// The companions on the page: the feature over the page's settings and
// platform, the appearance sections (avatar and companions), and the floating
// group following the shown conversation's mood.

import type { ReactNode } from "react";

import type { PageState } from "../../state/page-state";
import { readCustomAvatar, writeCustomAvatar } from "../../state/settings-store";
import { usePage } from "../use-page";
import { AvatarSettings } from "./AvatarSettings";
import { CompanionFeatureProvider, useCompanionFeature } from "./companion-feature";
import { CompanionSettings } from "./CompanionSettings";
import { FloatingCompanions } from "./CompanionOverlay";

export function PageCompanions({ page, children }: { page: PageState; children?: ReactNode }) {
  const settings = usePage(page, (f) => f.settings);
  const platform = usePage(page, (f) => f.platform);
  return (
    <CompanionFeatureProvider platform={platform} settings={settings}>
      {children}
      <CompanionMood page={page} />
    </CompanionFeatureProvider>
  );
}

/** The group's mood: the shown conversation's status, and whether something waits for the user. */
function CompanionMood({ page }: { page: PageState }) {
  const thread = usePage(page, (f) => f.activeThread ?? f.newThreadDraft);
  const approvals = usePage(page, (f) => f.approvals);
  const questions = usePage(page, (f) => f.inputRequests);
  const needsAttention = questions.length > 0 || (thread !== null && approvals.some((a) => a.threadId === thread.id));
  return <FloatingCompanions statusType={thread?.status?.type} needsAttention={needsAttention} />;
}

/** The appearance tab's content: the avatar, then the companions (desktop only). */
export function AppearanceSections({ defaultAvatar }: { defaultAvatar: string }) {
  const { isMobile } = useCompanionFeature();
  return (
    <>
      <AvatarSettings customAvatar={readCustomAvatar()} defaultAvatar={defaultAvatar} saveAvatar={writeCustomAvatar} />
      {!isMobile && <CompanionSettings />}
    </>
  );
}
