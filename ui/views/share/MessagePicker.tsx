// The messages of a conversation to choose for a share: one by one, all of
// them, or all of one author's.

import { Check } from "lucide-react";

import { formatDateTime } from "../../lib/conversation-display";
import type { SelectableMessage } from "../../lib/share-thread";

export interface MessagePickerProps {
  messages: readonly SelectableMessage[];
  selected: ReadonlySet<string>;
  locked: boolean;
  onChange: (selected: ReadonlySet<string>) => void;
}

export function MessagePicker({ messages, selected, locked, onChange }: MessagePickerProps) {
  const toggle = (key: string) => {
    const next = new Set(selected);
    if (next.has(key)) next.delete(key);
    else next.add(key);
    onChange(next);
  };
  const allOf = (members: readonly SelectableMessage[]) =>
    members.length > 0 && members.every((m) => selected.has(m.key));
  const group = (members: readonly SelectableMessage[]) => {
    const all = allOf(members);
    const next = new Set(selected);
    for (const m of members) {
      if (all) next.delete(m.key);
      else next.add(m.key);
    }
    onChange(next);
  };
  const users = messages.filter((m) => m.author === "user");
  const agents = messages.filter((m) => m.author === "agent");
  return (
    <div className="share-message-picker">
      <div className="share-selection">
        <span>{`已选择 ${messages.filter((m) => selected.has(m.key)).length} / ${messages.length} 条消息`}</span>
        <div>
          <button type="button" disabled={locked} onClick={() => group(messages)}>
            {allOf(messages) ? "取消全选" : "全选"}
          </button>
          <button type="button" disabled={locked || users.length === 0} onClick={() => group(users)}>
            {allOf(users) ? "取消用户消息" : "全选用户消息"}
          </button>
          <button type="button" disabled={locked || agents.length === 0} onClick={() => group(agents)}>
            {allOf(agents) ? "取消 Assistant 消息" : "全选 Assistant 消息"}
          </button>
        </div>
      </div>
      <div className="share-messages" role="group" aria-label="选择要分享的消息">
        {messages.map((message) => {
          const isSelected = selected.has(message.key);
          const classes = [
            "share-message",
            message.author === "user" ? "is-user-message" : "",
            isSelected ? "is-selected" : "",
          ].filter(Boolean);
          return (
            <label className={classes.join(" ")} key={message.key}>
              <input type="checkbox" checked={isSelected} disabled={locked} onChange={() => toggle(message.key)} />
              <span className="share-message-check" aria-hidden="true">
                {isSelected && <Check size={13} />}
              </span>
              <div className="share-message-copy">
                <strong>{message.author === "user" ? "你" : "Assistant"}</strong>
                <span>{message.text || (message.author === "user" ? "图片或附件消息" : "")}</span>
                <small>{message.time === null ? "" : formatDateTime(message.time)}</small>
              </div>
            </label>
          );
        })}
      </div>
    </div>
  );
}
