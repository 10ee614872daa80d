// The phone's in-app browser: a bottom drawer with an address bar, a browsing
// history and an area over which the phone app lays its native web view. The
// page only keeps the native view's rectangle in step with the area.

import { ExternalLink, Globe, LoaderCircle, TriangleAlert, X } from "lucide-react";
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type RefObject } from "react";

import { addVisit, BLANK, normaliseAddress, readHistory, type HistoryEntry } from "../../lib/in-app-browser";
import { closeBrowserView, listenBrowser, openBrowserView, setBrowserBounds } from "../../state/device";
import type { BrowserBounds } from "../../state/records";
import { Modal } from "../common/Modal";
import { BrowserHistory } from "./BrowserHistory";
import { openOutside } from "./LinkMenus";
import { useAddressPin, type Pin } from "./use-address-pin";
import { useBrowserDrawer } from "./use-browser-drawer";

const HISTORY_KEY = "quellmar.in-app-browser-history.v1";
const OPEN_DELAY_MS = 230;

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

/** The addresses visited, newest first, kept in the page's storage. */
function useVisitHistory() {
  const [history, setHistory] = useState(loadHistory);
  const change = useCallback((update: (list: HistoryEntry[]) => HistoryEntry[]) => {
    setHistory((list) => {
      const next = update(list);
      saveHistory(next);
      return next;
    });
  }, []);
  return {
    history,
    remember: (url: string) => change((list) => addVisit(list, url, Date.now())),
    clear: () => change(() => []),
    remove: (gone: string) => change((list) => list.filter((item) => item.url !== gone)),
  };
}

interface NativeViewInputs {
  isMobile: boolean;
  current: string;
  /** Bumped by every load: the view opens again even for the same address. */
  reloads: number;
  area: RefObject<HTMLDivElement | null>;
  historyShownRef: RefObject<boolean>;
  onUrlChangeRef: RefObject<(url: string) => void>;
  setLoading: (loading: boolean) => void;
  setError: (text: string) => void;
  setAddress: (address: string) => void;
}

/** The native view: opened a moment after the drawer or the address changed, closed when they go. */
function useNativeView(inputs: NativeViewInputs) {
  const { isMobile, current, reloads, area, historyShownRef, onUrlChangeRef, setLoading, setError, setAddress } =
    inputs;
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
  }, [isMobile, current, reloads, area, historyShownRef, onUrlChangeRef, setLoading, setError, setAddress]);
}

interface NativeBoundsInputs {
  isMobile: boolean;
  current: string;
  areaRef: RefObject<HTMLDivElement | null>;
  drawer: RefObject<HTMLDivElement | null>;
  input: RefObject<HTMLInputElement | null>;
  historyShown: boolean;
  historyShownRef: RefObject<boolean>;
}

/**
 * The native view follows the area: its size, the window's and the visual
 * viewport's; it steps aside while the history is shown and stays put while
 * the address is edited (the pin).
 */
function useNativeBounds({
  isMobile,
  current,
  areaRef,
  drawer,
  input,
  historyShown,
  historyShownRef,
}: NativeBoundsInputs) {
  const pinRef = useRef<Pin | null>(null);
  const sendBounds = useCallback(() => {
    if (!isMobile || current === BLANK || pinRef.current) return;
    void setBrowserBounds(historyShownRef.current ? hiddenBounds() : boundsOf(areaRef.current)).catch(() => undefined);
  }, [isMobile, current, areaRef, historyShownRef]);
  const { pin, startPin, endPin, restored } = useAddressPin(drawer, input, pinRef, sendBounds);
  const firstHistory = useRef(true);
  useEffect(() => {
    if (firstHistory.current) {
      firstHistory.current = false;
      return;
    }
    sendBounds();
  }, [historyShown, sendBounds]);
  useEffect(() => {
    const element = areaRef.current;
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
  }, [areaRef, sendBounds]);
  return { pin, startPin, endPin, restored };
}

interface AddressBarProps {
  input: RefObject<HTMLInputElement | null>;
  address: string;
  setAddress: (address: string) => void;
  setHistoryShown: (shown: boolean) => void;
  pin: { startPin: () => void; endPin: () => void; restored: () => boolean };
  canOpenOutside: boolean;
  onSubmit: () => void;
  onOpenOutside: () => void;
  onClose: () => void;
}

/** The address field (an empty one shows the history), open outside, close. */
function AddressBar(props: AddressBarProps) {
  const { input, address, setAddress, setHistoryShown, canOpenOutside, onSubmit, onOpenOutside, onClose } = props;
  const { startPin, endPin, restored } = props.pin;
  return (
    <div className="in-app-browser-toolbar">
      <Globe size={17} aria-hidden="true" />
      <form
        className="in-app-browser-address-form"
        noValidate
        onSubmit={(event) => {
          event.preventDefault();
          onSubmit();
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
        disabled={!canOpenOutside}
        onClick={onOpenOutside}
      >
        <ExternalLink size={16} aria-hidden="true" />
      </button>
      <button type="button" title="关闭" aria-label="关闭浏览器" onClick={onClose}>
        <X size={17} aria-hidden="true" />
      </button>
    </div>
  );
}

interface LoadStatusProps {
  loading: boolean;
  error: string;
  canOpenOutside: boolean;
  onOpenOutside: () => void;
}

function LoadStatus({ loading, error, canOpenOutside, onOpenOutside }: LoadStatusProps) {
  return (
    <>
      {loading && !error && (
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
          <button type="button" disabled={!canOpenOutside} onClick={onOpenOutside}>
            在默认浏览器中打开
          </button>
        </div>
      )}
    </>
  );
}

export interface InAppBrowserProps {
  url: string;
  isMobile: boolean;
  onClose: () => void;
  onUrlChange: (url: string) => void;
}

export function InAppBrowser({ url, isMobile, onClose, onUrlChange }: InAppBrowserProps) {
  const [current, setCurrent] = useState(url);
  const [address, setAddress] = useState(url === BLANK ? "" : url);
  const [reloads, setReloads] = useState(0);
  const [loading, setLoading] = useState(url !== BLANK);
  const [error, setError] = useState("");
  const visits = useVisitHistory();
  const [historyShown, setHistoryShown] = useState(url === BLANK);
  const [shownUrl, setShownUrl] = useState(url);
  const area = useRef<HTMLDivElement>(null);
  const drawer = useRef<HTMLDivElement>(null);
  const input = useRef<HTMLInputElement>(null);
  const { mode, height, dragging, handle } = useBrowserDrawer(onClose);
  const historyShownRef = useRef(historyShown);
  const onUrlChangeRef = useRef(onUrlChange);
  useLayoutEffect(() => {
    historyShownRef.current = historyShown;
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

  useNativeView({
    isMobile,
    current,
    reloads,
    area,
    historyShownRef,
    onUrlChangeRef,
    setLoading,
    setError,
    setAddress,
  });

  const { pin, startPin, endPin, restored } = useNativeBounds({
    isMobile,
    current,
    areaRef: area,
    drawer,
    input,
    historyShown,
    historyShownRef,
  });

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
    visits.remember(result.url);
    load(result.url);
  };

  // -- Drawing -----------------------------------------------------------------

  const classes = ["in-app-browser-drawer"];
  if (mode === "full") classes.push("is-fullscreen");
  if (dragging) classes.push("is-dragging");
  if (pin) classes.push("is-address-editing");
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
        {...handle}
      >
        <i />
      </div>
      <AddressBar
        input={input}
        address={address}
        setAddress={setAddress}
        setHistoryShown={setHistoryShown}
        pin={{ startPin, endPin, restored }}
        canOpenOutside={current !== BLANK}
        onSubmit={submit}
        onOpenOutside={openDefault}
        onClose={onClose}
      />
      <div className="in-app-browser-viewport" ref={area}>
        {historyShown && (
          <BrowserHistory
            history={visits.history}
            onClear={visits.clear}
            onOpen={(next) => {
              setAddress(next);
              input.current?.blur();
              setHistoryShown(false);
              load(next);
            }}
            onRemove={visits.remove}
          />
        )}
        <LoadStatus
          loading={!historyShown && loading}
          error={error}
          canOpenOutside={current !== BLANK}
          onOpenOutside={openDefault}
        />
      </div>
      <div className="in-app-browser-safe-area" />
    </Modal>
  );
}
