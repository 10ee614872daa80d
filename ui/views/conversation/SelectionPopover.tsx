// The small bar over text selected in the conversation: copy it, quote it into
// the composer, or quote it and fork the conversation at its turn. It follows
// the document's selection and stands in for the system's own selection menu.

import { ClipboardCopy, GitFork, Quote } from "lucide-react";
import { useEffect, useState, type MouseEvent, type PointerEvent } from "react";
import { createPortal } from "react-dom";

import { copyText, dismissSelectionMenu, suppressSelectionMenu } from "../../state/desktop";

const SELECTABLE = ".message-selectable-content";
/** Half the bar's width with and without the fork button, and the room it keeps from the window's edges. */
const HALF_WITH_FORK = 112;
const HALF_WITHOUT_FORK = 76;
const EDGE = 8;
/** Below this distance from the window's top the bar goes under the selection. */
const ROOM_ABOVE = 54;

export interface SelectedText {
  text: string;
  /** The turn both ends of the selection belong to, when they belong to one. */
  turnId: string | null;
  rect: { top: number; bottom: number; left: number; width: number };
}

/** What the document's selection offers the bar: nothing unless both ends lie in message text. */
export function readSelection(selection: Selection | null): SelectedText | null {
  if (!selection || selection.isCollapsed || selection.rangeCount === 0) return null;
  const text = selection.toString().trim();
  if (!text) return null;
  const holder = (node: Node | null) =>
    (node instanceof Element ? node : (node?.parentElement ?? null))?.closest<HTMLElement>(SELECTABLE) ?? null;
  const start = holder(selection.anchorNode);
  const end = holder(selection.focusNode);
  if (!start || !end) return null;
  const rect = selection.getRangeAt(0).getBoundingClientRect();
  if (rect.width === 0 && rect.height === 0) return null;
  const startTurn = start.getAttribute("data-turn-id");
  const turnId = startTurn && startTurn === end.getAttribute("data-turn-id") ? startTurn : null;
  return { text, turnId, rect: { top: rect.top, bottom: rect.bottom, left: rect.left, width: rect.width } };
}

/** Where the bar stands: centred over the selection, kept inside the window, under it near the top. */
export function popoverPlacement(
  rect: SelectedText["rect"],
  withFork: boolean,
  windowWidth: number,
): { left: number; top: number; side: "above" | "below" } {
  const half = withFork ? HALF_WITH_FORK : HALF_WITHOUT_FORK;
  const centre = rect.left + rect.width / 2;
  const left = Math.max(half + EDGE, Math.min(centre, windowWidth - half - EDGE));
  return rect.top >= ROOM_ABOVE
    ? { left, top: rect.top - EDGE, side: "above" }
    : { left, top: rect.bottom + EDGE, side: "below" };
}

export interface SelectionPopoverProps {
  /** The conversation's scroll area: scrolling it removes the bar. */
  scrollArea: HTMLElement | null;
  /** Quoting is off while the composer is disabled or sending. */
  quoteDisabled: boolean;
  /** Forking is allowed in this conversation now. */
  canFork: boolean;
  /** Why forking is not offered at all for this agent (a title), when it is not. */
  forkUnsupportedTitle?: string;
  onQuote: (text: string) => void;
  /** Opens the fork dialog at a turn; the selection is quoted first. */
  onFork: (turnId: string) => void;
}

export function SelectionPopover(props: SelectionPopoverProps) {
  const [selected, setSelected] = useState<SelectedText | null>(null);
  const { scrollArea } = props;

  useEffect(() => {
    let suppressed = false;
    const suppress = (on: boolean) => {
      if (on === suppressed) return;
      suppressed = on;
      void suppressSelectionMenu(on);
    };
    const onChange = () => {
      const found = readSelection(document.getSelection());
      setSelected(found);
      suppress(found !== null);
      if (found) void dismissSelectionMenu();
    };
    const hide = () => setSelected(null);
    // The page's own bar replaces the system's menu inside the conversation.
    const onContextMenu = (event: Event) => {
      if (!(event.target instanceof Element) || !event.target.closest(".message-list")) return;
      event.preventDefault();
      void suppressSelectionMenu(true);
      void dismissSelectionMenu();
    };
    const onClick = (event: Event) => {
      if (event.target instanceof Element && event.target.closest("a[href]")) hide();
    };
    document.addEventListener("selectionchange", onChange);
    window.addEventListener("resize", hide);
    scrollArea?.addEventListener("scroll", hide);
    scrollArea?.addEventListener("contextmenu", onContextMenu);
    scrollArea?.addEventListener("click", onClick);
    return () => {
      document.removeEventListener("selectionchange", onChange);
      window.removeEventListener("resize", hide);
      scrollArea?.removeEventListener("scroll", hide);
      scrollArea?.removeEventListener("contextmenu", onContextMenu);
      scrollArea?.removeEventListener("click", onClick);
      if (suppressed) void suppressSelectionMenu(false);
    };
  }, [scrollArea]);

  if (!selected) return null;
  const withFork = selected.turnId !== null;
  const place = popoverPlacement(selected.rect, withFork, window.innerWidth);
  const done = () => {
    document.getSelection()?.removeAllRanges();
    setSelected(null);
  };
  const actions = {
    copy: () => {
      void copyText(selected.text).catch(() => undefined);
      done();
    },
    quote: () => {
      props.onQuote(selected.text);
      done();
    },
    fork: () => {
      props.onQuote(selected.text);
      props.onFork(selected.turnId!);
      done();
    },
  };
  // Each button acts on the pointer going down, so the selection is still there, and on the keyboard.
  // WebKit delivers the pointer's press to a disabled button too: it does nothing there.
  const handlers = (action: () => void, disabled = false) => ({
    disabled,
    onPointerDown: (event: PointerEvent) => {
      if (event.button !== 0) return;
      event.preventDefault();
      if (!disabled) action();
    },
    // A click from the keyboard (Enter or Space) has no pointer press before it.
    onClick: (event: MouseEvent) => {
      if (event.detail === 0 && !disabled) action();
    },
  });

  return createPortal(
    <div
      className={`selection-popover is-${place.side} ${withFork ? "has-fork" : ""}`.trim()}
      style={{ left: place.left, top: place.top }}
      role="toolbar"
      aria-label="所选文字"
    >
      <button type="button" {...handlers(actions.copy)}>
        <ClipboardCopy size={13} aria-hidden="true" />
        复制
      </button>
      <button type="button" {...handlers(actions.quote, props.quoteDisabled)}>
        <Quote size={13} aria-hidden="true" />
        引用
      </button>
      {withFork && (
        <button type="button" title={props.forkUnsupportedTitle} {...handlers(actions.fork, !props.canFork)}>
          <GitFork size={13} aria-hidden="true" />
          Fork
        </button>
      )}
    </div>,
    document.body,
  );
}
