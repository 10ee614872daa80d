// How one item of a conversation is drawn: user and agent messages, reasoning,
// plans and to-do lists as notes, pictures the agent looked at, and every
// other kind as an action card. Memoised per item: streaming into the open
// answer re-renders that item only.

import {
  Bot,
  Brain,
  ChevronDown,
  CircleX,
  Clock,
  FileDiff,
  FileText,
  Globe,
  Hammer,
  Image as ImageIcon,
  ListTodo,
  LoaderCircle,
  Pencil,
  ScanSearch,
  Sparkles,
  Terminal,
  Users,
  Wrench,
  type LucideIcon,
} from "lucide-react";
import { memo, type ReactNode } from "react";

import {
  formatBytes,
  isTodoList,
  reasoningLines,
  sleepSeconds,
  statusLabel,
  todoText,
  toDisplayText,
  turnErrorMessage,
} from "../../lib/conversation-display";
import { isNonBlank, isObject, isText, type JsonObject } from "../../lib/json";
import type { ThreadItem } from "../../lib/thread-model";
import { parseResponseAnnotations, joinedText, userMessageAttachments, visibleUserText } from "../../lib/user-message";
import { Markdown } from "./Markdown";
import { useLocalPreview, type ImagePreviewRequest } from "./local-files";
import { useRememberedOpen } from "./row-memory";

export interface ItemContext {
  /** The avatar picture's address; empty when the page's stylesheet draws it (once for every row). */
  agentAvatar: string;
  cwd: string;
  sessionFilePaths: readonly string[];
  onPreviewImage: (request: ImagePreviewRequest) => void;
}

export interface ThreadItemViewProps {
  item: ThreadItem;
  context: ItemContext;
  turnId?: string;
  isStreamingTurn?: boolean;
  compact?: boolean;
  canEditUserMessage?: boolean;
  onEditUserMessage?: (item: ThreadItem, turnId: string) => void;
}

export const itemElementId = (id: string) => `thread-item-${encodeURIComponent(id)}`;
const anchor = (id: string) => ({ id: itemElementId(id), "data-thread-item-id": id });

function AgentAvatar({ src }: { src: string }) {
  return <span className="agent-avatar">{src ? <img src={src} alt="" draggable={false} /> : null}</span>;
}

// ---------------------------------------------------------------------------
// Messages

function LocalPicture({ path, alt, context }: { path: string; alt: string; context: ItemContext }) {
  const { preview, error } = useLocalPreview(path, context.cwd, context.sessionFilePaths);
  if (preview?.mimeType.startsWith("image/")) {
    return (
      <button
        type="button"
        className="user-message-image"
        title="预览图片"
        aria-label={`预览${alt}`}
        onClick={() => context.onPreviewImage({ url: preview.dataUrl, alt })}
      >
        <img src={preview.dataUrl} alt={alt} />
      </button>
    );
  }
  return (
    <span className="user-message-image-placeholder" title={path}>
      <ImageIcon size={16} aria-hidden="true" />
      <span>{error || (preview ? "文件不是图片" : "读取中…")}</span>
    </span>
  );
}

function UserMessage({
  item,
  context,
  turnId,
  canEdit,
  onEdit,
}: {
  item: ThreadItem;
  context: ItemContext;
  turnId?: string;
  canEdit: boolean;
  onEdit?: (item: ThreadItem, turnId: string) => void;
}) {
  const content = Array.isArray(item.content) ? item.content.filter(isObject) : [];
  const remote = content.filter((p) => p.type === "image" && isNonBlank(p.url));
  const local = content.filter((p) => p.type === "localImage" && isNonBlank(p.path));
  const others = content.filter(
    (p) =>
      p.type !== "text" &&
      !(isNonBlank(p.url) && p.type === "image") &&
      !(p.type === "localImage" && isNonBlank(p.path)),
  );
  const { annotations } = parseResponseAnnotations(joinedText(item));
  const text = visibleUserText(item);
  const files = userMessageAttachments(item);
  return (
    <div className="message-row message-row-user" {...anchor(item.id)}>
      <div className="user-message-stack">
        <div className="user-message message-selectable-content" data-turn-id={turnId}>
          {remote.length + local.length > 0 && (
            <div className="user-message-images">
              {remote.map((part, i) => {
                const alt = `附件图片 ${i + 1}`;
                return (
                  <button
                    type="button"
                    key={`r${i}`}
                    className="user-message-image"
                    title="预览图片"
                    aria-label={`预览${alt}`}
                    onClick={() => context.onPreviewImage({ url: part.url as string, alt })}
                  >
                    <img src={part.url as string} alt={alt} />
                  </button>
                );
              })}
              {local.map((part, i) => (
                <LocalPicture
                  key={`l${i}`}
                  path={part.path as string}
                  alt={`附件图片 ${remote.length + i + 1}`}
                  context={context}
                />
              ))}
            </div>
          )}
          {annotations.length > 0 && (
            <ol className="response-annotation-list" aria-label="回复引用">
              {annotations.map((annotation, i) => (
                <li className="response-annotation" key={i}>
                  <span className="response-annotation-label">{`引用 ${i + 1}`}</span>
                  <blockquote>{annotation.text}</blockquote>
                  {annotation.comment && (
                    <div className="response-annotation-comment">
                      <strong>批注</strong>
                      <span>{annotation.comment}</span>
                    </div>
                  )}
                </li>
              ))}
            </ol>
          )}
          {text && <p style={{ whiteSpace: "pre-wrap" }}>{text}</p>}
          {(files.length > 0 || others.length > 0) && (
            <div className="user-message-files" aria-label="附件文件">
              {files.map((file) => (
                <a
                  key={file.path}
                  className="user-message-file"
                  href={file.path}
                  data-link-target={file.path}
                  title={`预览 ${file.name}`}
                >
                  <FileText className="user-message-file-icon" size={14} aria-hidden="true" />
                  <span>{file.name}</span>
                </a>
              ))}
              {others.map((part, i) => {
                const label = isText(part.name) ? part.name : String(part.type ?? "");
                const picture = part.type === "image" || part.type === "localImage";
                return (
                  <span className="user-message-file" key={`o${i}`} title={label}>
                    {picture ? <ImageIcon size={14} aria-hidden="true" /> : <FileText size={14} aria-hidden="true" />}
                    <span>{label}</span>
                  </span>
                );
              })}
            </div>
          )}
        </div>
        {canEdit && (
          <div className="user-message-meta">
            <button
              type="button"
              className="icon-button user-message-edit"
              title="编辑并重新提问"
              aria-label="编辑用户消息"
              onClick={() => turnId && onEdit?.(item, turnId)}
            >
              <Pencil size={13} aria-hidden="true" />
            </button>
          </div>
        )}
      </div>
    </div>
  );
}

function AgentMessage({ item, context, turnId }: { item: ThreadItem; context: ItemContext; turnId?: string }) {
  return (
    <div className="message-row message-row-agent" {...anchor(item.id)}>
      <AgentAvatar src={context.agentAvatar} />
      <div className="agent-message markdown-body message-selectable-content" data-turn-id={turnId}>
        <Markdown text={isText(item.text) ? item.text : ""} />
      </div>
    </div>
  );
}

function ImageViewMessage({ item, context }: { item: ThreadItem; context: ItemContext }) {
  const path = isText(item.path) ? item.path : "";
  const { preview, error } = useLocalPreview(path, context.cwd, context.sessionFilePaths);
  const name = path.split(/[/\\]/).pop() || "截图";
  return (
    <div className="message-row message-row-agent image-view-message" {...anchor(item.id)}>
      <AgentAvatar src={context.agentAvatar} />
      {preview?.mimeType.startsWith("image/") ? (
        <button
          type="button"
          className="image-view-preview"
          title="预览截图"
          aria-label={`预览截图 ${name}`}
          onClick={() => context.onPreviewImage({ url: preview.dataUrl, alt: name })}
        >
          <img src={preview.dataUrl} alt={name} />
        </button>
      ) : (
        <div className="image-view-placeholder">
          <ImageIcon size={18} aria-hidden="true" />
          <span>{error || (preview ? "文件不是图片" : "正在读取截图…")}</span>
        </div>
      )}
      <div className="image-view-copy">
        <strong>截图</strong>
        <span title={path}>{name}</span>
        {preview && <small>{`${preview.mimeType} · ${formatBytes(preview.size)}`}</small>}
      </div>
    </div>
  );
}

// ---------------------------------------------------------------------------
// Reasoning and notes

function ThinkingStatus() {
  return (
    <div className="thinking-status" role="status" aria-live="polite">
      <Brain className="thinking-status-icon" size={15} aria-hidden="true" />
      <span className="thinking-status-copy">
        <strong>正在思考</strong>
        <small>整理思路中…</small>
      </span>
      <LoaderCircle className="reasoning-thinking-spinner spin" size={14} aria-hidden="true" />
    </div>
  );
}

function Reasoning({
  item,
  context,
  streaming,
  compact,
}: {
  item: ThreadItem;
  context: ItemContext;
  streaming: boolean;
  compact: boolean;
}) {
  const lines = reasoningLines(item);
  const [open, setOpen] = useRememberedOpen(item.id);
  if (lines.length === 0) {
    if (!streaming) return null;
    if (compact) return <ThinkingStatus />;
    return (
      <div className="message-row message-row-agent thinking-status-row" {...anchor(item.id)}>
        <AgentAvatar src={context.agentAvatar} />
        <ThinkingStatus />
      </div>
    );
  }
  const isOpen = open ?? streaming;
  return (
    <details
      className={`reasoning-block ${streaming ? "is-streaming" : ""}`.trim()}
      open={isOpen}
      {...anchor(item.id)}
      // The browser reports the openings the page makes too: only a change
      // away from the page's own state is the reader's choice.
      onToggle={(event) => {
        const now = (event.currentTarget as HTMLDetailsElement).open;
        if (now !== isOpen) setOpen(now);
      }}
    >
      <summary>
        <Brain className="reasoning-icon" size={15} aria-hidden="true" />
        <span className="reasoning-heading">
          <strong>{streaming ? "正在思考" : "思考过程"}</strong>
          <span className="reasoning-preview">
            <Markdown text={lines[0]} unwrap />
          </span>
        </span>
        <ChevronDown className="reasoning-chevron" size={14} aria-hidden="true" />
      </summary>
      <div className="reasoning-content markdown-body">
        <Markdown text={lines.join("\n\n")} />
      </div>
    </details>
  );
}

function PlanNote({ item, text }: { item: ThreadItem; text: string }) {
  if (!text.trim()) return null;
  return (
    <div className="plan-note markdown-body message-selectable-content" {...anchor(item.id)}>
      <Markdown text={text} />
    </div>
  );
}

// ---------------------------------------------------------------------------
// Action cards

interface Card {
  icon: LucideIcon;
  title: string;
  subtitle?: string;
  status?: string;
  detail?: ReactNode;
  error?: boolean;
  startsOpen?: boolean;
}

function Section({ title, value, error }: { title: string; value: unknown; error?: boolean }) {
  return (
    <div className={error ? "is-error" : undefined}>
      <strong>{title}</strong>
      <pre>{toDisplayText(value)}</pre>
    </div>
  );
}

/** The card of an agent's action: a command, file changes, a tool call. */
function actionCard(item: ThreadItem): Card | null {
  const text = (value: unknown) => (isText(value) ? value : "");
  switch (item.type) {
    case "commandExecution":
      return {
        icon: Terminal,
        title: "执行命令",
        subtitle: text(item.command),
        status: text(item.status),
        detail: (
          <>
            {isNonBlank(item.cwd) && <code className="conversation-action-path">{item.cwd}</code>}
            {isNonBlank(item.aggregatedOutput) && <pre>{item.aggregatedOutput}</pre>}
            {item.exitCode !== null && item.exitCode !== undefined && <p>{`退出码：${String(item.exitCode)}`}</p>}
          </>
        ),
      };
    case "fileChange": {
      const changes = Array.isArray(item.changes) ? item.changes.filter(isObject) : [];
      return {
        icon: FileDiff,
        title: "修改文件",
        subtitle: `${changes.length} 个文件`,
        status: text(item.status),
        detail: (
          <div className="conversation-file-changes">
            {changes.map((change, i) => (
              <div key={i}>
                <code className="conversation-action-file">{text(change.path)}</code>
                {isNonBlank(change.diff) && <pre>{change.diff}</pre>}
              </div>
            ))}
          </div>
        ),
      };
    }
    case "mcpToolCall": {
      const hasResult = item.result !== undefined && item.result !== null;
      const hasError = item.error !== undefined && item.error !== null;
      return {
        icon: Wrench,
        title: "工具调用",
        subtitle: `${text(item.server)} · ${text(item.tool)}`,
        status: text(item.status),
        error: hasError,
        detail: (
          <div className="conversation-action-sections">
            <Section title="参数" value={item.arguments} />
            {hasResult && <Section title="结果" value={item.result} />}
            {hasError && <Section title="错误" value={item.error} error />}
          </div>
        ),
      };
    }
    case "dynamicToolCall":
      return {
        icon: Hammer,
        title: "动态工具",
        subtitle: [text(item.namespace), text(item.tool)].filter(Boolean).join(" · "),
        status: text(item.status),
        error: item.success === false,
        detail: (
          <div className="conversation-action-sections">
            <Section title="参数" value={item.arguments} />
            {item.contentItems !== undefined && <Section title="结果" value={item.contentItems} />}
          </div>
        ),
      };
    default:
      return null;
  }
}

/** The card of anything else the agent reports: searches, sub-agents, reviews, errors. */
function eventCard(item: ThreadItem, streaming: boolean): Card | null {
  const text = (value: unknown) => (isText(value) ? value : "");
  switch (item.type) {
    case "webSearch": {
      const shown = item.action !== undefined || item.results !== undefined;
      return {
        icon: Globe,
        title: "网络搜索",
        subtitle: text(item.query) || "搜索",
        detail: shown ? <pre>{toDisplayText({ action: item.action, results: item.results })}</pre> : undefined,
      };
    }
    case "collabAgentToolCall":
      return {
        icon: Users,
        title: "协作代理动作",
        subtitle: toDisplayText(item.tool),
        status: text(item.status),
        detail: (
          <pre>
            {toDisplayText({
              prompt: item.prompt,
              model: item.model,
              reasoningEffort: item.reasoningEffort,
              receiverThreadIds: item.receiverThreadIds,
              agentsStates: item.agentsStates,
            })}
          </pre>
        ),
      };
    case "subAgentActivity":
      return {
        icon: Bot,
        title: "子代理活动",
        subtitle: text(item.agentPath) || text(item.agentThreadId),
        status: text(item.kind),
      };
    case "sleep":
      return { icon: Clock, title: "等待", subtitle: sleepSeconds(item.durationMs) };
    case "imageGeneration":
      return {
        icon: Sparkles,
        title: "生成图片",
        subtitle: text(item.savedPath) || text(item.revisedPrompt),
        status: text(item.status),
        detail:
          isNonBlank(item.savedPath) || isNonBlank(item.result) ? (
            <>
              {isNonBlank(item.savedPath) && (
                <a href={item.savedPath} data-link-target={item.savedPath}>
                  预览生成图片
                </a>
              )}
              {isNonBlank(item.result) && <pre>{item.result}</pre>}
            </>
          ) : undefined,
      };
    case "enteredReviewMode":
      return { icon: ScanSearch, title: "进入审查模式", subtitle: text(item.review) };
    case "exitedReviewMode":
      return { icon: ScanSearch, title: "退出审查模式", subtitle: text(item.review) };
    case "contextCompaction":
      return { icon: ListTodo, title: "压缩会话上下文", subtitle: "已整理历史上下文" };
    case "hookPrompt": {
      const fragments = Array.isArray(item.fragments) ? item.fragments.filter(isObject).map((f) => text(f.text)) : [];
      return {
        icon: Sparkles,
        title: "Hook 消息",
        subtitle: fragments.join(" "),
        detail: <pre>{fragments.join("\n\n")}</pre>,
      };
    }
    case "turnError": {
      const error = (isObject(item.error) ? item.error : {}) as JsonObject;
      const message = text(error.message);
      // A retry goes on only while its turn runs: once the turn is stopped, nothing retries.
      const retrying = error.willRetry === true && streaming;
      const detail = [message, text(error.additionalDetails), toDisplayText(error.codexErrorInfo)]
        .filter((s) => s !== "")
        .join("\n\n");
      return {
        icon: CircleX,
        title: retrying ? "请求出错，正在重试" : "请求失败",
        subtitle: turnErrorMessage(message),
        status: retrying ? "inProgress" : error.willRetry === true ? "interrupted" : "failed",
        error: true,
        startsOpen: error.willRetry !== true,
        detail: detail ? <pre>{detail}</pre> : undefined,
      };
    }
    case "unknown":
      return {
        icon: FileText,
        title: `未识别消息 · ${text(item.itemType)}`,
        subtitle: "已保留服务端原始数据",
        detail: <pre>{toDisplayText(item.payload)}</pre>,
      };
    default:
      return null;
  }
}

function cardOf(item: ThreadItem, streaming: boolean): Card | null {
  return actionCard(item) ?? eventCard(item, streaming);
}

function ConversationAction({ item, card }: { item: ThreadItem; card: Card }) {
  const [open, setOpen] = useRememberedOpen(item.id);
  const Icon = card.icon;
  const label = card.status ? statusLabel(card.status) : "";
  const summary = (
    <>
      <span className="conversation-action-icon">
        <Icon size={15} aria-hidden="true" />
      </span>
      <span className="conversation-action-copy">
        <strong>{card.title}</strong>
        {card.subtitle ? <span>{card.subtitle}</span> : null}
      </span>
      {label ? <span className={`conversation-action-status state-${card.status}`}>{label}</span> : <span />}
    </>
  );
  const classes = `conversation-action ${card.error ? "is-error" : ""}`.trim();
  if (card.detail === undefined) {
    return (
      <div className={classes} {...anchor(item.id)}>
        <div className="conversation-action-summary">{summary}</div>
      </div>
    );
  }
  return (
    <details
      className={classes}
      open={open ?? card.startsOpen === true}
      onToggle={(event) => setOpen((event.currentTarget as HTMLDetailsElement).open)}
      {...anchor(item.id)}
    >
      <summary>
        {summary}
        <ChevronDown className="conversation-action-chevron" size={14} aria-hidden="true" />
      </summary>
      <div className="conversation-action-detail">{card.detail}</div>
    </details>
  );
}

// ---------------------------------------------------------------------------

export const ThreadItemView = memo(function ThreadItemView(props: ThreadItemViewProps) {
  const { item, context, turnId, isStreamingTurn = false, compact = false } = props;
  switch (item.type) {
    case "userMessage":
      return (
        <UserMessage
          item={item}
          context={context}
          turnId={turnId}
          canEdit={props.canEditUserMessage === true}
          onEdit={props.onEditUserMessage}
        />
      );
    case "agentMessage":
      return <AgentMessage item={item} context={context} turnId={turnId} />;
    case "imageView":
      return <ImageViewMessage item={item} context={context} />;
    case "reasoning":
      return <Reasoning item={item} context={context} streaming={isStreamingTurn} compact={compact} />;
    case "plan":
      return <PlanNote item={item} text={isText(item.text) ? item.text : ""} />;
    default: {
      if (isTodoList(item)) return <PlanNote item={item} text={todoText(item)} />;
      const card = cardOf(item, isStreamingTurn);
      return card ? <ConversationAction item={item} card={card} /> : null;
    }
  }
});
