// The phone's in-app browser: open or not, and the last address of each
// conversation, so that another conversation opens at its own page.

import { useCallback, useState } from "react";

import { BLANK } from "../../lib/in-app-browser";

const NEW_CONVERSATION = "__new-conversation__";

export interface InAppBrowserState {
  open: boolean;
  url: string;
  /** Opens the browser at `address`, or at the conversation's last address. */
  openAt: (address?: string) => void;
  close: () => void;
  /** Keeps the address the browser went to as the conversation's last. */
  remember: (address: string) => void;
}

export function useInAppBrowser(threadId: string | undefined): InAppBrowserState {
  const [open, setOpen] = useState(false);
  const [addresses] = useState(() => new Map<string, string>());
  const [url, setUrl] = useState(BLANK);
  const key = threadId ?? NEW_CONVERSATION;

  const close = useCallback(() => setOpen(false), []);
  const openAt = useCallback(
    (address?: string) => {
      if (address) addresses.set(key, address);
      setUrl(addresses.get(key) ?? BLANK);
      setOpen(true);
    },
    [key, addresses],
  );
  const remember = useCallback(
    (address: string) => {
      addresses.set(key, address);
    },
    [key, addresses],
  );

  // Another conversation while the browser is open: its own last address.
  const [shownFor, setShownFor] = useState(key);
  if (shownFor !== key) {
    setShownFor(key);
    if (open) setUrl(addresses.get(key) ?? BLANK);
  }

  return { open, url, openAt, close, remember };
}
