// Hold-to-talk for the phone app: the speech-recognition add-on listens while
// the button is held and its transcript replaces the selection of the text
// area as it grows. Releasing outside the composer sends the prompt at once.
// Every recording has a number; a result or a start that arrives after the
// recording was abandoned is dropped.

import { LoaderCircle, Mic, Square } from "lucide-react";
import {
  useCallback,
  useEffect,
  useLayoutEffect,
  useRef,
  useState,
  type KeyboardEvent,
  type PointerEvent,
  type ReactNode,
  type RefObject,
} from "react";
import { createPortal } from "react-dom";

import {
  cancelSpeech,
  checkSpeechPermissions,
  listenToSpeech,
  permissionsGranted,
  requestSpeechPermissions,
  startSpeech,
  stopSpeech,
} from "../../state/device";
import type { SpeechMessage } from "../../state/records";

export type SpeechState = "idle" | "starting" | "listening" | "stopping";

/** How long the button must be held before recording starts. */
export const HOLD_DELAY_MS = 220;
export const PERMISSION_TEXT = "需要开启麦克风和语音识别权限";
const FAILED_TEXT = "语音识别失败";

interface Recording {
  before: string;
  after: string;
  transcript: string;
}

export interface SpeechInputOptions {
  enabled: boolean;
  /** Disabled or submitting: the button is off; becoming disabled abandons a recording. */
  disabled: boolean;
  submitting: boolean;
  /** A change abandons a recording. */
  conversationId: string | null;
  area: RefObject<HTMLTextAreaElement | null>;
  box: RefObject<HTMLElement | null>;
  setText: (text: string) => void;
  /** Called when a recording starts (the slash menu gives way). */
  onStart: () => void;
  /** Sends the prompt with the text the recording left in the text area. */
  submit: (text: string) => void;
}

export interface SpeechInput {
  state: SpeechState;
  recording: boolean;
  error: string;
  clearError: () => void;
  button: ReactNode;
  overlay: ReactNode;
}

const messageOf = (failure: unknown) => (failure instanceof Error ? failure.message : "");

export function useSpeechInput(options: SpeechInputOptions): SpeechInput {
  const [state, setStateView] = useState<SpeechState>("idle");
  const [error, setError] = useState("");
  const stateRef = useRef<SpeechState>("idle");
  const recordingRef = useRef<Recording | null>(null);
  const autoSend = useRef(false);
  const counter = useRef(0);
  const latest = useRef(options);
  useEffect(() => {
    latest.current = options;
  });

  const setState = useCallback((next: SpeechState) => {
    stateRef.current = next;
    setStateView(next);
  }, []);

  const finish = useCallback(() => {
    const session = recordingRef.current;
    if (!session && stateRef.current === "idle") return;
    const wasStopping = stateRef.current === "stopping";
    recordingRef.current = null;
    setState("idle");
    const transcript = session?.transcript ?? "";
    if (wasStopping && transcript.trim() === "") setError("");
    if (autoSend.current && session && transcript.trim() !== "") {
      autoSend.current = false;
      const text = session.before + transcript + session.after;
      requestAnimationFrame(() => latest.current.submit(text));
      return;
    }
    autoSend.current = false;
    const caret = (session?.before.length ?? 0) + transcript.length;
    requestAnimationFrame(() => {
      const area = latest.current.area.current;
      if (!area) return;
      area.focus({ preventScroll: true });
      area.setSelectionRange(caret, caret);
    });
  }, [setState]);

  const onMessage = useCallback(
    (message: SpeechMessage) => {
      if ("type" in message && message.type === "result") {
        const session = recordingRef.current;
        if (!session) return;
        session.transcript = message.text;
        latest.current.setText(session.before + message.text + session.after);
        if (message.isFinal) finish();
      } else if ("type" in message && message.type === "error") {
        autoSend.current = false;
        setError(message.message || FAILED_TEXT);
        finish();
      } else if ("state" in message) {
        if (message.state === "listening" || message.state === "stopping") {
          if (stateRef.current !== "idle") setState(message.state);
        } else {
          finish();
        }
      }
    },
    [finish, setState],
  );

  const ready = useSpeechMessages(options.enabled, onMessage, setError);

  const start = useCallback(async () => {
    if (stateRef.current !== "idle") return;
    recordingRef.current = recordingAt(latest.current.area.current);
    autoSend.current = false;
    setError("");
    latest.current.onStart();
    setState("starting");
    const mine = ++counter.current;
    try {
      const permitted = await speechPermitted(() => counter.current === mine);
      if (permitted === null) return;
      if (!permitted) {
        setError(PERMISSION_TEXT);
        finish();
        return;
      }
      await startSpeech(navigator.language);
      // Abandoned while the recogniser started: it must not go on listening.
      if (counter.current !== mine) await cancelSpeech().catch(() => undefined);
    } catch (failure) {
      if (counter.current !== mine) return;
      setError(messageOf(failure) || FAILED_TEXT);
      finish();
    }
  }, [finish, setState]);

  const stop = useCallback(async () => {
    const current = stateRef.current;
    if (current === "idle" || current === "stopping") return;
    if (current === "starting") {
      counter.current += 1;
      setState("stopping");
      await cancelSpeech().catch(() => undefined);
      if (stateRef.current !== "idle") finish();
      return;
    }
    setState("stopping");
    try {
      await stopSpeech();
    } catch (failure) {
      setError(messageOf(failure) || FAILED_TEXT);
      finish();
    }
  }, [finish, setState]);

  // Abandoned without a result: the pane became disabled, the conversation changed, the composer went away.
  const abandon = useCallback(() => {
    if (stateRef.current === "idle" && !recordingRef.current) return;
    counter.current += 1;
    recordingRef.current = null;
    autoSend.current = false;
    void cancelSpeech().catch(() => undefined);
    setState("idle");
  }, [setState]);
  useEffect(() => {
    if (options.disabled) abandon();
  }, [options.disabled, abandon]);
  useEffect(() => abandon, [options.conversationId, abandon]);

  const recording = state !== "idle";
  const button = options.enabled ? (
    <SpeechButton
      state={state}
      disabled={options.disabled || options.submitting || !ready}
      box={options.box}
      onStart={() => void start()}
      onStop={(sendAfter) => {
        if (sendAfter !== undefined) autoSend.current = sendAfter;
        void stop();
      }}
    />
  ) : null;

  return {
    state,
    recording,
    error,
    clearError: () => setError(""),
    button,
    overlay: recording ? <RecordingOverlay state={state} /> : null,
  };
}

/**
 * The add-on's messages, for as long as speech input is offered. True once
 * the listener is registered.
 */
function useSpeechMessages(
  enabled: boolean,
  onMessage: (message: SpeechMessage) => void,
  setError: (text: string) => void,
): boolean {
  const [ready, setReady] = useState(false);
  useEffect(() => {
    if (!enabled) return;
    let live = true;
    let unregister: (() => void) | undefined;
    listenToSpeech((message) => live && onMessage(message)).then(
      (handle) => {
        if (!live) {
          handle.unregister();
          return;
        }
        unregister = handle.unregister;
        setReady(true);
      },
      (failure: unknown) => live && setError(messageOf(failure) || FAILED_TEXT),
    );
    return () => {
      live = false;
      unregister?.();
      setReady(false);
    };
  }, [enabled, onMessage, setError]);
  return ready;
}

interface SpeechButtonProps {
  state: SpeechState;
  disabled: boolean;
  /** The composer: a release outside it sends the prompt. */
  box: RefObject<HTMLElement | null>;
  onStart: () => void;
  /** Ends the recording; `sendAfter` (a release) says whether the prompt goes once the transcript is in. */
  onStop: (sendAfter?: boolean) => void;
}

/** Hold to talk: a press held a moment starts recording, the release ends it; Space or Enter do the same. */
function SpeechButton({ state, disabled, box, onStart, onStop }: SpeechButtonProps) {
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const held = useRef<{ pointerId: number; fired: boolean } | null>(null);
  const release = (event: PointerEvent<HTMLButtonElement>, send: boolean) => {
    const hold = held.current;
    if (!hold || hold.pointerId !== event.pointerId) return;
    held.current = null;
    clearTimeout(timer.current);
    onStop(send && hold.fired && outside(box.current, event.clientX, event.clientY));
  };
  useEffect(() => () => clearTimeout(timer.current), []);
  // A pane turning disabled takes the press still held: its timer must not
  // start a recording, now or once the pane is enabled again. Run with the
  // change itself, before a due timer could fire.
  useLayoutEffect(() => {
    if (!disabled) return;
    clearTimeout(timer.current);
    held.current = null;
  }, [disabled]);

  const recording = state !== "idle";
  const label = recording ? "松开结束语音输入" : "按住说话";
  return (
    <button
      type="button"
      className={`composer-action speech-action ${recording ? "is-active" : ""}`.trim()}
      title={label}
      aria-label={label}
      aria-pressed={recording}
      disabled={disabled}
      onContextMenu={(event) => event.preventDefault()}
      onPointerDown={(event: PointerEvent<HTMLButtonElement>) => {
        // WebKit delivers the press to a disabled button too.
        if (disabled || (event.pointerType === "mouse" && event.button !== 0)) return;
        if (held.current) return;
        event.currentTarget.setPointerCapture?.(event.pointerId);
        const hold = { pointerId: event.pointerId, fired: false };
        held.current = hold;
        clearTimeout(timer.current);
        timer.current = setTimeout(() => {
          if (held.current !== hold) return;
          hold.fired = true;
          onStart();
        }, HOLD_DELAY_MS);
      }}
      onPointerUp={(event) => release(event, true)}
      onPointerCancel={(event) => release(event, false)}
      onLostPointerCapture={(event) => release(event, false)}
      onKeyDown={(event: KeyboardEvent<HTMLButtonElement>) => {
        if ((event.key !== " " && event.key !== "Enter") || event.repeat) return;
        event.preventDefault();
        if (disabled) return;
        onStart();
      }}
      onKeyUp={(event: KeyboardEvent<HTMLButtonElement>) => {
        if (event.key !== " " && event.key !== "Enter") return;
        event.preventDefault();
        onStop();
      }}
    >
      {state === "starting" ? (
        <LoaderCircle className="composer-spinner" size={15} aria-hidden="true" />
      ) : recording ? (
        <Square size={13} aria-hidden="true" />
      ) : (
        <Mic size={15} aria-hidden="true" />
      )}
    </button>
  );
}

/** A new recording over the text area's selection: the transcript takes the selection's place. */
function recordingAt(area: HTMLTextAreaElement | null): Recording {
  const text = area?.value ?? "";
  const from = area?.selectionStart ?? text.length;
  const to = area?.selectionEnd ?? from;
  return { before: text.slice(0, from), after: text.slice(to), transcript: "" };
}

/** Whether speech may be recorded, asking once; null when the recording was abandoned meanwhile. */
async function speechPermitted(stillMine: () => boolean): Promise<boolean | null> {
  let permissions = await checkSpeechPermissions();
  if (!stillMine()) return null;
  if (permissionsGranted(permissions)) return true;
  permissions = await requestSpeechPermissions();
  if (!stillMine()) return null;
  return permissionsGranted(permissions);
}

function outside(box: HTMLElement | null, x: number, y: number): boolean {
  if (!box) return false;
  const rect = box.getBoundingClientRect();
  return x < rect.left || x > rect.right || y < rect.top || y > rect.bottom;
}

const OVERLAY_TEXT: Record<SpeechState, string> = {
  idle: "",
  starting: "正在准备录音",
  stopping: "正在结束录音",
  listening: "录音中",
};

/** The layer over the page while recording; it follows the visible part of the page above the keyboard. */
function RecordingOverlay({ state }: { state: SpeechState }) {
  const [frame, setFrame] = useState(() => visibleFrame());
  useEffect(() => {
    const viewport = window.visualViewport;
    if (!viewport) return;
    const follow = () =>
      setFrame((old) => {
        const next = visibleFrame();
        return Math.abs(next.top - old.top) < 0.5 && Math.abs(next.height - old.height) < 0.5 ? old : next;
      });
    viewport.addEventListener("resize", follow);
    viewport.addEventListener("scroll", follow);
    return () => {
      viewport.removeEventListener("resize", follow);
      viewport.removeEventListener("scroll", follow);
    };
  }, []);
  return createPortal(
    <div
      className={`speech-recording-overlay is-${state}`}
      role="status"
      aria-live="polite"
      style={frame.height > 0 ? { top: `${frame.top}px`, height: `${frame.height}px` } : undefined}
    >
      <span className="speech-recording-indicator" aria-hidden="true">
        <span className="speech-recording-ring" />
        <span className="speech-recording-core">
          {state === "starting" ? <LoaderCircle className="composer-spinner" size={22} /> : <Mic size={22} />}
        </span>
      </span>
      <span className="speech-recording-wave" aria-hidden="true">
        <i />
        <i />
        <i />
        <i />
        <i />
      </span>
      <p>{OVERLAY_TEXT[state]}</p>
    </div>,
    document.body,
  );
}

function visibleFrame(): { top: number; height: number } {
  const viewport = typeof window === "undefined" ? undefined : window.visualViewport;
  return viewport ? { top: viewport.offsetTop, height: viewport.height } : { top: 0, height: 0 };
}
