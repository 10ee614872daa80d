// The conversation's entries in order: messages, process blocks of the work
// between them, answer footers, and the thinking row while a turn starts.
// Rows are memoised on the items they draw, which keep their identity while
// unchanged, so streaming redraws only the growing answer.

import { ChevronDown, GitBranch, ListChecks, LoaderCircle, Share2 } from "lucide-react";
import { memo, useEffect, useRef, useState } from "react";

import {
  answerStartedAfter,
  CATEGORY_LABELS,
  formatAnswerTime,
  processRuns,
  processSummary,
  type ConversationDisplay,
} from "../../lib/conversation-display";
import type { ThreadItem } from "../../lib/thread-model";
import { ThreadItemView, type ItemContext } from "./ThreadItemView";

interface ProcessBlockProps {
  items: ThreadItem[];
  answerStarted: boolean;
  context: ItemContext;
  streamingTurnId: string | null;
  itemTurn: ReadonlyMap<string, string>;
}

const sameItems = (a: readonly ThreadItem[], b: readonly ThreadItem[]) =>
  a.length === b.length && a.every((item, i) => item === b[i]);

const ProcessBlock = memo(
  function ProcessBlock({ items, answerStarted, context, streamingTurnId, itemTurn }: ProcessBlockProps) {
    const [expanded, setExpanded] = useState(!answerStarted);
    const started = useRef(answerStarted);
    useEffect(() => {
      if (answerStarted && !started.current) setExpanded(false);
      started.current = answerStarted;
    }, [answerStarted]);
    return (
      <section className={`process-block ${expanded ? "is-expanded" : "is-collapsed"}`} aria-label="执行过程">
        <button
          type="button"
          className="process-block-header"
          aria-expanded={expanded}
          onClick={() => setExpanded((e) => !e)}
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
}

export function MessageList({
  display,
  context,
  canFork,
  onFork,
  onShare,
  canEditUserMessage,
  onEditUserMessage,
}: MessageListProps) {
  const { entries, footers, itemTurn, streamingTurnId } = display;
  return (
    <div className="message-list">
      {entries.map((entry, index) => {
        const last = entry.items[entry.items.length - 1];
        const footer = footers.get(last.id);
        const first = entry.items[0];
        const body =
          entry.kind === "process" && entry.items.length > 1 ? (
            <ProcessBlock
              key={entry.id}
              items={entry.items}
              answerStarted={answerStartedAfter(entries, index)}
              context={context}
              streamingTurnId={streamingTurnId}
              itemTurn={itemTurn}
            />
          ) : (
            <ThreadItemView
              key={entry.id}
              item={first}
              context={context}
              turnId={itemTurn.get(first.id)}
              isStreamingTurn={streamingTurnId !== null && itemTurn.get(first.id) === streamingTurnId}
              canEditUserMessage={canEditUserMessage}
              onEditUserMessage={onEditUserMessage}
            />
          );
        if (!footer) return body;
        return [
          body,
          <AnswerFooter
            key={`${entry.id}-footer`}
            turnId={footer.forkBeforeTurnId}
            userMessage={footer.userMessage}
            completedAt={footer.completedAt}
            canFork={canFork}
            onFork={onFork}
            onShare={onShare}
          />,
        ];
      })}
      {display.showThinking && (
        <div className="message-row message-row-agent thinking-status-row">
          <span className="agent-avatar">
            <img src={context.agentAvatar} alt="" draggable={false} />
          </span>
          <div className="thinking-status" role="status" aria-live="polite">
            <span className="thinking-status-copy">
              <strong>正在思考</strong>
              <small>准备回复…</small>
            </span>
            <LoaderCircle className="thinking-status-spinner spin" size={14} aria-hidden="true" />
          </div>
        </div>
      )}
    </div>
  );
}
