// The composer's attachments: the attach button and its menu, the page's
// hidden file inputs (or the native picker in the phone app), paste and drag
// and drop of files, and the chips of what will be sent with the prompt.

import { Camera, File as FileIcon, Image as ImageIcon, LoaderCircle, Paperclip, X } from "lucide-react";
import {
  useCallback,
  useEffect,
  useMemo,
  useRef,
  useState,
  type ClipboardEvent,
  type DragEvent,
  type ReactNode,
} from "react";
import { createPortal } from "react-dom";

import { formatBytes } from "../../lib/conversation-display";
import { errorText } from "../../lib/json";
import type { PickerMode, StagedAttachment } from "../../state/records";
import { Modal } from "../common/Modal";
import { later } from "../common/later";
import type { ImagePreviewRequest } from "../conversation/local-files";
import {
  attachmentName,
  attachmentSize,
  attachmentType,
  carriesFiles,
  pastedFiles,
  pickedFile,
  previewUrl,
  stagedFile,
  type ComposerAttachment,
} from "./attachments";

const ImagePreviewDialog = later("ImagePreviewDialog");

export const PICKER_FAILED_TEXT = "无法打开系统文件选择器";

/** The native picker of the phone app: staged files, or a rejection with the user's text. */
export type NativePicker = (mode: PickerMode) => Promise<StagedAttachment[]>;

export interface AttachmentOptions {
  /** Appends to the composer's current list (called after awaits too). */
  add: (more: ComposerAttachment[]) => void;
  /** The pane is disabled or a send is in progress. */
  busy: boolean;
  /** Set in the phone app inside the shell; otherwise the page's own file inputs are used. */
  nativePicker?: NativePicker;
  setError: (text: string) => void;
}

type InputName = "files" | "pictures" | "camera";

/**
 * The state and handlers of attaching: `form` goes onto the composer's form
 * (drag and drop), `onPaste` onto its text area; `button` and `overlays` are
 * placed where they show.
 */
export function useComposerAttachments({ add, busy, nativePicker, setError }: AttachmentOptions) {
  const [menuOpen, setMenuOpen] = useState(false);
  const [picking, setPicking] = useState(false);
  const [drag, setDrag] = useState({ depth: 0, shown: false });
  const pickRunning = useRef(false);
  const inputs = useRef<Partial<Record<InputName, HTMLInputElement | null>>>({});

  // Becoming disabled or starting a send closes the menu and forgets a drag.
  const [wasBusy, setWasBusy] = useState(busy);
  if (busy !== wasBusy) {
    setWasBusy(busy);
    if (busy) {
      setMenuOpen(false);
      setDrag({ depth: 0, shown: false });
    }
  }

  const pickNative = async (mode: PickerMode) => {
    if (!nativePicker || pickRunning.current) return;
    pickRunning.current = true;
    setMenuOpen(false);
    setError("");
    setPicking(true);
    try {
      const staged = await nativePicker(mode);
      add(staged.map(stagedFile));
    } catch (failure) {
      setError(errorText(failure) || PICKER_FAILED_TEXT);
    } finally {
      pickRunning.current = false;
      setPicking(false);
    }
  };

  const openInput = (name: InputName) => {
    setMenuOpen(false);
    inputs.current[name]?.click();
  };

  const fromInput = (input: HTMLInputElement) => {
    const files = Array.from(input.files ?? []);
    // Reset so that choosing the same file again still reports a change.
    input.value = "";
    if (files.length === 0) return;
    setError("");
    add(files.map(pickedFile));
  };

  const onPaste = (event: ClipboardEvent<HTMLTextAreaElement>) => {
    const files = pastedFiles(event.clipboardData);
    if (files.length === 0) return;
    event.preventDefault();
    setError("");
    add(files.map(pickedFile));
  };

  const form = {
    onDragEnter: (event: DragEvent<HTMLElement>) => {
      if (!carriesFiles(event.dataTransfer)) return;
      event.preventDefault();
      setDrag((d) => ({ depth: d.depth + 1, shown: d.shown || !busy }));
    },
    onDragOver: (event: DragEvent<HTMLElement>) => {
      if (!carriesFiles(event.dataTransfer)) return;
      event.preventDefault();
      event.dataTransfer.dropEffect = busy ? "none" : "copy";
    },
    onDragLeave: (event: DragEvent<HTMLElement>) => {
      if (!carriesFiles(event.dataTransfer)) return;
      setDrag((d) => {
        const depth = Math.max(0, d.depth - 1);
        return { depth, shown: depth > 0 && d.shown };
      });
    },
    onDrop: (event: DragEvent<HTMLElement>) => {
      if (!carriesFiles(event.dataTransfer)) return;
      event.preventDefault();
      setDrag({ depth: 0, shown: false });
      if (busy) return;
      const files = Array.from(event.dataTransfer.files ?? []);
      if (files.length > 0) add(files.map(pickedFile));
    },
  };

  const native = nativePicker !== undefined;
  const button = (
    <button
      type="button"
      className="composer-action attach-action"
      title="添加图片或文件"
      aria-label="添加图片或文件"
      aria-haspopup="dialog"
      aria-expanded={menuOpen}
      disabled={busy || picking}
      onClick={() => setMenuOpen(true)}
    >
      {picking ? (
        <LoaderCircle className="composer-spinner" size={15} aria-hidden="true" />
      ) : (
        <Paperclip size={15} aria-hidden="true" />
      )}
    </button>
  );

  const input = (name: InputName, label: string, extra: { accept?: string; capture?: "environment" }) => (
    <input
      ref={(element) => {
        inputs.current[name] = element;
      }}
      className="attachment-input"
      type="file"
      multiple
      aria-label={label}
      tabIndex={-1}
      {...extra}
      onChange={(event) => fromInput(event.currentTarget)}
    />
  );

  const overlays = (
    <>
      {!native && (
        <>
          {input("files", "选择文件", {})}
          {input("pictures", "从相册选择", { accept: "image/*" })}
          {input("camera", "拍照", { accept: "image/*", capture: "environment" })}
        </>
      )}
      {menuOpen && (
        <AttachmentMenu onClose={() => setMenuOpen(false)}>
          <button type="button" onClick={() => (native ? void pickNative("image") : openInput("pictures"))}>
            <ImageIcon size={17} aria-hidden="true" />
            从相册选择
          </button>
          {!native && (
            <button type="button" onClick={() => openInput("camera")}>
              <Camera size={17} aria-hidden="true" />
              拍照
            </button>
          )}
          <button type="button" onClick={() => (native ? void pickNative("document") : openInput("files"))}>
            <FileIcon size={17} aria-hidden="true" />
            选择文件
          </button>
        </AttachmentMenu>
      )}
    </>
  );

  return { button, overlays, form, onPaste, dragging: drag.shown, picking, menuOpen };
}

/** The sheet of attach choices; "取消" takes the focus, Escape and the backdrop close it. */
export function AttachmentMenu({ children, onClose }: { children: ReactNode; onClose: () => void }) {
  const cancel = useRef<HTMLButtonElement>(null);
  // Focus moves to 取消 once, when the sheet opens; redraws of the composer leave it where the user put it.
  return (
    <Modal
      portal
      backdropClassName="attachment-menu-backdrop"
      className="attachment-menu"
      id="attachment-action-menu"
      labelledBy="attachment-action-menu-heading"
      initialFocus={cancel}
      onDismiss={onClose}
    >
      <h2 id="attachment-action-menu-heading">添加附件</h2>
      {children}
      <button type="button" className="attachment-menu-cancel" ref={cancel} onClick={onClose}>
        取消
      </button>
    </Modal>
  );
}

/** The chips of the attachments to send, with their previews and remove buttons. */
export function AttachmentChips({
  attachments,
  onRemove,
}: {
  attachments: readonly ComposerAttachment[];
  onRemove: (index: number) => void;
}) {
  const [preview, setPreview] = useState<ImagePreviewRequest | null>(null);
  // Object URLs live as long as this list: a new list, or the chips going away, releases them.
  const urls = useMemo(() => attachments.map((a) => previewUrl(a, (file) => URL.createObjectURL(file))), [attachments]);
  useEffect(
    () => () => {
      for (const url of urls) if (url?.startsWith("blob:")) URL.revokeObjectURL(url);
    },
    [urls],
  );
  const close = useCallback(() => setPreview(null), []);
  if (attachments.length === 0) return null;
  return (
    <>
      <ul className="composer-attachments" aria-label="待发送附件">
        {attachments.map((attachment, index) => {
          const name = attachmentName(attachment);
          const url = urls[index];
          const picture = attachment.source === "native" && attachmentType(attachment).startsWith("image/");
          return (
            <li className="composer-attachment" key={index}>
              {url ? (
                <button
                  type="button"
                  className="composer-attachment-preview is-previewable"
                  title="预览图片"
                  aria-label={`预览图片 ${name}`}
                  onClick={() => setPreview({ url, alt: name })}
                >
                  <img src={url} alt="" />
                </button>
              ) : (
                <button type="button" className="composer-attachment-preview" aria-label={name} disabled>
                  {picture ? <ImageIcon size={15} aria-hidden="true" /> : <FileIcon size={15} aria-hidden="true" />}
                </button>
              )}
              <span className="composer-attachment-copy">
                <span title={name}>{name}</span>
                <small>{formatBytes(attachmentSize(attachment))}</small>
              </span>
              <button type="button" title="移除附件" aria-label={`移除附件 ${name}`} onClick={() => onRemove(index)}>
                <X size={12} aria-hidden="true" />
              </button>
            </li>
          );
        })}
      </ul>
      {preview &&
        createPortal(<ImagePreviewDialog key={preview.url} request={preview} onClose={close} />, document.body)}
    </>
  );
}
