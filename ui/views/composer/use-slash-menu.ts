// The composer's slash menu: which entries the text after a slash picks out,
// the highlighted one, and whether the menu is open (it follows the text,
// opens from its button, and closes on Escape, a choice or a press outside).

import { useCallback, useEffect, useMemo, useRef, useState } from "react";

import type { AgentKind } from "../../lib/kinds";
import {
  filterSlashCommands,
  firstEnabled,
  slashCommands,
  slashQuery,
  type AgentCommand,
  type SlashSkill,
} from "../../lib/slash-commands";

export interface SlashContext {
  kind: AgentKind;
  hasThread: boolean;
  running: boolean;
  turnInProgress: boolean;
  latestAnswer: string;
  skills: readonly SlashSkill[];
  agentCommands: readonly AgentCommand[];
}

export function useSlashMenu(text: string, context: SlashContext) {
  const { kind, hasThread, running, turnInProgress, latestAnswer, skills, agentCommands } = context;
  const [dismissed, setDismissed] = useState(false);
  const [openedByButton, setOpenedByButton] = useState(false);
  const [activeIndex, setActiveIndex] = useState(0);
  const entries = useMemo(
    () =>
      slashCommands({
        kind,
        hasThread,
        running,
        turnInProgress,
        hasLatestAnswer: latestAnswer.trim() !== "",
        skills,
        agentCommands,
      }),
    [kind, hasThread, running, turnInProgress, latestAnswer, skills, agentCommands],
  );
  const query = slashQuery(text, dismissed, openedByButton);
  const shown = useMemo(() => (query === undefined ? [] : filterSlashCommands(entries, query)), [entries, query]);
  const menuOpen = query !== undefined && shown.length > 0;
  const shownKey = shown.map((e) => `${e.id}:${e.disabled}`).join("|");
  useEffect(() => {
    // The highlight returns to the first enabled entry whenever the list changes.
    // eslint-disable-next-line react-hooks/set-state-in-effect
    setActiveIndex(firstEnabled(shown));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [shownKey, query, kind]);
  const highlighted = Math.min(activeIndex, Math.max(0, shown.length - 1));

  /** Closes the menu until the text changes again. */
  const dismiss = useCallback(() => {
    setDismissed(true);
    setOpenedByButton(false);
  }, []);
  /** The menu follows the text again. */
  const follow = useCallback(() => {
    setDismissed(false);
    setOpenedByButton(false);
  }, []);
  const openByButton = useCallback(() => {
    setActiveIndex(0);
    setDismissed(false);
    setOpenedByButton(true);
  }, []);

  // A pointer-down outside the menu and its button dismisses the menu.
  const menuRef = useRef<HTMLDivElement>(null);
  const menuButton = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    if (!menuOpen) return;
    const down = (event: globalThis.PointerEvent) => {
      const target = event.target as Node;
      if (menuRef.current?.contains(target) || menuButton.current?.contains(target)) return;
      dismiss();
    };
    document.addEventListener("pointerdown", down);
    return () => document.removeEventListener("pointerdown", down);
  }, [menuOpen, dismiss]);

  return {
    shown,
    query,
    menuOpen,
    highlighted,
    openedByButton,
    setHighlight: setActiveIndex,
    dismiss,
    follow,
    openByButton,
    menuRef,
    menuButton,
  };
}
