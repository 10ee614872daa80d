// What a click on a link in the conversation opens: the menu for a local file
// (preview inside the page, copy the path) and the menu for a web address
// (open in the default browser, copy).

import { AppWindow, Copy, ExternalLink, Eye, LoaderCircle } from "lucide-react";
import { useRef, useState } from "react";

import { copyText, inDesktopShell, openUrl } from "../../state/desktop";
import { Modal } from "../common/Modal";
import { readLocalFile, type LocalFilePreview } from "./local-files";

const errorOf = (failure: unknown) => (failure instanceof Error ? failure.message : String(failure));

/** Opens an address outside the page: the system's browser in the shell, else a new browsing context. */
export async function openOutside(url: string): Promise<void> {
  if (inDesktopShell()) {
    await openUrl(url);
    return;
  }
  const opened = window.open(url, "_blank", "noopener,noreferrer");
  // With "noopener" the browser answers null even when it opened; only a thrown refusal is known.
  void opened;
}

export function ExternalLinkMenu({
  url,
  onClose,
  onOpenInApp,
}: {
  url: string;
  onClose: () => void;
  /** Offered in the phone run mode: opens the address in the in-app browser. */
  onOpenInApp?: (url: string) => void;
}) {
  const [opening, setOpening] = useState(false);
  const [error, setError] = useState("");
  const first = useRef<HTMLButtonElement>(null);
  return (
    <Modal
      backdropClassName="modal-backdrop external-link-backdrop"
      className="external-link-menu"
      labelledBy="external-link-title"
      initialFocus={first}
      onDismiss={() => !opening && onClose()}
    >
      <div className="external-link-menu-heading">
        <strong id="external-link-title">打开外部链接</strong>
        <span title={url}>{url}</span>
      </div>
      {error && <p>{error}</p>}
      {onOpenInApp && (
        <button
          type="button"
          ref={first}
          disabled={opening}
          onClick={() => {
            onOpenInApp(url);
            onClose();
          }}
        >
          <AppWindow size={15} aria-hidden="true" />
          在应用内打开
        </button>
      )}
      <button
        type="button"
        ref={onOpenInApp ? undefined : first}
        disabled={opening}
        onClick={async () => {
          setOpening(true);
          setError("");
          try {
            await openOutside(url);
            onClose();
          } catch {
            setError("无法打开链接，请复制后手动打开");
          } finally {
            setOpening(false);
          }
        }}
      >
        <ExternalLink size={15} aria-hidden="true" />
        在默认浏览器中打开
      </button>
      <button type="button" disabled={opening} onClick={() => copyText(url).then(onClose, () => undefined)}>
        <Copy size={15} aria-hidden="true" />
        复制链接
      </button>
      <button type="button" className="external-link-menu-cancel" disabled={opening} onClick={onClose}>
        {opening ? "正在打开…" : "取消"}
      </button>
    </Modal>
  );
}

export interface LocalFileMenuProps {
  path: string;
  cwd: string;
  sessionPaths: readonly string[];
  onPreview: (preview: LocalFilePreview, sourcePath: string) => void;
  onClose: () => void;
}

export function LocalFileMenu({ path, cwd, sessionPaths, onPreview, onClose }: LocalFileMenuProps) {
  const [reading, setReading] = useState(false);
  const [error, setError] = useState("");
  const first = useRef<HTMLButtonElement>(null);
  return (
    <Modal
      backdropClassName="modal-backdrop external-link-backdrop"
      className="external-link-menu local-file-menu"
      labelledBy="local-file-title"
      initialFocus={first}
      onDismiss={() => !reading && onClose()}
    >
      <div className="external-link-menu-heading">
        <strong id="local-file-title">打开本机文件</strong>
        <span title={path}>{path}</span>
      </div>
      {error && <p>{error}</p>}
      <button
        type="button"
        ref={first}
        disabled={reading}
        onClick={async () => {
          if (!cwd) {
            setError("当前会话没有可用的工作目录");
            return;
          }
          setReading(true);
          setError("");
          try {
            const preview = await readLocalFile(path, cwd, sessionPaths);
            onPreview(preview, path);
            onClose();
          } catch (failure) {
            setError(errorOf(failure));
          } finally {
            setReading(false);
          }
        }}
      >
        {reading ? (
          <LoaderCircle className="spin" size={15} aria-hidden="true" />
        ) : (
          <Eye size={15} aria-hidden="true" />
        )}
        {reading ? "正在传输文件…" : "在应用内预览"}
      </button>
      <button type="button" disabled={reading} onClick={() => copyText(path).then(onClose, () => undefined)}>
        <Copy size={15} aria-hidden="true" />
        复制文件路径
      </button>
      <button type="button" className="external-link-menu-cancel" disabled={reading} onClick={onClose}>
        取消
      </button>
    </Modal>
  );
}
