// The dialogs a person opens are a chunk of their own: the first screen never
// shows them, so the application chunk the page evaluates before it is up
// leaves them out. The chunk, which also carries the other views a person
// opens (later-views.ts), loads after the first screen's first frame or when
// the page is idle, or at once when a dialog is asked for before that; what
// was asked for is held by the settings holder and shows as soon as the
// chunk is in. The chunk has one loader, the later views' (common/later.tsx).

import { useEffect, useState } from "react";

import { loadDialogsChunk, useDialogsChunk } from "../common/later";
import { settingsUi as sharedUi, useSettingsUi } from "../settings/settings-ui";
import type { PageDialogsProps } from "./PageDialogs";

/** Runs `task` when the page is next idle; returns what cancels it. */
function whenIdle(task: () => void): () => void {
  if (typeof window.requestIdleCallback === "function") {
    const id = window.requestIdleCallback(task, { timeout: 2_000 });
    return () => window.cancelIdleCallback(id);
  }
  const id = window.setTimeout(task, 50);
  return () => window.clearTimeout(id);
}

/** The same as the dialogs' own: what it is given is handed on whole. */
export type LaterDialogsProps = PageDialogsProps;

export function LaterDialogs({ page, defaultAvatar, ui = sharedUi }: LaterDialogsProps) {
  const open = useSettingsUi(ui);
  const [idle, setIdle] = useState(false);
  useEffect(() => whenIdle(() => setIdle(true)), []);
  const wanted = idle || open.settingsOpen || open.providerSettingsOpen;
  const [loaded, setLoaded] = useState(false);
  if (wanted && !loaded) setLoaded(true);
  const chunk = useDialogsChunk();
  useEffect(() => {
    if (loaded && !chunk) loadDialogsChunk().catch((failure: unknown) => console.error("Dialogs load error", failure));
  }, [loaded, chunk]);
  if (!loaded || !chunk) return null;
  return <chunk.PageDialogs page={page} defaultAvatar={defaultAvatar} ui={ui} />;
}
