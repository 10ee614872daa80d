// The composer's text area grows with its text up to the stylesheet's maximum
// height. The text's height is read from a hidden copy of the same width,
// contained on its own, so measuring lays out that copy only; the text area's
// own height changes only when the number of lines does.

import { useCallback, useEffect, useLayoutEffect, useRef } from "react";

// What decides the height of the text area's text, copied to its measuring copy.
const MEASURED_STYLE = [
  "box-sizing",
  "font-family",
  "font-size",
  "font-weight",
  "font-style",
  "line-height",
  "letter-spacing",
  "padding-top",
  "padding-right",
  "padding-bottom",
  "padding-left",
  "border-top-width",
  "border-bottom-width",
  "white-space",
  "overflow-wrap",
  "word-break",
  "tab-size",
];

/** The text area's ref and its measuring copy's; the text area is fitted to `text`. */
export function useAutoHeight(text: string) {
  const area = useRef<HTMLTextAreaElement>(null);
  const mirror = useRef<HTMLDivElement>(null);
  const fit = useCallback(() => {
    const element = area.current;
    const copy = mirror.current;
    if (!element || !copy) return;
    // A zero-width space gives a final line break its line, as in the text area.
    copy.textContent = `${element.value}\u200b`;
    const max = parseFloat(getComputedStyle(element).maxHeight) || Infinity;
    const needed = copy.scrollHeight;
    const height = `${Math.min(needed, max)}px`;
    if (element.style.height !== height) element.style.height = height;
    const overflow = needed > max ? "auto" : "hidden";
    if (element.style.overflowY !== overflow) element.style.overflowY = overflow;
  }, []);
  useLayoutEffect(fit, [text, fit]);
  useEffect(() => {
    const element = area.current;
    const copy = mirror.current;
    if (!element || !copy || typeof ResizeObserver === "undefined") return;
    // The copy follows the text area's width (read by the observer, never
    // forced) and its text metrics, which the layout may change with it.
    const observer = new ResizeObserver(([entry]) => {
      const style = getComputedStyle(element);
      for (const property of MEASURED_STYLE) copy.style.setProperty(property, style.getPropertyValue(property));
      copy.style.width = `${entry.borderBoxSize?.[0]?.inlineSize ?? element.offsetWidth}px`;
      fit();
    });
    observer.observe(element);
    return () => observer.disconnect();
  }, [fit]);
  return { area, mirror };
}
