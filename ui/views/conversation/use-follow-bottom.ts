// Keeping the conversation at its newest row: the list follows the bottom
// unless the reader scrolled up, which shows the scroll-to-bottom control
// instead. Nothing moves while a dialog or menu sits over the list.

import { useCallback, useEffect, useState, type RefObject } from "react";

const FOLLOW_BLOCKERS = '.modal-backdrop, .project-context-menu, [aria-modal="true"]';

/**
 * Scrolls smoothly to `top` when it is near; from far away it jumps, since the
 * rows on the way are not drawn and a smooth scroll through them would stall.
 */
export function scrollWithin(area: HTMLElement, top: number) {
  const far = Math.abs(top - area.scrollTop) > 3 * area.clientHeight;
  area.scrollTo({ top, behavior: far ? "instant" : "smooth" });
}

export interface FollowBottomOptions {
  scrollArea: HTMLDivElement | null;
  /** The drawn list, whose growth is measured too. */
  list: RefObject<HTMLDivElement | null>;
  hasList: boolean;
  loading: boolean;
  /** Changes whenever the drawn rows change. */
  signature: unknown;
  threadId: string | undefined;
}

export function useFollowBottom({ scrollArea, list, hasList, loading, signature, threadId }: FollowBottomOptions) {
  const [showControl, setShowControl] = useState(false);

  // Distance from the bottom decides whether the control shows.
  const measure = useCallback(() => {
    const area = scrollArea;
    if (!area) return;
    const distance = Math.max(0, area.scrollHeight - area.scrollTop - area.clientHeight);
    setShowControl(distance > 100 && !loading);
  }, [scrollArea, loading]);
  // Measured first when the observer first sees the list: once laid out, and
  // after the list has put the reader at its bottom.
  useEffect(() => {
    if (!scrollArea) return;
    const observer = new ResizeObserver(measure);
    observer.observe(scrollArea);
    if (list.current) observer.observe(list.current);
    window.addEventListener("resize", measure);
    return () => {
      observer.disconnect();
      window.removeEventListener("resize", measure);
    };
  }, [scrollArea, measure, hasList, list]);

  // Following the conversation: jump to the bottom unless the reader scrolled up.
  useEffect(() => {
    if (!scrollArea || loading || showControl) return;
    const frame = requestAnimationFrame(() => {
      if (document.querySelector(FOLLOW_BLOCKERS)) return;
      scrollArea.scrollTop = scrollArea.scrollHeight;
    });
    return () => cancelAnimationFrame(frame);
  }, [scrollArea, signature, threadId, loading, showControl]);

  // Whether the list may keep to its bottom while its rows grow or are measured (the fork dialog is a modal too).
  const mayFollow = useCallback(() => !document.querySelector(FOLLOW_BLOCKERS), []);

  return { showControl, measure, mayFollow };
}
