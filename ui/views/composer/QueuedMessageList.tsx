// The open conversation's queued prompts: reorder (mouse, touch, keyboard),
// edit, remove or send one at once. The list keeps no queue data; every
// change goes to the page state, whose next snapshot redraws it.

import { Clock, GripVertical, Paperclip, Pencil, Quote, Send, X } from "lucide-react";
import { useRef, useState, type PointerEvent as ReactPointerEvent } from "react";

import { parseResponseAnnotations } from "../../lib/user-message";
import type { QueuedMessageRecord } from "../../state/records";

type Edge = "before" | "after";
interface DropIndicator {
  messageId: string;
  edge: Edge;
}

export interface QueuedMessageListProps {
  messages: readonly QueuedMessageRecord[];
  disabled: boolean;
  isQuestioning: boolean;
  isRunning: boolean;
  editingMessageId: string | null;
  onRemove: (id: string) => Promise<boolean>;
  onReorder: (threadId: string, ids: string[]) => Promise<boolean>;
  onSendNow: (id: string) => Promise<boolean>;
  onEdit: (message: QueuedMessageRecord) => void;
}

/** The order after moving `movedId` to the indicated edge of another prompt; undefined when nothing moves. */
export function movedOrder(
  messages: readonly { id: string }[],
  movedId: string,
  indicator: DropIndicator | null,
): string[] | undefined {
  if (!indicator || indicator.messageId === movedId) return undefined;
  const moved = messages.find((m) => m.id === movedId);
  if (!moved) return undefined;
  const rest = messages.filter((m) => m.id !== movedId);
  const at = rest.findIndex((m) => m.id === indicator.messageId);
  if (at < 0) return undefined;
  rest.splice(indicator.edge === "after" ? at + 1 : at, 0, moved);
  return rest.map((m) => m.id);
}

const edgeOf = (element: Element, clientY: number): Edge => {
  const box = element.getBoundingClientRect();
  return clientY < box.top + box.height / 2 ? "before" : "after";
};

interface QueuedCopyProps {
  message: QueuedMessageRecord;
  plan: boolean;
  skill: string | undefined;
  editing: boolean;
  /** The first in line. */
  next: boolean;
}

/** A queued prompt's text, quotes, shortcuts and attachments, and where it stands. */
function QueuedCopy({ message, plan, skill, editing, next }: QueuedCopyProps) {
  const parsed = parseResponseAnnotations(typeof message.text === "string" ? message.text : "");
  const attachments = Array.isArray(message.attachments) ? (message.attachments as { name?: string }[]) : [];
  return (
    <div className="queued-message-copy">
      {parsed.annotations.length > 0 && (
        <span className="queued-message-annotations">
          <Quote size={11} aria-hidden="true" />
          {parsed.annotations.length} 处引用
        </span>
      )}
      {(plan || skill) && (
        <span className="queued-message-shortcuts">
          {plan && <span>计划模式</span>}
          {skill && <span>${skill}</span>}
        </span>
      )}
      {parsed.text.trim() !== "" && <p>{parsed.text}</p>}
      {attachments.length > 0 && (
        <span className="queued-message-attachments">
          <Paperclip size={11} aria-hidden="true" />
          {attachments.map((a) => a.name ?? "").join("、")}
        </span>
      )}
      <small>{editing ? "已回填到输入框" : next ? "下一个执行" : "等待前序任务完成"}</small>
    </div>
  );
}

interface QueuedActionsProps {
  locked: boolean;
  editing: boolean;
  /** A plan-mode prompt waits for the running turn: it cannot be sent at once. */
  sendWaits: boolean;
  isQuestioning: boolean;
  onSendNow: () => void;
  onEdit: () => void;
  onRemove: () => void;
}

function QueuedActions(props: QueuedActionsProps) {
  const { locked, editing, sendWaits, isQuestioning, onSendNow, onEdit, onRemove } = props;
  return (
    <div className="queued-message-actions">
      <button
        type="button"
        className="queued-message-send"
        title={sendWaits ? "计划模式需等待当前任务完成" : "立即发送追问"}
        aria-label="立即发送追问"
        disabled={locked || sendWaits}
        onClick={onSendNow}
      >
        <Send size={13} aria-hidden="true" />
      </button>
      <button
        type="button"
        title={isQuestioning ? "会话正在提问，暂不可编辑" : editing ? "正在编辑该队列任务" : "编辑队列任务"}
        aria-label="编辑队列任务"
        disabled={locked || editing}
        onClick={onEdit}
      >
        <Pencil size={13} aria-hidden="true" />
      </button>
      <button
        type="button"
        className="queued-message-remove"
        title="移出队列"
        aria-label="移出队列"
        disabled={locked}
        onClick={onRemove}
      >
        <X size={13} aria-hidden="true" />
      </button>
    </div>
  );
}

export function QueuedMessageList(props: QueuedMessageListProps) {
  const { messages, editingMessageId } = props;
  const [busyId, setBusyId] = useState<string | null>(null);
  const [draggedId, setDraggedId] = useState<string | null>(null);
  const [indicator, setIndicatorState] = useState<DropIndicator | null>(null);
  const latest = useRef<DropIndicator | null>(null);
  const touch = useRef<{ pointerId: number; messageId: string } | null>(null);
  const setIndicator = (next: DropIndicator | null) => {
    latest.current = next;
    setIndicatorState(next);
  };
  const clearDrag = () => {
    setDraggedId(null);
    setIndicator(null);
    touch.current = null;
  };

  const locked = props.disabled || props.isQuestioning || busyId !== null || editingMessageId !== null;

  const busy = async (id: string, action: () => Promise<boolean>) => {
    if (busyId !== null) return false;
    setBusyId(id);
    try {
      return await action();
    } finally {
      setBusyId(null);
    }
  };

  const move = (movedId: string, target: DropIndicator | null) => {
    const order = busyId === null ? movedOrder(messages, movedId, target) : undefined;
    clearDrag();
    if (!order) return;
    const threadId = messages.find((m) => m.id === movedId)!.threadId;
    void busy(movedId, () => props.onReorder(threadId, order));
  };

  if (messages.length === 0) return null;

  return (
    <section className="queued-message-list" aria-label="等待处理的任务" aria-live="polite">
      <div className="queued-message-heading">
        <Clock size={13} aria-hidden="true" />
        <strong>等待执行</strong>
        <small className="queued-message-count">{messages.length} 项</small>
      </div>
      {messages.map((message, index) => {
        const editing = message.id === editingMessageId;
        const editable = !locked && !editing;
        const plan = message.collaborationMode === "plan";
        const skill = message.skill as { name?: string } | undefined;
        const classes = [
          "queued-message-item",
          index === 0 && "is-next",
          draggedId === message.id && "is-dragging",
          busyId === message.id && "is-busy",
          editing && "is-editing",
          editable && "is-editable",
          indicator?.messageId === message.id && `is-drop-${indicator.edge}`,
        ].filter(Boolean);
        const position = index + 1;
        return (
          <div
            key={message.id}
            className={classes.join(" ")}
            data-queued-message-id={message.id}
            title={editable ? "双击编辑" : props.isQuestioning ? "会话正在提问，暂不可编辑" : undefined}
            onDoubleClick={(event) => {
              if (!editable || (event.target as Element).closest("button")) return;
              props.onEdit(message);
            }}
            onDragOver={(event) => {
              if (draggedId === null) return;
              event.preventDefault();
              event.dataTransfer.dropEffect = "move";
              setIndicator({ messageId: message.id, edge: edgeOf(event.currentTarget, event.clientY) });
            }}
            onDrop={(event) => {
              if (draggedId === null) return;
              event.preventDefault();
              move(draggedId, latest.current);
            }}
          >
            <button
              type="button"
              className="queued-message-drag"
              title="拖动重新排序"
              aria-label={`拖动队列任务 ${position} 重新排序`}
              draggable={!locked && !editing}
              disabled={locked || editing}
              onDragStart={(event) => {
                setDraggedId(message.id);
                event.dataTransfer.effectAllowed = "move";
                event.dataTransfer.setData("text/plain", message.id);
              }}
              onDragEnd={clearDrag}
              onKeyDown={(event) => {
                if (event.key === "ArrowUp" && index > 0) {
                  event.preventDefault();
                  move(message.id, { messageId: messages[index - 1].id, edge: "before" });
                } else if (event.key === "ArrowDown" && index < messages.length - 1) {
                  event.preventDefault();
                  move(message.id, { messageId: messages[index + 1].id, edge: "after" });
                }
              }}
              onPointerDown={(event: ReactPointerEvent<HTMLButtonElement>) => {
                if (event.pointerType === "mouse" || locked) return;
                event.currentTarget.setPointerCapture?.(event.pointerId);
                touch.current = { pointerId: event.pointerId, messageId: message.id };
                setDraggedId(message.id);
              }}
              onPointerMove={(event) => {
                const record = touch.current;
                if (!record || record.pointerId !== event.pointerId) return;
                const under = document.elementFromPoint(event.clientX, event.clientY);
                const item = under?.closest("[data-queued-message-id]");
                const id = item?.getAttribute("data-queued-message-id");
                if (!item || !id || id === record.messageId) setIndicator(null);
                else setIndicator({ messageId: id, edge: edgeOf(item, event.clientY) });
              }}
              onPointerUp={(event) => {
                const record = touch.current;
                if (!record || record.pointerId !== event.pointerId) return;
                event.currentTarget.releasePointerCapture?.(event.pointerId);
                move(record.messageId, latest.current);
              }}
              onPointerCancel={clearDrag}
            >
              <GripVertical size={13} aria-hidden="true" />
              <span>{position}</span>
            </button>
            <QueuedCopy message={message} plan={plan} skill={skill?.name} editing={editing} next={index === 0} />
            <QueuedActions
              locked={locked}
              editing={editing}
              sendWaits={props.isRunning && plan}
              isQuestioning={props.isQuestioning}
              onSendNow={() => void busy(message.id, () => props.onSendNow(message.id))}
              onEdit={() => props.onEdit(message)}
              onRemove={() => void busy(message.id, () => props.onRemove(message.id))}
            />
          </div>
        );
      })}
    </section>
  );
}
