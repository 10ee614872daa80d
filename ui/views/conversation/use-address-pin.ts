// While the address is edited the on-screen keyboard shrinks the viewport and
// the web view scrolls the page; the drawer is pinned where it was until the
// keyboard has gone again.

import { useCallback, useEffect, useLayoutEffect, useRef, useState, type RefObject } from "react";

import { viewportHeight } from "./use-browser-drawer";

const EDITING_CLASS = "in-app-browser-address-editing";

export interface Pin {
  top: number;
  left: number;
  width: number;
  scrollX: number;
  scrollY: number;
}

/** Keeps `pinRef` on the pin as well, for the code that must not move the drawer meanwhile. */
export function useAddressPin(
  drawer: RefObject<HTMLDivElement | null>,
  input: RefObject<HTMLInputElement | null>,
  pinRef: RefObject<Pin | null>,
  /** Called once the drawer is free again. */
  onUnpinned: () => void,
) {
  const [pin, setPin] = useState<Pin | null>(null);
  useLayoutEffect(() => {
    pinRef.current = pin;
  });

  const largestViewport = useRef(viewportHeight());
  const startPin = () => {
    if (pinRef.current || !drawer.current) return;
    const rect = drawer.current.getBoundingClientRect();
    const next = {
      top: rect.top,
      left: rect.left,
      width: rect.width,
      scrollX: window.scrollX,
      scrollY: window.scrollY,
    };
    pinRef.current = next;
    setPin(next);
    document.documentElement.classList.add(EDITING_CLASS);
  };
  const endPin = useCallback(() => {
    const was = pinRef.current;
    if (!was) return;
    pinRef.current = null;
    setPin(null);
    document.documentElement.classList.remove(EDITING_CLASS);
    window.scrollTo(was.scrollX, was.scrollY);
    onUnpinned();
  }, [pinRef, onUnpinned]);
  const restored = () => viewportHeight() >= largestViewport.current - 1;
  useEffect(() => {
    const onResize = () => {
      largestViewport.current = Math.max(largestViewport.current, viewportHeight());
      if (pinRef.current && document.activeElement !== input.current && restored()) endPin();
    };
    window.visualViewport?.addEventListener("resize", onResize);
    window.addEventListener("resize", onResize);
    return () => {
      window.visualViewport?.removeEventListener("resize", onResize);
      window.removeEventListener("resize", onResize);
    };
  }, [endPin, input, pinRef]);
  // While pinned the drawer stays where it was, whatever the page or the viewport scrolled.
  useLayoutEffect(() => {
    if (!pin) return;
    const element = drawer.current;
    let frame = 0;
    const place = () => {
      if (element) {
        const offsetTop = window.visualViewport?.offsetTop ?? 0;
        const offsetLeft = window.visualViewport?.offsetLeft ?? 0;
        element.style.top = `${pin.top + offsetTop}px`;
        element.style.left = `${pin.left + offsetLeft}px`;
        element.style.width = `${pin.width}px`;
      }
      if (window.scrollX !== pin.scrollX || window.scrollY !== pin.scrollY) window.scrollTo(pin.scrollX, pin.scrollY);
      frame = requestAnimationFrame(place);
    };
    place();
    return () => {
      cancelAnimationFrame(frame);
      if (element) element.style.top = element.style.left = element.style.width = "";
    };
  }, [pin, drawer]);
  useEffect(() => () => document.documentElement.classList.remove(EDITING_CLASS), []);

  return { pin, startPin, endPin, restored };
}
