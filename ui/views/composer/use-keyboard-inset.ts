// Keeps the composer dock above the phone's on-screen keyboard: while a text
// field of the dock has the focus and the visual viewport has shrunk by a
// keyboard's height, the document root carries "is-mobile-keyboard-open" and
// the dock "--mobile-keyboard-inset-bottom". Focus changes are measured again
// after the keyboard has had time to move (it animates after the focus).

import { useEffect, useRef, useState, type RefObject } from "react";

import { initialBaseline, measureKeyboard, type ViewportSize } from "../../lib/keyboard-inset";

const OPEN_CLASS = "is-mobile-keyboard-open";
const INSET_PROPERTY = "--mobile-keyboard-inset-bottom";
const REMEASURE_DELAYS_MS = [0, 300];

function viewportSize(): ViewportSize {
  const visual = window.visualViewport;
  return {
    innerHeight: window.innerHeight,
    visual: visual ? { height: visual.height, offsetTop: visual.offsetTop } : null,
  };
}

function isTextField(element: Element | null): boolean {
  if (!element) return false;
  return (
    element.tagName === "INPUT" || element.tagName === "TEXTAREA" || (element as HTMLElement).isContentEditable === true
  );
}

/** Whether the keyboard is open over the dock; the classes and the inset are set on the elements directly. */
export function useKeyboardInset(dock: RefObject<HTMLElement | null>): boolean {
  const [open, setOpen] = useState(false);
  const baseline = useRef(0);

  useEffect(() => {
    const root = document.documentElement;
    const visual = window.visualViewport;
    baseline.current = initialBaseline(viewportSize());
    const close = () => {
      root.classList.remove(OPEN_CLASS);
      dock.current?.style.removeProperty(INSET_PROPERTY);
      setOpen(false);
    };
    const measure = () => {
      const focused = document.activeElement;
      const typing = isTextField(focused) && !!dock.current?.contains(focused);
      const state = measureKeyboard(baseline.current, viewportSize(), typing);
      baseline.current = state.baseline;
      if (!state.open) {
        close();
        return;
      }
      root.classList.add(OPEN_CLASS);
      dock.current?.style.setProperty(INSET_PROPERTY, `${state.inset}px`);
      setOpen(true);
    };
    let timers: ReturnType<typeof setTimeout>[] = [];
    const remeasureSoon = () => {
      timers.forEach(clearTimeout);
      timers = REMEASURE_DELAYS_MS.map((delay) => setTimeout(measure, delay));
    };
    const onFocusOut = () => {
      close();
      remeasureSoon();
    };
    document.addEventListener("focusin", remeasureSoon);
    document.addEventListener("focusout", onFocusOut);
    window.addEventListener("resize", measure);
    visual?.addEventListener("resize", measure);
    visual?.addEventListener("scroll", measure);
    measure();
    return () => {
      timers.forEach(clearTimeout);
      document.removeEventListener("focusin", remeasureSoon);
      document.removeEventListener("focusout", onFocusOut);
      window.removeEventListener("resize", measure);
      visual?.removeEventListener("resize", measure);
      visual?.removeEventListener("scroll", measure);
      root.classList.remove(OPEN_CLASS);
    };
  }, [dock]);

  return open;
}
