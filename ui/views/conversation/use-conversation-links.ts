// A click on a link in the conversation: a local path opens the file menu,
// a web address of another origin the external-link menu; anything else is
// left to the web view.

import { useState, type MouseEvent } from "react";

import { localLinkTarget } from "../../lib/links";

export interface ConversationLinks {
  onLinkClick: (event: MouseEvent<HTMLDivElement>) => void;
  /** The web address whose menu is open. */
  externalUrl: string | null;
  /** The local path whose menu is open. */
  localPath: string | null;
  closeExternal: () => void;
  closeLocal: () => void;
}

export function useConversationLinks(): ConversationLinks {
  const [externalUrl, setExternalUrl] = useState<string | null>(null);
  const [localPath, setLocalPath] = useState<string | null>(null);

  const onLinkClick = (event: MouseEvent<HTMLDivElement>) => {
    const link = (event.target as Element).closest?.("a[href]") as HTMLAnchorElement | null;
    if (!link) return;
    const target = link.getAttribute("data-link-target") ?? link.getAttribute("href") ?? "";
    const path = localLinkTarget(target);
    if (path !== undefined) {
      event.preventDefault();
      window.getSelection()?.removeAllRanges();
      setExternalUrl(null);
      setLocalPath(path);
      return;
    }
    let url: URL;
    try {
      url = new URL(link.href);
    } catch {
      return;
    }
    if ((url.protocol === "http:" || url.protocol === "https:") && url.origin !== window.location.origin) {
      event.preventDefault();
      window.getSelection()?.removeAllRanges();
      setLocalPath(null);
      setExternalUrl(url.href);
    }
  };

  return {
    onLinkClick,
    externalUrl,
    localPath,
    closeExternal: () => setExternalUrl(null),
    closeLocal: () => setLocalPath(null),
  };
}
