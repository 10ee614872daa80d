// A draggable, focusable separator between a side pane and the conversation.

import { useRef, type KeyboardEvent, type PointerEvent } from "react";

import { KEY_STEP, PANEL_RANGE, type PanelSide } from "../../lib/panel-widths";

const SIDE_NAMES: Record<PanelSide, string> = { tasks: "任务侧边栏", activity: "活动侧边栏" };

export const modalOpen = () => document.querySelector('.modal-backdrop, [aria-modal="true"]') !== null;

export interface PanelResizerProps {
  side: PanelSide;
  width: number;
  /** The widest the side may be now (the conversation keeps its room). */
  maximum: () => number;
  onResize: (width: number) => void;
  onCommit: (width: number) => void;
  onReset: () => void;
  onDragging: (side: PanelSide | null) => void;
}

export function PanelResizer({ side, width, maximum, onResize, onCommit, onReset, onDragging }: PanelResizerProps) {
  const drag = useRef<{ pointerId: number; startX: number; startWidth: number; max: number; last: number } | null>(
    null,
  );
  const name = SIDE_NAMES[side];
  const clamp = (value: number, max: number) => Math.round(Math.min(Math.max(value, PANEL_RANGE[side].min), max));

  const end = (element: HTMLElement) => {
    const current = drag.current;
    if (!current) return;
    drag.current = null;
    if (element.hasPointerCapture(current.pointerId)) element.releasePointerCapture(current.pointerId);
    onDragging(null);
    onCommit(current.last);
  };

  const onPointerDown = (event: PointerEvent<HTMLDivElement>) => {
    if (event.button !== 0 || window.innerWidth <= 820 || modalOpen()) return;
    event.preventDefault();
    event.currentTarget.setPointerCapture(event.pointerId);
    drag.current = {
      pointerId: event.pointerId,
      startX: event.clientX,
      startWidth: width,
      max: maximum(),
      last: width,
    };
    onDragging(side);
  };

  const onPointerMove = (event: PointerEvent<HTMLDivElement>) => {
    const current = drag.current;
    if (!current || current.pointerId !== event.pointerId) return;
    if (modalOpen()) {
      end(event.currentTarget);
      return;
    }
    const travel = event.clientX - current.startX;
    const next = clamp(current.startWidth + (side === "tasks" ? travel : -travel), current.max);
    current.last = next;
    onResize(next);
  };

  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    if (modalOpen()) return;
    const max = maximum();
    let next: number | undefined;
    if (event.key === "Home") next = PANEL_RANGE[side].min;
    else if (event.key === "End") next = max;
    else if (event.key === "ArrowLeft") next = width + (side === "tasks" ? -KEY_STEP : KEY_STEP);
    else if (event.key === "ArrowRight") next = width + (side === "tasks" ? KEY_STEP : -KEY_STEP);
    if (next === undefined) return;
    event.preventDefault();
    onCommit(clamp(next, max));
  };

  return (
    <div
      className={`panel-resizer panel-resizer-${side}`}
      role="separator"
      aria-orientation="vertical"
      aria-valuemin={PANEL_RANGE[side].min}
      aria-valuemax={PANEL_RANGE[side].max}
      aria-valuenow={width}
      aria-label={`调整${name}宽度`}
      title={`拖动调整${name}宽度，双击恢复默认`}
      tabIndex={0}
      onPointerDown={onPointerDown}
      onPointerMove={onPointerMove}
      onPointerUp={(event) => end(event.currentTarget)}
      onPointerCancel={(event) => end(event.currentTarget)}
      onLostPointerCapture={(event) => end(event.currentTarget)}
      onKeyDown={onKeyDown}
      onDoubleClick={() => {
        if (!modalOpen()) onReset();
      }}
    />
  );
}
