// One user or agent message as the share page draws it: the conversation
// pane's message row with nothing to click. User text is plain text; agent
// text is Markdown.

import { FileText, Image as ImageIcon, Pencil, Quote } from "lucide-react";
import { memo } from "react";

import { isObject, isText } from "../lib/json";
import type { ThreadItem } from "../lib/thread-model";
import { parseResponseAnnotations, joinedText, userMessageAttachments, visibleUserText } from "../lib/user-message";
import { MarkdownText } from "./markdown";

export interface PreviewImage {
  url: string;
  alt: string;
}

export interface MessageRowProps {
  item: ThreadItem;
  turnId?: string;
  agentAvatar: string;
  cwd: string;
  sessionFilePaths: readonly string[];
  onPreviewImage: (image: PreviewImage) => void;
  canEditUserMessage?: boolean;
  onEditUserMessage?: (item: ThreadItem, turnId: string) => void;
}

/** The element id of a conversation item's row. */
export function threadItemElementId(itemId: string): string {
  return `thread-item-${encodeURIComponent(itemId)}`;
}

interface ContentEntry {
  type?: unknown;
  url?: unknown;
  path?: unknown;
  name?: unknown;
}

function contentOf(item: ThreadItem): ContentEntry[] {
  return Array.isArray(item.content) ? (item.content.filter(isObject) as ContentEntry[]) : [];
}

const hasText = (value: unknown): value is string => isText(value) && value !== "";

function UserMessage({
  item,
  turnId,
  onPreviewImage,
  canEditUserMessage,
  onEditUserMessage,
}: Omit<MessageRowProps, "agentAvatar" | "cwd" | "sessionFilePaths">) {
  const content = contentOf(item);
  const text = visibleUserText(item);
  const { annotations } = parseResponseAnnotations(joinedText(item));
  const files = userMessageAttachments(item);
  const remote = content.filter((entry) => entry.type === "image" && hasText(entry.url));
  const local = content.filter((entry) => entry.type === "localImage" && hasText(entry.path));
  const chips = content.filter((entry) => entry.type !== "text" && !hasText(entry.url) && !hasText(entry.path));
  const pictureCount = remote.length + local.length;

  return (
    <div className="user-message-stack">
      <div className="user-message message-selectable-content" data-turn-id={turnId}>
        {pictureCount > 0 && (
          <div className="user-message-images">
            {remote.map((entry, index) => {
              const label = `附件图片 ${index + 1}`;
              return (
                <button
                  key={`remote-${index}`}
                  type="button"
                  className="user-message-image"
                  title="预览图片"
                  aria-label={`预览${label}`}
                  onClick={() => onPreviewImage({ url: entry.url as string, alt: label })}
                >
                  <img src={entry.url as string} alt={label} />
                </button>
              );
            })}
            {local.map((entry, index) => {
              const label = `附件图片 ${remote.length + index + 1}`;
              // Local pictures are loaded through the file preview of the
              // conversation pane; without it they keep their placeholder.
              return (
                <div key={`local-${index}`} className="user-message-image-placeholder" title={label}>
                  <ImageIcon size={16} aria-hidden="true" />
                  <span>{isText(entry.name) && entry.name ? entry.name : label}</span>
                </div>
              );
            })}
          </div>
        )}
        {annotations.length > 0 && (
          <ol className="response-annotation-list" aria-label="回复引用">
            {annotations.map((annotation, index) => (
              <li key={index} className="response-annotation">
                <span className="response-annotation-label">
                  <Quote size={11} aria-hidden="true" />
                  {`引用 ${index + 1}`}
                </span>
                <blockquote>{annotation.text}</blockquote>
                {annotation.comment !== undefined && (
                  <div className="response-annotation-comment">
                    <span>批注</span>
                    <span>{annotation.comment}</span>
                  </div>
                )}
              </li>
            ))}
          </ol>
        )}
        {text !== "" && <div>{text}</div>}
        {(files.length > 0 || chips.length > 0) && (
          <div className="user-message-files" aria-label="附件文件">
            {files.map((file, index) => (
              <a
                key={`file-${index}`}
                className="user-message-file"
                href={file.path}
                data-link-target={file.path}
                title={`预览 ${file.name}`}
              >
                <span className="user-message-file-icon" aria-hidden="true">
                  <FileText size={14} />
                </span>
                <span>{file.name}</span>
              </a>
            ))}
            {chips.map((entry, index) => {
              const label = isText(entry.name) && entry.name ? entry.name : String(entry.type ?? "");
              const picture = entry.type === "image" || entry.type === "localImage";
              return (
                <div key={`chip-${index}`} className="user-message-file" title={label}>
                  <span className="user-message-file-icon" aria-hidden="true">
                    {picture ? <ImageIcon size={14} /> : <FileText size={14} />}
                  </span>
                  <span>{label}</span>
                </div>
              );
            })}
          </div>
        )}
      </div>
      {canEditUserMessage && (
        <div className="user-message-meta">
          <button
            type="button"
            className="user-message-edit"
            title="编辑并重新提问"
            aria-label="编辑用户消息"
            onClick={() => {
              if (turnId) onEditUserMessage?.(item, turnId);
            }}
          >
            <Pencil size={14} aria-hidden="true" />
          </button>
        </div>
      )}
    </div>
  );
}

export const MessageRow = memo(function MessageRow(props: MessageRowProps) {
  const { item, turnId, agentAvatar } = props;
  const elementId = threadItemElementId(item.id);
  if (item.type === "userMessage") {
    return (
      <div className="message-row message-row-user" id={elementId} data-thread-item-id={item.id}>
        <UserMessage {...props} />
      </div>
    );
  }
  const text = isText(item.text) ? item.text : "";
  return (
    <div className="message-row message-row-agent" id={elementId} data-thread-item-id={item.id}>
      <div className="agent-avatar">
        <img src={agentAvatar} alt="" draggable={false} />
      </div>
      <div className="agent-message markdown-body message-selectable-content" data-turn-id={turnId}>
        <MarkdownText text={text} />
      </div>
    </div>
  );
});
