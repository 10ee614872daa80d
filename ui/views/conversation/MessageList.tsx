// The conversation's entries in order: messages, process blocks of the work
// between them, answer footers, and the thinking row while a turn starts.
// Rows are memoised on the items they draw, which keep their identity while
// unchanged, so streaming redraws only the growing answer. Only the rows near
// the viewport are in the document: the others are space of their measured
// (or, never drawn, estimated) height, and the reader's place is kept while
// rows above it are measured, grow or shrink.

import { ChevronDown, GitBranch, ListChecks, LoaderCircle, Share2 } from "lucide-react";
import {
  memo,
  useCallback,
  useEffect,
  useLayoutEffect,
  useMemo,
  useReducer,
  useRef,
  useState,
  type ReactNode,
  type RefObject,
} from "react";

import {
  answerStartedAfter,
  CATEGORY_LABELS,
  formatAnswerTime,
  processRuns,
  processSummary,
  type ConversationDisplay,
  type DisplayEntry,
} from "../../lib/conversation-display";
import type { ThreadItem } from "../../lib/thread-model";
import { ListWindow } from "./list-window";
import { RowMemory } from "./row-memory";
import { itemElementId, ThreadItemView, type ItemContext } from "./ThreadItemView";

interface ProcessBlockProps {
  /** The block's own open state, kept while it is scrolled out of the document. */
  memory: ProcessMemory;
  items: ThreadItem[];
  answerStarted: boolean;
  context: ItemContext;
  streamingTurnId: string | null;
  itemTurn: ReadonlyMap<string, string>;
}

const sameItems = (a: readonly ThreadItem[], b: readonly ThreadItem[]) =>
  a.length === b.length && a.every((item, i) => item === b[i]);

const ProcessBlock = memo(
  function ProcessBlock({ memory, items, answerStarted, context, streamingTurnId, itemTurn }: ProcessBlockProps) {
    const [expanded, setExpandedState] = useState(() => memory.opening(answerStarted));
    const setExpanded = (open: boolean) => {
      memory.toggled(open);
      setExpandedState(open);
    };
    const started = useRef(answerStarted);
    useEffect(() => {
      if (answerStarted && !started.current) setExpandedState(false);
      started.current = answerStarted;
      memory.answer(answerStarted);
    }, [answerStarted, memory]);
    return (
      <section className={`process-block ${expanded ? "is-expanded" : "is-collapsed"}`} aria-label="执行过程">
        <button
          type="button"
          className="process-block-header"
          aria-expanded={expanded}
          onClick={() => setExpanded(!expanded)}
        >
          <span className="process-block-icon">
            <ListChecks size={15} aria-hidden="true" />
          </span>
          <span className="process-block-heading">
            <strong>执行过程</strong>
            <span>{processSummary(items)}</span>
          </span>
          <span className="process-block-count">{`${items.length} 项`}</span>
          <ChevronDown className="process-block-chevron" size={14} aria-hidden="true" />
        </button>
        {expanded && (
          <div className="process-block-body">
            {processRuns(items).map((run) => (
              <div className="process-run" key={run.items[0].id}>
                {run.items.length > 1 && (
                  <div className="process-run-heading">
                    <span>{CATEGORY_LABELS[run.category]}</span>
                    <small>{`${run.items.length} 项`}</small>
                  </div>
                )}
                {run.items.map((item) => (
                  <ThreadItemView
                    key={item.id}
                    item={item}
                    context={context}
                    turnId={itemTurn.get(item.id)}
                    isStreamingTurn={streamingTurnId !== null && itemTurn.get(item.id) === streamingTurnId}
                    compact
                  />
                ))}
              </div>
            ))}
          </div>
        )}
      </section>
    );
  },
  (a, b) =>
    sameItems(a.items, b.items) &&
    a.answerStarted === b.answerStarted &&
    a.memory === b.memory &&
    a.context === b.context &&
    (a.streamingTurnId === b.streamingTurnId ||
      !a.items.some((i) => a.itemTurn.get(i.id) === a.streamingTurnId || b.itemTurn.get(i.id) === b.streamingTurnId)),
);

interface AnswerFooterProps {
  turnId: string;
  userMessage: ThreadItem | null;
  completedAt: number | null | undefined;
  canFork: boolean;
  onFork?: (userMessage: ThreadItem, turnId: string) => void;
  onShare?: (turnId: string) => void;
}

const AnswerFooter = memo(function AnswerFooter({
  turnId,
  userMessage,
  completedAt,
  canFork,
  onFork,
  onShare,
}: AnswerFooterProps) {
  const time = formatAnswerTime(completedAt);
  if (!userMessage && !time) return null;
  return (
    <div className="assistant-message-meta">
      {userMessage && (
        <button
          type="button"
          className="assistant-message-share assistant-message-fork"
          title={canFork ? "从此回答创建分支" : "当前无法创建分支"}
          aria-label="从此回答创建分支"
          disabled={!canFork}
          onClick={() => onFork?.(userMessage, turnId)}
        >
          <GitBranch size={13} aria-hidden="true" />
        </button>
      )}
      <button
        type="button"
        className="assistant-message-share"
        title="分享截至此回答的历史对话"
        aria-label="分享截至此回答的历史对话"
        onClick={() => onShare?.(turnId)}
      >
        <Share2 size={13} aria-hidden="true" />
      </button>
      {time && (
        <time className="assistant-message-time" dateTime={time.iso} title={`回答完成于 ${time.full}`}>
          {time.short}
        </time>
      )}
    </div>
  );
});

export interface MessageListProps {
  display: ConversationDisplay;
  context: ItemContext;
  canFork: boolean;
  onFork?: (userMessage: ThreadItem, turnId: string) => void;
  onShare?: (turnId: string) => void;
  /** Offers the edit button on user messages (not while another one is edited). */
  canEditUserMessage?: boolean;
  onEditUserMessage?: (item: ThreadItem, turnId: string) => void;
  /** The element that scrolls the list; rows are drawn for its viewport. */
  scrollArea: HTMLElement | null;
  /** Whether the list may keep to its bottom as its rows grow (the reader has not scrolled away, no dialog is open). */
  mayFollow?: () => boolean;
}

/** A process block's open state, kept while the block is out of the document. */
class ProcessMemory {
  expanded: boolean | undefined;
  started: boolean | undefined;
  /** The state a block starts in when drawn (again): as it was left, unless its answer has started since. */
  opening(answerStarted: boolean): boolean {
    if (this.started === false && answerStarted) this.expanded = false;
    this.expanded ??= !answerStarted;
    this.started = answerStarted;
    return this.expanded;
  }
  toggled(expanded: boolean): void {
    this.expanded = expanded;
  }
  answer(started: boolean): void {
    if (started && this.started === false) this.expanded = false;
    this.started = started;
  }
}

// First guesses of a row's height by its sort, until rows of that sort are measured.
const ESTIMATES = { user: 80, agent: 420, process: 60, other: 90 };
// Where a revealed row's top comes to rest below the viewport's top (the user rows' scroll margin).
const REVEAL_MARGIN = 18;

const sortOf = (entry: DisplayEntry) =>
  entry.kind === "process" && entry.items.length > 1
    ? "process"
    : entry.items[0].type === "userMessage"
      ? "user"
      : entry.items[0].type === "agentMessage"
        ? "agent"
        : "other";

interface RowKeys {
  entries: readonly DisplayEntry[];
  keys: string[];
  sorts: string[];
}

/** The rows' keys and sorts of entries read one list after another. */
function rowKeysReader(): (entries: readonly DisplayEntry[]) => RowKeys {
  let before: RowKeys = { entries: [], keys: [], sorts: [] };
  return (entries) => (before = rowKeys(before, entries));
}

/**
 * The rows' keys and sorts for `entries`, taken from `before` for the entries
 * it had (the same objects, at the start while an answer streams, at the end
 * when older turns come in above): only the entries that changed are read,
 * and lists that come out the same are `before`'s own.
 */
function rowKeys(before: RowKeys, entries: readonly DisplayEntry[]): RowKeys {
  const was = before.entries;
  const n = entries.length;
  const m = was.length;
  const read = (from: number, to: number) => {
    const part = entries.slice(from, to);
    return { keys: part.map((e) => e.id), sorts: part.map((e): string => sortOf(e)) };
  };
  let same = 0;
  while (same < Math.min(n, m) && entries[same] === was[same]) same += 1;
  if (same === 0 && n > m && m > 0 && entries[n - m] === was[0]) {
    let tail = 1;
    while (tail < m && entries[n - m + tail] === was[tail]) tail += 1;
    if (tail === m) {
      const above = read(0, n - m);
      return { entries, keys: above.keys.concat(before.keys), sorts: above.sorts.concat(before.sorts) };
    }
  }
  const after = read(same, n);
  // Entries changed in place (an answer streaming in): the rows are the same,
  // and so are their keys, which the heights then take in without a look.
  if (
    n === m &&
    after.keys.every((key, i) => key === before.keys[same + i]) &&
    after.sorts.every((sort, i) => sort === before.sorts[same + i])
  )
    return { entries, keys: before.keys, sorts: before.sorts };
  return {
    entries,
    keys: same === 0 ? after.keys : before.keys.slice(0, same).concat(after.keys),
    sorts: same === 0 ? after.sorts : before.sorts.slice(0, same).concat(after.sorts),
  };
}

type Reveal = (itemId: string) => boolean;
const revealers = new Set<Reveal>();

/**
 * Scrolls the shown conversation to an item (its row is drawn first when it
 * is far from the viewport). Falls back to the element of that id when no
 * list holds the item.
 */
export function revealThreadItem(itemId: string): void {
  for (const reveal of revealers) if (reveal(itemId)) return;
  document.getElementById(itemElementId(itemId))?.scrollIntoView({ behavior: "smooth", block: "start" });
}

/** The merged, ordered index ranges [first, last] to draw. */
function mergeRanges(ranges: readonly [number, number][]): [number, number][] {
  const sorted = ranges.filter(([a, b]) => b >= a).sort((x, y) => x[0] - y[0]);
  const merged: [number, number][] = [];
  for (const [a, b] of sorted) {
    const last = merged[merged.length - 1];
    if (last && a <= last[1] + 1) last[1] = Math.max(last[1], b);
    else merged.push([a, b]);
  }
  return merged;
}

/** The row key of the element holding `node`, if it is a row of a message list. */
function rowKeyOf(node: Node | null): string | null {
  const element = node instanceof Element ? node : (node?.parentElement ?? null);
  return element?.closest<HTMLElement>("[data-row-key]")?.dataset.rowKey ?? null;
}

/**
 * The rows holding the selection's ends and the focus: they stay drawn, so
 * that a selection across rows, or a focused button, survives scrolling.
 */
function useHeldRows(listRef: RefObject<HTMLDivElement | null>) {
  const [selected, setSelected] = useState<string[]>([]);
  const [focused, setFocused] = useState<string | null>(null);
  useEffect(() => {
    const list = listRef.current;
    if (!list) return;
    const selectionChanged = () => {
      const selection = document.getSelection();
      const ends =
        selection && !selection.isCollapsed
          ? [rowKeyOf(selection.anchorNode), rowKeyOf(selection.focusNode)].filter((k): k is string => k !== null)
          : [];
      setSelected((now) => (now.join("\n") === ends.join("\n") ? now : ends));
    };
    const focusIn = (event: FocusEvent) => setFocused(rowKeyOf(event.target as Node));
    const focusOut = (event: FocusEvent) => {
      if (!list.contains(event.relatedTarget as Node | null)) setFocused(null);
    };
    document.addEventListener("selectionchange", selectionChanged);
    list.addEventListener("focusin", focusIn);
    list.addEventListener("focusout", focusOut);
    return () => {
      document.removeEventListener("selectionchange", selectionChanged);
      list.removeEventListener("focusin", focusIn);
      list.removeEventListener("focusout", focusOut);
    };
  }, [listRef]);
  return { selected, focused };
}

/** Jumps from elsewhere (the activity pane's prompts) to an item of this list. */
function useRevealer(scrollArea: HTMLElement | null, entries: DisplayEntry[], view: ListWindow) {
  useEffect(() => {
    const area = scrollArea;
    if (!area) return;
    const reveal: Reveal = (itemId) => {
      const index = entries.findIndex((entry) => entry.items.some((item) => item.id === itemId));
      if (index < 0) return false;
      const element = () => document.getElementById(itemElementId(itemId));
      const present = element();
      const distance = present
        ? Math.abs(present.getBoundingClientRect().top - area.getBoundingClientRect().top)
        : Infinity;
      if (distance < 2 * area.clientHeight) {
        present?.scrollIntoView({ behavior: "smooth", block: "start" });
        return true;
      }
      // Far away: draw the rows there, then jump without an animation.
      view.jumpTo(index, REVEAL_MARGIN);
      element()?.scrollIntoView({ block: "start" });
      return true;
    };
    revealers.add(reveal);
    return () => {
      revealers.delete(reveal);
    };
  }, [scrollArea, entries, view]);
}

function ThinkingRow({ avatar }: { avatar: string }) {
  return (
    <div className="message-row message-row-agent thinking-status-row">
      <span className="agent-avatar">
        <img src={avatar} alt="" draggable={false} />
      </span>
      <div className="thinking-status" role="status" aria-live="polite">
        <span className="thinking-status-copy">
          <strong>正在思考</strong>
          <small>准备回复…</small>
        </span>
        <LoaderCircle className="thinking-status-spinner spin" size={14} aria-hidden="true" />
      </div>
    </div>
  );
}

export function MessageList({
  display,
  context,
  canFork,
  onFork,
  onShare,
  canEditUserMessage,
  onEditUserMessage,
  scrollArea,
  mayFollow,
}: MessageListProps) {
  const { entries, footers, itemTurn, streamingTurnId } = display;
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  const [view] = useState(() => new ListWindow(ESTIMATES, redraw));
  const [openStates] = useState(() => new Map<string, boolean>());
  const [processMemory] = useState(() => new Map<string, ProcessMemory>());
  const memoryOf = (key: string) => {
    let memory = processMemory.get(key);
    if (!memory) processMemory.set(key, (memory = new ProcessMemory()));
    return memory;
  };
  const [keysOf] = useState(rowKeysReader);
  const { keys, sorts } = useMemo(() => keysOf(entries), [keysOf, entries]);
  const heights = view.heights;
  heights.setRows(keys, sorts);
  const band = view.band();

  const listRef = useRef<HTMLDivElement>(null);
  const measureRow = useCallback((element: HTMLDivElement | null) => view.observe(element), [view]);

  useLayoutEffect(() => {
    if (scrollArea && listRef.current) return view.attach(scrollArea, listRef.current);
  }, [scrollArea, view]);
  useEffect(() => () => view.dispose(), [view]);
  useEffect(() => view.follows(mayFollow ?? (() => true)), [view, mayFollow]);

  const { selected, focused } = useHeldRows(listRef);

  useRevealer(scrollArea, entries, view);

  const ranges: [number, number][] = [[band.first, band.last]];
  const pins = [...selected, ...(focused ? [focused] : [])].map((key) => heights.indexOf(key)).filter((i) => i >= 0);
  // A selection keeps every row between its ends.
  if (pins.length > 0) ranges.push([Math.min(...pins), Math.max(...pins)]);
  const children: ReactNode[] = [];
  let next = 0;
  // The spaces are keyed by their order, not by the rows they stand for, which move as older rows come in above.
  let spaces = 0;
  for (const [first, last] of [...mergeRanges(ranges), [entries.length, entries.length - 1]]) {
    const gap = view.spaceBetween(next, first);
    if (gap > 0) {
      children.push(
        <div className="message-list-space" key={`space-${spaces++}`} style={{ height: gap }} aria-hidden="true" />,
      );
    }
    for (let index = first; index <= last && index < entries.length; index++) {
      const entry = entries[index];
      const lastItem = entry.items[entry.items.length - 1];
      const footer = footers.get(lastItem.id);
      const item = entry.items[0];
      children.push(
        <div className="message-list-row" key={entry.id} data-row-key={entry.id} ref={measureRow}>
          {entry.kind === "process" && entry.items.length > 1 ? (
            <ProcessBlock
              memory={memoryOf(entry.id)}
              items={entry.items}
              answerStarted={answerStartedAfter(entries, index)}
              context={context}
              streamingTurnId={streamingTurnId}
              itemTurn={itemTurn}
            />
          ) : (
            <ThreadItemView
              item={item}
              context={context}
              turnId={itemTurn.get(item.id)}
              isStreamingTurn={streamingTurnId !== null && itemTurn.get(item.id) === streamingTurnId}
              canEditUserMessage={canEditUserMessage}
              onEditUserMessage={onEditUserMessage}
            />
          )}
          {footer && (
            <AnswerFooter
              turnId={footer.forkBeforeTurnId}
              userMessage={footer.userMessage}
              completedAt={footer.completedAt}
              canFork={canFork}
              onFork={onFork}
              onShare={onShare}
            />
          )}
        </div>,
      );
    }
    next = last + 1;
  }

  return (
    <RowMemory.Provider value={openStates}>
      <div className="message-list" ref={listRef}>
        {children}
        {display.showThinking && <ThinkingRow avatar={context.agentAvatar} />}
      </div>
    </RowMemory.Provider>
  );
}
