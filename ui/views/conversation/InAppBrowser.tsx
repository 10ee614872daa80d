// The phone's in-app browser: a bottom drawer with an address bar, a browsing
// history and an area over which the phone app lays its native web view. The
// page only keeps the native view's rectangle in step with the area.

import { ExternalLink, Globe, History, LoaderCircle, TriangleAlert, X } from "lucide-react";
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type PointerEvent } from "react";

import {
  addVisit,
  BLANK,
  clampDrawer,
  drawerHeight,
  drawerRelease,
  historyHost,
  normaliseAddress,
  readHistory,
  type DrawerMode,
  type HistoryEntry,
} from "../../lib/in-app-browser";
import { closeBrowserView, listenBrowser, openBrowserView, setBrowserBounds } from "../../state/device";
import type { BrowserBounds } from "../../state/records";
import { Modal } from "../common/Modal";
import { openOutside } from "./LinkMenus";

const HISTORY_KEY = "quellmar.in-app-browser-history.v1";
const OPEN_DELAY_MS = 230;
const EDITING_CLASS = "in-app-browser-address-editing";

function loadHistory(): HistoryEntry[] {
  try {
    return readHistory(localStorage.getItem(HISTORY_KEY));
  } catch {
    return [];
  }
}

function saveHistory(history: HistoryEntry[]): void {
  try {
    localStorage.setItem(HISTORY_KEY, JSON.stringify(history));
  } catch {
    // The list still works for as long as the page lives.
  }
}

const viewportHeight = () => window.visualViewport?.height ?? window.innerHeight;
const scale = () => window.devicePixelRatio || 1;
const hiddenBounds = (): BrowserBounds => ({ x: -2, y: -2, width: 1, height: 1, scale: scale() });

function boundsOf(area: HTMLElement | null): BrowserBounds {
  const rect = area?.getBoundingClientRect();
  if (!rect) return hiddenBounds();
  return {
    x: rect.left,
    y: rect.top,
    width: Math.max(1, rect.width),
    height: Math.max(1, rect.height),
    scale: scale(),
  };
}

const messageOf = (failure: unknown) => (failure instanceof Error ? failure.message : String(failure));

export interface InAppBrowserProps {
  url: string;
  isMobile: boolean;
  onClose: () => void;
  onUrlChange: (url: string) => void;
}

interface Pin {
  top: number;
  left: number;
  width: number;
  scrollX: number;
  scrollY: number;
}

export function InAppBrowser({ url, isMobile, onClose, onUrlChange }: InAppBrowserProps) {
  const [current, setCurrent] = useState(url);
  const [address, setAddress] = useState(url === BLANK ? "" : url);
  const [reloads, setReloads] = useState(0);
  const [loading, setLoading] = useState(url !== BLANK);
  const [error, setError] = useState("");
  const [history, setHistory] = useState(loadHistory);
  const [historyShown, setHistoryShown] = useState(url === BLANK);
  const [mode, setMode] = useState<DrawerMode>("peek");
  const [height, setHeight] = useState(() => drawerHeight("peek", viewportHeight()));
  const [dragging, setDragging] = useState(false);
  const [pin, setPin] = useState<Pin | null>(null);
  const [shownUrl, setShownUrl] = useState(url);
  const area = useRef<HTMLDivElement>(null);
  const drawer = useRef<HTMLDivElement>(null);
  const input = useRef<HTMLInputElement>(null);
  const historyShownRef = useRef(historyShown);
  const pinRef = useRef(pin);
  const onUrlChangeRef = useRef(onUrlChange);
  useLayoutEffect(() => {
    historyShownRef.current = historyShown;
    pinRef.current = pin;
    onUrlChangeRef.current = onUrlChange;
  });

  // A new address from outside (a link, another conversation) replaces the shown one.
  if (url !== shownUrl) {
    setShownUrl(url);
    setCurrent(url);
    setAddress(url === BLANK ? "" : url);
    setHistoryShown(url === BLANK);
    setLoading(url !== BLANK);
    setError("");
  }

  const remember = useCallback((next: string) => {
    setHistory((list) => {
      const updated = addVisit(list, next, Date.now());
      saveHistory(updated);
      return updated;
    });
  }, []);

  // The native view: opened a moment after the drawer or the address changed.
  useEffect(() => {
    if (!isMobile || current === BLANK) return;
    let gone = false;
    let unlisten: (() => void) | undefined;
    const timer = setTimeout(async () => {
      try {
        const stop = await listenBrowser((event) => {
          if (gone) return;
          if (event.type === "loading") setLoading(true);
          else if (event.type === "loaded") {
            setLoading(false);
            setError("");
            if (event.url && event.url !== BLANK) {
              setAddress(event.url);
              onUrlChangeRef.current(event.url);
            }
          } else {
            setLoading(false);
            setError(event.message || "网页加载失败");
            void closeBrowserView().catch(() => undefined);
          }
        });
        if (gone) {
          stop();
          return;
        }
        unlisten = stop;
        await openBrowserView(current, historyShownRef.current ? hiddenBounds() : boundsOf(area.current));
      } catch (failure) {
        if (gone) return;
        setLoading(false);
        setError(messageOf(failure));
      }
    }, OPEN_DELAY_MS);
    return () => {
      gone = true;
      clearTimeout(timer);
      unlisten?.();
      void closeBrowserView().catch(() => undefined);
    };
  }, [isMobile, current, reloads]);

  // The native view follows the area: its size, the window's and the visual viewport's.
  const sendBounds = useCallback(() => {
    if (!isMobile || current === BLANK || pinRef.current) return;
    void setBrowserBounds(historyShownRef.current ? hiddenBounds() : boundsOf(area.current)).catch(() => undefined);
  }, [isMobile, current]);
  const firstHistory = useRef(true);
  useEffect(() => {
    if (firstHistory.current) {
      firstHistory.current = false;
      return;
    }
    sendBounds();
  }, [historyShown, sendBounds]);
  useEffect(() => {
    const element = area.current;
    if (!element) return;
    const observer = new ResizeObserver(() => sendBounds());
    observer.observe(element);
    window.addEventListener("resize", sendBounds);
    window.visualViewport?.addEventListener("resize", sendBounds);
    return () => {
      observer.disconnect();
      window.removeEventListener("resize", sendBounds);
      window.visualViewport?.removeEventListener("resize", sendBounds);
    };
  }, [sendBounds]);

  // The drawer's height follows the viewport for its mode (not while dragged).
  useEffect(() => {
    if (dragging) return;
    const fit = () => setHeight(drawerHeight(mode, viewportHeight()));
    fit();
    window.addEventListener("resize", fit);
    window.visualViewport?.addEventListener("resize", fit);
    return () => {
      window.removeEventListener("resize", fit);
      window.visualViewport?.removeEventListener("resize", fit);
    };
  }, [mode, dragging]);

  const load = (next: string) => {
    setError("");
    setLoading(true);
    setCurrent(next);
    onUrlChange(next);
    setReloads((n) => n + 1);
  };

  const submit = () => {
    const result = normaliseAddress(address);
    if ("error" in result) {
      setLoading(false);
      setError(result.error);
      setHistoryShown(false);
      return;
    }
    setAddress(result.url);
    setHistoryShown(false);
    remember(result.url);
    load(result.url);
  };

  // -- The handle ------------------------------------------------------------

  const drag = useRef<{
    startY: number;
    startHeight: number;
    lastY: number;
    lastAt: number;
    speed: number;
    moved: boolean;
  } | null>(null);
  const onHandleDown = (event: PointerEvent<HTMLDivElement>) => {
    if (!event.isPrimary || event.button !== 0) return;
    event.currentTarget.setPointerCapture?.(event.pointerId);
    drag.current = {
      startY: event.clientY,
      startHeight: height,
      lastY: event.clientY,
      lastAt: event.timeStamp,
      speed: 0,
      moved: false,
    };
  };
  const onHandleMove = (event: PointerEvent<HTMLDivElement>) => {
    const state = drag.current;
    if (!state) return;
    const elapsed = event.timeStamp - state.lastAt;
    if (elapsed > 0) state.speed = (event.clientY - state.lastY) / elapsed;
    state.lastY = event.clientY;
    state.lastAt = event.timeStamp;
    if (!state.moved && Math.abs(event.clientY - state.startY) <= 3) return;
    if (!state.moved) {
      state.moved = true;
      setDragging(true);
    }
    setHeight(clampDrawer(state.startHeight - (event.clientY - state.startY), viewportHeight()));
  };
  const onHandleUp = (event: PointerEvent<HTMLDivElement>) => {
    const state = drag.current;
    drag.current = null;
    if (!state) return;
    if (!state.moved) {
      const next = mode === "full" ? "peek" : "full";
      setMode(next);
      setHeight(drawerHeight(next, viewportHeight()));
      return;
    }
    setDragging(false);
    const viewport = viewportHeight();
    const released = clampDrawer(state.startHeight - (event.clientY - state.startY), viewport);
    const outcome = drawerRelease(released, viewport, state.speed);
    if (outcome === "close") {
      onClose();
      return;
    }
    setMode(outcome);
    setHeight(drawerHeight(outcome, viewport));
  };

  // -- Address editing with the on-screen keyboard ----------------------------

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
    sendBounds();
  }, [sendBounds]);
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
  }, [endPin]);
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
  }, [pin]);
  useEffect(() => () => document.documentElement.classList.remove(EDITING_CLASS), []);

  // -- Drawing -----------------------------------------------------------------

  const classes = ["in-app-browser-drawer"];
  if (mode === "full") classes.push("is-fullscreen");
  if (dragging) classes.push("is-dragging");
  if (pin) classes.push("is-address-editing");
  const keepFocus = (event: { preventDefault: () => void }) => event.preventDefault();
  const openDefault = () => void openOutside(current).catch(() => setError("无法打开默认浏览器"));

  return (
    <Modal
      backdropClassName="in-app-browser-backdrop"
      className={classes.join(" ")}
      panelRef={drawer}
      style={{ height: `${height}px` }}
      label="应用内浏览器"
      onDismiss={onClose}
    >
      <div
        className="in-app-browser-handle"
        role="button"
        tabIndex={0}
        aria-label={mode === "full" ? "向下拖动收起浏览器" : "向上拖动全屏浏览器"}
        onPointerDown={onHandleDown}
        onPointerMove={onHandleMove}
        onPointerUp={onHandleUp}
        onPointerCancel={() => {
          drag.current = null;
          setDragging(false);
        }}
      >
        <i />
      </div>
      <div className="in-app-browser-toolbar">
        <Globe size={17} aria-hidden="true" />
        <form
          className="in-app-browser-address-form"
          noValidate
          onSubmit={(event) => {
            event.preventDefault();
            submit();
          }}
        >
          <input
            ref={input}
            type="url"
            aria-label="网址"
            placeholder="输入网址或域名"
            inputMode="url"
            enterKeyHint="go"
            autoCapitalize="off"
            autoComplete="off"
            autoCorrect="off"
            spellCheck={false}
            value={address}
            onPointerDown={startPin}
            onFocus={(event) => {
              startPin();
              event.currentTarget.select();
              if (address === "") setHistoryShown(true);
            }}
            onChange={(event) => {
              setAddress(event.target.value);
              if (event.target.value === "") setHistoryShown(true);
            }}
            onBlur={() => {
              if (address === "") setHistoryShown(true);
              if (restored()) endPin();
            }}
          />
        </form>
        <button
          type="button"
          title="在默认浏览器中打开"
          aria-label="在默认浏览器中打开"
          disabled={current === BLANK}
          onClick={openDefault}
        >
          <ExternalLink size={16} aria-hidden="true" />
        </button>
        <button type="button" title="关闭" aria-label="关闭浏览器" onClick={onClose}>
          <X size={17} aria-hidden="true" />
        </button>
      </div>
      <div className="in-app-browser-viewport" ref={area}>
        {historyShown && (
          <section className="in-app-browser-history" aria-label="浏览历史">
            <header>
              <strong>浏览历史</strong>
              <button
                type="button"
                disabled={history.length === 0}
                onPointerDown={keepFocus}
                onClick={() => {
                  setHistory([]);
                  saveHistory([]);
                }}
              >
                清空
              </button>
            </header>
            {history.length === 0 ? (
              <div className="in-app-browser-history-empty">
                <History size={22} aria-hidden="true" />
                暂无浏览记录
              </div>
            ) : (
              <ul>
                {history.map((entry) => (
                  <li key={entry.url}>
                    <button
                      type="button"
                      className="in-app-browser-history-link"
                      title={entry.url}
                      onPointerDown={keepFocus}
                      onClick={() => {
                        setAddress(entry.url);
                        input.current?.blur();
                        setHistoryShown(false);
                        load(entry.url);
                      }}
                    >
                      <Globe size={16} aria-hidden="true" />
                      <span>
                        <strong>{historyHost(entry.url)}</strong>
                        <small>{entry.url}</small>
                      </span>
                    </button>
                    <button
                      type="button"
                      className="in-app-browser-history-remove"
                      title={`删除 ${entry.url}`}
                      aria-label={`删除 ${entry.url}`}
                      onPointerDown={keepFocus}
                      onClick={() =>
                        setHistory((list) => {
                          const next = list.filter((item) => item.url !== entry.url);
                          saveHistory(next);
                          return next;
                        })
                      }
                    >
                      <X size={14} aria-hidden="true" />
                    </button>
                  </li>
                ))}
              </ul>
            )}
          </section>
        )}
        {!historyShown && loading && !error && (
          <div className="in-app-browser-loading" role="status">
            <LoaderCircle size={22} aria-hidden="true" />
            <span>正在加载网页…</span>
          </div>
        )}
        {error && (
          <div className="in-app-browser-error" role="alert">
            <TriangleAlert size={22} aria-hidden="true" />
            <strong>无法在应用内加载网页</strong>
            <span>{error}</span>
            <button type="button" disabled={current === BLANK} onClick={openDefault}>
              在默认浏览器中打开
            </button>
          </div>
        )}
      </div>
      <div className="in-app-browser-safe-area" />
    </Modal>
  );
}
