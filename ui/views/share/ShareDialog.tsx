// The share dialog: pick messages of a conversation, publish them as a page
// on the local network, and manage the links already made for it.

import { Check, Copy, LoaderCircle, Pencil, Save, Share2, Trash2, X } from "lucide-react";
import { useEffect, useMemo, useRef, useState, type KeyboardEvent } from "react";

import {
  initialSelection,
  selectableMessages,
  type SelectableMessage,
  type ShareSelection,
} from "../../lib/share-thread";
import { formatDateTime } from "../../lib/conversation-display";
import type { ThreadState } from "../../lib/thread-model";
import { copyText } from "../../state/desktop";
import type { ThreadShare } from "../../state/records";
import type { PageState } from "../../state/page-state";
import { toasts } from "../../state/toasts";
import { Modal } from "../common/Modal";
import { usePage } from "../use-page";

export interface ShareRequest {
  /** A new id reopens the dialog, even for the same conversation. */
  id: number;
  threadId: string;
  initialTurnId?: string;
}

export interface ShareDialogProps {
  page: PageState;
  request: ShareRequest;
  onClose: () => void;
  /** Copies a text; the shell's clipboard by default. */
  copy?: (text: string) => Promise<void>;
}

const dateTime = (ms: number | null) => (ms === null ? "" : formatDateTime(ms));

type Busy = "" | "creating" | "deleting" | "saving";

export function ShareDialog({ page, request, onClose, copy = copyText }: ShareDialogProps) {
  const shares = usePage(page, (f) => f.threadShares);
  const [thread, setThread] = useState<ThreadState | null>(null);
  const [loading, setLoading] = useState(true);
  const [selected, setSelected] = useState<ReadonlySet<string>>(new Set());
  const [error, setError] = useState("");
  const [busy, setBusy] = useState<Busy>("");
  const [result, setResult] = useState<string | null>(null);
  const [copied, setCopied] = useState(false);
  const [editing, setEditing] = useState<{ id: string; title: string } | null>(null);
  const [confirming, setConfirming] = useState<ThreadShare | null>(null);
  const opened = useRef(0);

  // Each request is a fresh dialog (its owner keys it by the request's id),
  // so only the loading happens here.
  useEffect(() => {
    const attempt = ++opened.current;
    void page.loadThreadForShare(request.threadId).then((loaded) => {
      if (attempt !== opened.current) return;
      setLoading(false);
      if (!loaded) {
        setError("无法加载这个会话");
        return;
      }
      setThread(loaded);
      const messages = selectableMessages(loaded);
      if (messages.length === 0) setError("当前会话没有可分享的历史消息");
      setSelected(new Set(initialSelection(messages, request.initialTurnId)));
    });
  }, [page, request.id, request.threadId, request.initialTurnId]);

  const messages = useMemo(() => (thread ? selectableMessages(thread) : []), [thread]);
  const links = useMemo(
    () => shares.filter((share) => share.threadId === request.threadId),
    [shares, request.threadId],
  );
  const locked = busy !== "";

  const close = () => {
    if (!locked) onClose();
  };

  const changeSelection = (next: ReadonlySet<string>) => {
    setSelected(next);
    setResult(null);
  };
  const toggle = (key: string) => {
    const next = new Set(selected);
    if (next.has(key)) next.delete(key);
    else next.add(key);
    changeSelection(next);
  };
  const group = (members: SelectableMessage[]) => {
    const all = members.length > 0 && members.every((m) => selected.has(m.key));
    const next = new Set(selected);
    for (const m of members) {
      if (all) next.delete(m.key);
      else next.add(m.key);
    }
    changeSelection(next);
  };
  const users = messages.filter((m) => m.author === "user");
  const agents = messages.filter((m) => m.author === "agent");
  const allOf = (members: SelectableMessage[]) => members.length > 0 && members.every((m) => selected.has(m.key));

  const create = async () => {
    if (!thread || selected.size === 0 || locked) return;
    setBusy("creating");
    setError("");
    const picked: ShareSelection[] = messages
      .filter((m) => selected.has(m.key))
      .map(({ turnId, itemId }) => ({ turnId, itemId }));
    const created = await page.createShare(thread, picked);
    setBusy("");
    if (!created) {
      setError("创建分享失败，请确认桌面端与局域网连接状态");
      return;
    }
    setResult(created.url);
    try {
      await copy(created.url);
    } catch {
      setError("分享地址已生成，但复制失败，请点击复制按钮重试");
      return;
    }
    toasts.success(created.gatewayStarted ? "已开启局域网连接，分享地址已复制" : "分享地址已复制");
    onClose();
  };

  const copyResult = async () => {
    if (!result) return;
    try {
      await copy(result);
      setCopied(true);
    } catch {
      setError("复制失败，请手动选择访问地址");
    }
  };

  const copyLink = async (share: ThreadShare) => {
    try {
      await copy(share.url);
      toasts.success("分享地址已复制");
    } catch {
      setError("复制失败，请稍后重试");
    }
  };

  const saveTitle = async () => {
    if (!editing || locked) return;
    const share = links.find((s) => s.id === editing.id);
    if ((share?.title ?? "").trim() === editing.title.trim()) {
      setEditing(null);
      return;
    }
    setBusy("saving");
    const ok = await page.updateThreadShareTitle(editing.id, editing.title);
    setBusy("");
    if (!ok) {
      setError("修改分享标题失败，请稍后重试");
      return;
    }
    toasts.success(editing.title.trim() === "" ? "分享标题已清除" : "分享标题已更新");
    setEditing(null);
  };

  const titleKeys = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key === "Enter") {
      event.preventDefault();
      void saveTitle();
    } else if (event.key === "Escape") {
      event.preventDefault();
      event.stopPropagation();
      setEditing(null);
    }
  };

  const remove = async () => {
    if (!confirming || locked) return;
    setBusy("deleting");
    const ok = await page.closeThreadShare(confirming.id);
    setBusy("");
    if (!ok) {
      setError("删除分享链接失败，请稍后重试");
      return;
    }
    if (editing?.id === confirming.id) setEditing(null);
    setConfirming(null);
    toasts.success("分享链接已删除");
  };

  const confirmDialog = confirming && (
    <Modal
      backdropClassName="modal-backdrop share-delete-backdrop"
      className="delete-dialog share-delete-dialog"
      role="alertdialog"
      labelledBy="share-delete-title"
      onDismiss={() => !locked && setConfirming(null)}
      footer={
        <>
          <button type="button" className="button-secondary" disabled={locked} onClick={() => setConfirming(null)}>
            取消
          </button>
          <button type="button" className="button-danger" disabled={locked} onClick={() => void remove()}>
            确认删除
          </button>
        </>
      }
    >
      <div className="delete-dialog-body">
        <span className="delete-dialog-symbol" aria-hidden="true">
          <Trash2 size={17} />
        </span>
        <div>
          <h3 id="share-delete-title">删除这个分享链接？</h3>
          <p>{`“${confirming.title?.trim() || "未命名分享"}” 删除后将立即无法访问，此操作无法撤销。`}</p>
          <code>{confirming.url}</code>
        </div>
      </div>
    </Modal>
  );

  return (
    <Modal
      backdropClassName="modal-backdrop share-backdrop"
      className="share-dialog"
      as="section"
      labelledBy="share-dialog-title"
      onDismiss={close}
      onBackdropContextMenu={(event) => event.preventDefault()}
      beside={confirmDialog}
    >
      <header className="share-heading">
        <span className="share-mark" aria-hidden="true">
          <Share2 size={18} />
        </span>
        <div>
          <h2 id="share-dialog-title">分享历史对话</h2>
          <p>
            {links.length > 0
              ? "管理已生成的链接，或重新选择消息创建新的分享。"
              : "勾选需要分享的用户消息和 Assistant 消息，可自由多选。"}
          </p>
        </div>
        <button type="button" title="关闭" aria-label="关闭分享窗口" disabled={locked} onClick={close}>
          <X size={16} aria-hidden="true" />
        </button>
      </header>
      <div className="share-body">
        {links.length > 0 && (
          <section className="share-existing">
            <div className="share-existing-heading">
              <strong>已分享链接</strong>
              <span>{`${links.length} 个`}</span>
            </div>
            <div className="share-existing-list">
              {links.map((share) => {
                const isEditing = editing?.id === share.id;
                return (
                  <div className="share-existing-item" key={share.id}>
                    <div className="share-existing-copy">
                      {isEditing ? (
                        <input
                          className="share-title-input"
                          aria-label="分享链接展示标题"
                          placeholder="输入展示标题"
                          maxLength={80}
                          autoFocus
                          disabled={locked}
                          value={editing.title}
                          onChange={(event) => setEditing({ id: share.id, title: event.target.value })}
                          onKeyDown={titleKeys}
                        />
                      ) : (
                        <strong>{share.title?.trim() || "未命名分享"}</strong>
                      )}
                      <span>{share.url}</span>
                      <small>{dateTime(share.createdAt)}</small>
                    </div>
                    <button
                      type="button"
                      title={isEditing ? "保存展示标题" : "编辑展示标题"}
                      aria-label={isEditing ? "保存展示标题" : "编辑展示标题"}
                      disabled={locked}
                      onClick={() =>
                        isEditing ? void saveTitle() : setEditing({ id: share.id, title: share.title ?? "" })
                      }
                    >
                      {isEditing ? <Save size={14} aria-hidden="true" /> : <Pencil size={14} aria-hidden="true" />}
                    </button>
                    <button
                      type="button"
                      title="复制分享地址"
                      aria-label="复制分享地址"
                      disabled={locked}
                      onClick={() => void copyLink(share)}
                    >
                      <Copy size={14} aria-hidden="true" />
                    </button>
                    <button
                      type="button"
                      className="share-close-button"
                      title="删除分享链接"
                      aria-label="删除分享链接"
                      disabled={locked}
                      onClick={() => setConfirming(share)}
                    >
                      <Trash2 size={14} aria-hidden="true" />
                    </button>
                  </div>
                );
              })}
            </div>
          </section>
        )}
        {loading ? (
          <div className="share-loading">
            <LoaderCircle className="spin" size={16} aria-hidden="true" />
            <span>正在加载完整会话…</span>
          </div>
        ) : (
          messages.length > 0 && (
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
                      <input
                        type="checkbox"
                        checked={isSelected}
                        disabled={locked}
                        onChange={() => toggle(message.key)}
                      />
                      <span className="share-message-check" aria-hidden="true">
                        {isSelected && <Check size={13} />}
                      </span>
                      <div className="share-message-copy">
                        <strong>{message.author === "user" ? "你" : "Assistant"}</strong>
                        <span>{message.text || (message.author === "user" ? "图片或附件消息" : "")}</span>
                        <small>{dateTime(message.time)}</small>
                      </div>
                    </label>
                  );
                })}
              </div>
            </div>
          )
        )}
        {error && (
          <div className="share-error" role="alert">
            {error}
          </div>
        )}
        {result && (
          <div className="share-result">
            <label htmlFor="share-result-address">局域网访问地址</label>
            <div>
              <input id="share-result-address" readOnly value={result} onFocus={(e) => e.currentTarget.select()} />
              <button type="button" onClick={() => void copyResult()}>
                <Copy size={13} aria-hidden="true" />
                {copied ? "已复制" : "复制"}
              </button>
            </div>
            <small>链接仅在当前桌面端网关运行期间有效；其他设备首次访问可能需要确认自签名证书。</small>
          </div>
        )}
      </div>
      <footer className="share-actions">
        <button type="button" disabled={locked} onClick={close}>
          取消
        </button>
        <button
          type="button"
          disabled={locked || loading || !thread || selected.size === 0}
          onClick={() => void create()}
        >
          {busy === "creating" ? (
            <>
              <LoaderCircle className="spin" size={14} aria-hidden="true" />
              正在生成…
            </>
          ) : result ? (
            "重新生成地址"
          ) : (
            "生成访问地址"
          )}
        </button>
      </footer>
    </Modal>
  );
}
