// Local files and pictures of a conversation: the picture viewer with zoom
// and pan, and the file viewer.

import { FileQuestion, Minus, Plus, Maximize, X } from "lucide-react";
import { useEffect, useMemo, useRef, useState, type PointerEvent } from "react";

import { formatBytes } from "../../lib/conversation-display";
import { Modal } from "../common/Modal";
import type { ImagePreviewRequest, LocalFilePreview } from "./local-files";

// ---------------------------------------------------------------------------
// The picture viewer

interface View {
  scale: number;
  x: number;
  y: number;
}

const START: View = { scale: 1, x: 0, y: 0 };

export function clampView(view: View, picture: { w: number; h: number }, viewport: { w: number; h: number }): View {
  const scale = Math.min(4, Math.max(1, view.scale));
  const boundX = Math.max(0, (picture.w * scale - viewport.w) / 2);
  const boundY = Math.max(0, (picture.h * scale - viewport.h) / 2);
  return {
    scale,
    // "+ 0" turns a negative zero into zero.
    x: Math.min(boundX, Math.max(-boundX, view.x)) + 0,
    y: Math.min(boundY, Math.max(-boundY, view.y)) + 0,
  };
}

/** The view after zooming to `target` at a point offset (ax, ay) from the viewport's centre. */
export function zoomAt(view: View, target: number, ax: number, ay: number): View {
  const scale = Math.min(4, Math.max(1, target));
  return { scale, x: ax - ((ax - view.x) / view.scale) * scale, y: ay - ((ay - view.y) / view.scale) * scale };
}

export interface PinchStart {
  distance: number;
  scale: number;
  /** The picture point under the midpoint, in unscaled picture coordinates from the viewport's centre. */
  anchorX: number;
  anchorY: number;
}

/** The start of a two-finger pinch at midpoint (mx, my) from the viewport's centre. */
export function pinchStart(view: View, distance: number, mx: number, my: number): PinchStart {
  return { distance, scale: view.scale, anchorX: (mx - view.x) / view.scale, anchorY: (my - view.y) / view.scale };
}

/** The view while pinching: the scale follows the fingers' distance, the anchor stays under the midpoint. */
export function pinchView(start: PinchStart, distance: number, mx: number, my: number): View {
  const scale = Math.min(4, Math.max(1, (start.scale * distance) / Math.max(1, start.distance)));
  return { scale, x: mx - start.anchorX * scale, y: my - start.anchorY * scale };
}

interface ZoomToolbarProps {
  view: View;
  /** Zooms about the centre by a step of the scale. */
  onZoomBy: (step: number) => void;
  onFit: () => void;
}

function ZoomToolbar({ view, onZoomBy, onFit }: ZoomToolbarProps) {
  return (
    <div className="image-preview-toolbar" aria-label="图片缩放控制">
      <button
        type="button"
        title="缩小"
        aria-label="缩小图片"
        disabled={view.scale <= 1}
        onClick={() => onZoomBy(-0.5)}
      >
        <Minus size={14} aria-hidden="true" />
      </button>
      <span aria-live="polite">{`${Math.round(view.scale * 100)}%`}</span>
      <button type="button" title="放大" aria-label="放大图片" disabled={view.scale >= 4} onClick={() => onZoomBy(0.5)}>
        <Plus size={14} aria-hidden="true" />
      </button>
      <button
        type="button"
        title="适应窗口"
        aria-label="使图片适应窗口"
        disabled={view.scale === 1 && view.x === 0 && view.y === 0}
        onClick={onFit}
      >
        <Maximize size={14} aria-hidden="true" />
      </button>
    </div>
  );
}

export function ImagePreviewDialog({ request, onClose }: { request: ImagePreviewRequest; onClose: () => void }) {
  const [view, setView] = useState<View>(START);
  const viewport = useRef<HTMLDivElement>(null);
  const picture = useRef<HTMLImageElement>(null);
  const close = useRef<HTMLButtonElement>(null);
  const pan = useRef<{ id: number; x: number; y: number } | null>(null);
  const pointers = useRef(new Map<number, { x: number; y: number }>());
  const pinch = useRef<PinchStart | null>(null);

  const sizes = () => ({
    picture: { w: picture.current?.offsetWidth ?? 0, h: picture.current?.offsetHeight ?? 0 },
    viewport: { w: viewport.current?.clientWidth ?? 0, h: viewport.current?.clientHeight ?? 0 },
  });
  const apply = (next: View) => {
    const s = sizes();
    setView(clampView(next, s.picture, s.viewport));
  };
  const offsetOf = (clientX: number, clientY: number) => {
    const rect = viewport.current!.getBoundingClientRect();
    return { ax: clientX - rect.left - rect.width / 2, ay: clientY - rect.top - rect.height / 2 };
  };

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "+" || event.key === "=") setView((v) => clampWith(zoomAt(v, v.scale + 0.5, 0, 0)));
      else if (event.key === "-") setView((v) => clampWith(zoomAt(v, v.scale - 0.5, 0, 0)));
      else if (event.key === "0") setView(START);
    };
    const onResize = () => setView((v) => clampWith(v));
    const clampWith = (v: View) => {
      const s = sizes();
      return clampView(v, s.picture, s.viewport);
    };
    window.addEventListener("keydown", onKey);
    window.addEventListener("resize", onResize);
    return () => {
      window.removeEventListener("keydown", onKey);
      window.removeEventListener("resize", onResize);
    };
  }, []);

  // The wheel zooms instead of scrolling. React listens to the wheel passively,
  // where cancelling is ignored, so the viewport gets a listener of its own.
  useEffect(() => {
    const element = viewport.current!;
    const onWheel = (event: WheelEvent) => {
      event.preventDefault();
      const { ax, ay } = offsetOf(event.clientX, event.clientY);
      const s = sizes();
      setView((v) => clampView(zoomAt(v, v.scale * Math.exp(-event.deltaY * 0.002), ax, ay), s.picture, s.viewport));
    };
    element.addEventListener("wheel", onWheel, { passive: false });
    return () => element.removeEventListener("wheel", onWheel);
  }, []);
  const twoFingers = () => {
    const [a, b] = [...pointers.current.values()];
    const mid = offsetOf((a.x + b.x) / 2, (a.y + b.y) / 2);
    return { distance: Math.hypot(a.x - b.x, a.y - b.y), mx: mid.ax, my: mid.ay };
  };
  const onPointerDown = (event: PointerEvent) => {
    if (event.pointerType === "mouse" && event.button !== 0) return;
    event.currentTarget.setPointerCapture(event.pointerId);
    pointers.current.set(event.pointerId, { x: event.clientX, y: event.clientY });
    if (pointers.current.size === 2) {
      const { distance, mx, my } = twoFingers();
      pinch.current = pinchStart(view, distance, mx, my);
      pan.current = null;
    } else if (pointers.current.size === 1) {
      pan.current = { id: event.pointerId, x: event.clientX, y: event.clientY };
    }
  };
  const onPointerMove = (event: PointerEvent) => {
    if (!pointers.current.has(event.pointerId)) return;
    pointers.current.set(event.pointerId, { x: event.clientX, y: event.clientY });
    if (pinch.current && pointers.current.size >= 2) {
      const { distance, mx, my } = twoFingers();
      apply(pinchView(pinch.current, distance, mx, my));
      return;
    }
    const current = pan.current;
    if (!current || current.id !== event.pointerId) return;
    apply({ ...view, x: view.x + event.clientX - current.x, y: view.y + event.clientY - current.y });
    pan.current = { id: event.pointerId, x: event.clientX, y: event.clientY };
  };
  const onPointerEnd = (event: PointerEvent) => {
    pointers.current.delete(event.pointerId);
    pinch.current = null;
    // The finger that stays goes on panning from where it is.
    const [rest] = [...pointers.current.entries()];
    pan.current = rest ? { id: rest[0], x: rest[1].x, y: rest[1].y } : null;
  };
  const zoomed = view.scale > 1;
  return (
    <Modal
      backdropClassName="modal-backdrop image-preview-backdrop"
      className="image-preview-dialog"
      label="图片预览"
      initialFocus={close}
      onDismiss={onClose}
      backdropPress="click"
    >
      <button
        type="button"
        className="image-preview-close"
        title="关闭预览"
        aria-label="关闭图片预览"
        ref={close}
        onClick={onClose}
      >
        <X size={16} aria-hidden="true" />
      </button>
      <div
        className={`image-preview-viewport ${zoomed ? "is-zoomed" : ""}`.trim()}
        ref={viewport}
        onDoubleClick={(event) => {
          const { ax, ay } = offsetOf(event.clientX, event.clientY);
          apply(zoomAt(view, view.scale === 1 ? 2 : 1, ax, ay));
        }}
        onPointerDown={onPointerDown}
        onPointerMove={onPointerMove}
        onPointerUp={onPointerEnd}
        onPointerCancel={onPointerEnd}
      >
        <img
          ref={picture}
          src={request.url}
          alt={request.alt}
          draggable={false}
          data-native-image-menu=""
          onLoad={() => setView(START)}
          style={{ transform: `translate3d(${view.x}px, ${view.y}px, 0) scale(${view.scale})` }}
        />
      </div>
      <ZoomToolbar
        view={view}
        onZoomBy={(step) => apply(zoomAt(view, view.scale + step, 0, 0))}
        onFit={() => setView(START)}
      />
    </Modal>
  );
}

// ---------------------------------------------------------------------------
// The file viewer

/** The bytes of a data URL as a blob of the given type. */
export function dataUrlBlob(dataUrl: string, mimeType: string): Blob {
  const comma = dataUrl.indexOf(",");
  if (comma < 0) throw new Error("文件内容格式无效");
  const binary = atob(dataUrl.slice(comma + 1));
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return new Blob([bytes], { type: mimeType });
}

export function FilePreviewDialog({
  preview,
  sourcePath,
  onClose,
}: {
  preview: LocalFilePreview;
  sourcePath: string;
  onClose: () => void;
}) {
  const url = useMemo(() => {
    try {
      return { url: URL.createObjectURL(dataUrlBlob(preview.dataUrl, preview.mimeType)), error: "" };
    } catch (failure) {
      return { url: "", error: failure instanceof Error ? failure.message : String(failure) };
    }
  }, [preview]);
  useEffect(
    () => () => {
      if (url.url) URL.revokeObjectURL(url.url);
    },
    [url],
  );
  const type = preview.mimeType;
  let content;
  if (url.error) content = <p className="file-preview-unsupported">{url.error}</p>;
  else if (!url.url) content = null;
  else if (type.startsWith("image/")) content = <img src={url.url} alt={preview.name} />;
  else if (type.startsWith("audio/")) content = <audio src={url.url} controls />;
  else if (type.startsWith("video/")) content = <video src={url.url} controls playsInline />;
  else if (type === "application/octet-stream")
    content = (
      <div className="file-preview-unsupported">
        <FileQuestion size={28} aria-hidden="true" />
        <h3>暂不支持预览这种文件</h3>
        <p>可以复制文件路径后在桌面端使用对应应用打开。</p>
      </div>
    );
  else content = <iframe src={url.url} sandbox="" referrerPolicy="no-referrer" title={`${preview.name} 文件内容`} />;
  return (
    <Modal
      backdropClassName="modal-backdrop file-preview-backdrop"
      className="file-preview-dialog"
      labelledBy="file-preview-title"
      onDismiss={onClose}
      backdropPress="click"
    >
      <header>
        <div>
          <h2 id="file-preview-title">{preview.name}</h2>
          <p title={sourcePath}>{`${type} · ${formatBytes(preview.size)}`}</p>
        </div>
        <button type="button" title="关闭预览" aria-label="关闭文件预览" onClick={onClose}>
          <X size={16} aria-hidden="true" />
        </button>
      </header>
      <div className="file-preview-content">{content}</div>
    </Modal>
  );
}
