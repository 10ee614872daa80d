// The share dialog: pick messages of a conversation, publish them as a page
// on the local network, and manage the links already made for it.

import { Copy, LoaderCircle, Share2, X } from "lucide-react";
import { useEffect, useMemo, useRef, useState } from "react";

import { initialSelection, selectableMessages, type ShareSelection } from "../../lib/share-thread";
import type { ThreadState } from "../../lib/thread-model";
import { copyText } from "../../state/desktop";
import type { ThreadShare } from "../../state/records";
import type { PageState } from "../../state/page-state";
import { toasts } from "../../state/toasts";
import { Modal } from "../common/Modal";
import { usePage } from "../use-page";
import { DeleteShareDialog } from "./DeleteShareDialog";
import { MessagePicker } from "./MessagePicker";
import { ShareLinks, type TitleEdit } from "./ShareLinks";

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

type Busy = "" | "creating" | "deleting" | "saving";

/** The conversation to pick from, loaded whole, and the messages picked. */
function useShareThread(page: PageState, request: ShareRequest, setError: (text: string) => void) {
  const [thread, setThread] = useState<ThreadState | null>(null);
  const [loading, setLoading] = useState(true);
  const [selected, setSelected] = useState<ReadonlySet<string>>(new Set());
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
  }, [page, request.id, request.threadId, request.initialTurnId, setError]);

  const messages = useMemo(() => (thread ? selectableMessages(thread) : []), [thread]);
  return { thread, loading, messages, selected, setSelected };
}

interface LinkEditInputs {
  page: PageState;
  links: readonly ThreadShare[];
  locked: boolean;
  setBusy: (busy: Busy) => void;
  setError: (text: string) => void;
  copy: (text: string) => Promise<void>;
}

/** The links already made: copy one, edit its title, delete it after asking. */
function useLinkEdits({ page, links, locked, setBusy, setError, copy }: LinkEditInputs) {
  const [editing, setEditing] = useState<TitleEdit | null>(null);
  const [confirming, setConfirming] = useState<ThreadShare | null>(null);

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

  return { editing, setEditing, confirming, setConfirming, copyLink, saveTitle, remove };
}

function ShareHeading({ hasLinks, locked, onClose }: { hasLinks: boolean; locked: boolean; onClose: () => void }) {
  return (
    <header className="share-heading">
      <span className="share-mark" aria-hidden="true">
        <Share2 size={18} />
      </span>
      <div>
        <h2 id="share-dialog-title">分享历史对话</h2>
        <p>
          {hasLinks
            ? "管理已生成的链接，或重新选择消息创建新的分享。"
            : "勾选需要分享的用户消息和 Assistant 消息，可自由多选。"}
        </p>
      </div>
      <button type="button" title="关闭" aria-label="关闭分享窗口" disabled={locked} onClick={onClose}>
        <X size={16} aria-hidden="true" />
      </button>
    </header>
  );
}

/** The address just made, to copy again. */
function ShareResult({ address, copied, onCopy }: { address: string; copied: boolean; onCopy: () => void }) {
  return (
    <div className="share-result">
      <label htmlFor="share-result-address">局域网访问地址</label>
      <div>
        <input id="share-result-address" readOnly value={address} onFocus={(e) => e.currentTarget.select()} />
        <button type="button" onClick={onCopy}>
          <Copy size={13} aria-hidden="true" />
          {copied ? "已复制" : "复制"}
        </button>
      </div>
      <small>链接仅在当前桌面端网关运行期间有效；其他设备首次访问可能需要确认自签名证书。</small>
    </div>
  );
}

export function ShareDialog({ page, request, onClose, copy = copyText }: ShareDialogProps) {
  const shares = usePage(page, (f) => f.threadShares);
  const [error, setError] = useState("");
  const { thread, loading, messages, selected, setSelected } = useShareThread(page, request, setError);
  const [busy, setBusy] = useState<Busy>("");
  const [result, setResult] = useState<string | null>(null);
  const [copied, setCopied] = useState(false);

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

  const linkEdits = useLinkEdits({ page, links, locked, setBusy, setError, copy });

  const { confirming, setConfirming } = linkEdits;
  const confirmDialog = confirming && (
    <DeleteShareDialog
      share={confirming}
      locked={locked}
      onCancel={() => setConfirming(null)}
      onConfirm={() => void linkEdits.remove()}
    />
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
      <ShareHeading hasLinks={links.length > 0} locked={locked} onClose={close} />
      <div className="share-body">
        {links.length > 0 && (
          <ShareLinks
            links={links}
            editing={linkEdits.editing}
            locked={locked}
            onEdit={linkEdits.setEditing}
            onSaveTitle={() => void linkEdits.saveTitle()}
            onCopy={(share) => void linkEdits.copyLink(share)}
            onDelete={setConfirming}
          />
        )}
        {loading ? (
          <div className="share-loading">
            <LoaderCircle className="spin" size={16} aria-hidden="true" />
            <span>正在加载完整会话…</span>
          </div>
        ) : (
          messages.length > 0 && (
            <MessagePicker messages={messages} selected={selected} locked={locked} onChange={changeSelection} />
          )
        )}
        {error && (
          <div className="share-error" role="alert">
            {error}
          </div>
        )}
        {result && <ShareResult address={result} copied={copied} onCopy={() => void copyResult()} />}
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
