// The input form under the conversation: the text area with its slash menu,
// plan mode and skill chips, quoted passages, and the send or stop button.
// Sending goes through the page state, which starts a turn or queues the
// prompt; the send-now shortcut sends at once (steering or interrupting).

import {
  ArrowUp,
  Bot,
  ClipboardCopy,
  GitFork,
  ListChecks,
  Minimize2,
  Paperclip,
  Plus,
  Quote,
  Search,
  Slash,
  Sparkles,
  Square,
  Wand2,
  X,
} from "lucide-react";
import {
  forwardRef,
  useCallback,
  useEffect,
  useImperativeHandle,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type KeyboardEvent,
  type PointerEvent,
  type ReactNode,
} from "react";

import { displayName, type AgentKind } from "../../lib/kinds";
import { formatShortcut, matchesShortcut } from "../../lib/shortcuts";
import {
  filterSlashCommands,
  firstEnabled,
  menuLabel,
  nextEnabled,
  slashCommands,
  slashQuery,
  type AgentCommand,
  type SlashCommand,
  type SlashSkill,
} from "../../lib/slash-commands";
import type { SkillRef } from "../../lib/turn-input";
import { withResponseAnnotations, type ResponseAnnotation } from "../../lib/user-message";
import { useSpeechInput } from "./SpeechInput";
import type { AttachmentSource } from "../../state/sending";
import { toSendSource, type ComposerAttachment } from "./attachments";
import { AttachmentChips, useComposerAttachments, type NativePicker } from "./ComposerAttachments";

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

export interface ComposerContents {
  text: string;
  attachments: ComposerAttachment[];
  annotations: ResponseAnnotation[];
  skill: SlashSkill | null;
  planMode: boolean;
}

export const EMPTY_CONTENTS: ComposerContents = {
  text: "",
  attachments: [],
  annotations: [],
  skill: null,
  planMode: false,
};

export interface SendRequest {
  text: string;
  attachments: AttachmentSource[];
  options: { skill?: SkillRef; collaborationMode?: "plan"; delivery?: "now" };
}

export interface ComposerProps {
  kind: AgentKind;
  hasThread: boolean;
  disabled: boolean;
  running: boolean;
  turnInProgress: boolean;
  lastTurnStatus: string | undefined;
  latestAnswer: string;
  skills: readonly SlashSkill[];
  agentCommands: readonly AgentCommand[];
  isMobile: boolean;
  sendNowShortcut: string;
  focusRequest: number;
  /** Sends (or, while a queued prompt is edited, updates) the prompt; true when the page state took it. */
  onSubmit: (request: SendRequest) => Promise<boolean>;
  onInterrupt: () => void;
  onRunShortcut: (kind: "review" | "compact") => void;
  onRequestNewThread: () => void;
  onFork: () => void;
  onCopy: (text: string) => void;
  onToggleModelPicker?: () => void;
  /** The model button; `blocked` while the pane is disabled, a send runs or speech is recorded. */
  renderModelPicker?: (blocked: boolean) => ReactNode;
  /** Hold-to-talk (the phone app only). */
  speechInputEnabled?: boolean;
  /** The open conversation: a change abandons a recording. */
  conversationId?: string | null;
  /** The phone app's native picker, used instead of the page's file inputs when given. */
  nativePicker?: NativePicker;
}

export interface ComposerHandle {
  contents: () => ComposerContents;
  load: (contents: ComposerContents) => void;
  focus: () => void;
  /** Sets the error line under the text area ("" clears it). */
  showError: (text: string) => void;
  /** Adds a quoted passage (once) and puts the caret at the end of the text; false while disabled or sending. */
  quote: (text: string) => boolean;
  /** Replaces the text and focuses the text area. */
  setText: (text: string) => void;
}

const ICONS: Record<string, typeof Slash> = {
  plan: ListChecks,
  model: Bot,
  review: Search,
  fork: GitFork,
  compact: Minimize2,
  copy: ClipboardCopy,
  new: Plus,
  stop: Square,
  skill: Sparkles,
  provider: Wand2,
};

/** True while an input method is composing text: its Enter confirms the text and never sends. */
function isComposing(event: KeyboardEvent<HTMLTextAreaElement>, composing: boolean): boolean {
  return composing || event.nativeEvent.isComposing || event.keyCode === 229;
}

export const Composer = forwardRef<ComposerHandle, ComposerProps>(function Composer(props, ref) {
  const [contents, setContents] = useState<ComposerContents>(EMPTY_CONTENTS);
  const [menuDismissed, setMenuDismissed] = useState(false);
  const [openedByButton, setOpenedByButton] = useState(false);
  const [activeIndex, setActiveIndex] = useState(0);
  const [submitting, setSubmitting] = useState(false);
  const [composerError, setComposerError] = useState("");
  const area = useRef<HTMLTextAreaElement>(null);
  const form = useRef<HTMLFormElement>(null);
  const composing = useRef(false);
  const { text, attachments, annotations, skill, planMode } = contents;
  const attach = useComposerAttachments({
    add: (more) => setContents((c) => ({ ...c, attachments: [...c.attachments, ...more] })),
    busy: props.disabled || submitting,
    nativePicker: props.nativePicker,
    setError: setComposerError,
  });

  const focus = useCallback(() => {
    requestAnimationFrame(() => area.current?.focus({ preventScroll: true }));
  }, []);

  useImperativeHandle(
    ref,
    () => ({
      contents: () => contents,
      load: (next) => {
        setContents(next);
        setMenuDismissed(true);
        setOpenedByButton(false);
      },
      focus,
      showError: setComposerError,
      quote: (quoted) => {
        if (props.disabled || submitting) return false;
        setContents((c) =>
          c.annotations.some((a) => a.text === quoted)
            ? c
            : { ...c, annotations: [...c.annotations, { text: quoted }] },
        );
        requestAnimationFrame(() => {
          const element = area.current;
          if (!element) return;
          element.focus({ preventScroll: true });
          element.setSelectionRange(element.value.length, element.value.length);
        });
        return true;
      },
      setText: (next) => {
        setContents((c) => ({ ...c, text: next }));
        focus();
      },
    }),
    [contents, focus, props.disabled, submitting],
  );

  // Each new focus request (Tab from the page, a finished edit) focuses the text area.
  const firstRequest = useRef(props.focusRequest);
  useEffect(() => {
    if (props.focusRequest !== firstRequest.current) area.current?.focus({ preventScroll: true });
  }, [props.focusRequest]);

  // The text area grows with its text up to the stylesheet's maximum height.
  // The text's height is read from a hidden copy of the same width, contained
  // on its own, so measuring lays out that copy only; the text area's own
  // height changes only when the number of lines does.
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

  const entries = useMemo(
    () =>
      slashCommands({
        kind: props.kind,
        hasThread: props.hasThread,
        running: props.running,
        turnInProgress: props.turnInProgress,
        hasLatestAnswer: props.latestAnswer.trim() !== "",
        skills: props.skills,
        agentCommands: props.agentCommands,
      }),
    [
      props.kind,
      props.hasThread,
      props.running,
      props.turnInProgress,
      props.latestAnswer,
      props.skills,
      props.agentCommands,
    ],
  );
  const query = slashQuery(text, menuDismissed, openedByButton);
  const shown = useMemo(() => (query === undefined ? [] : filterSlashCommands(entries, query)), [entries, query]);
  const menuOpen = query !== undefined && shown.length > 0;
  const shownKey = shown.map((e) => `${e.id}:${e.disabled}`).join("|");
  useEffect(() => {
    setActiveIndex(firstEnabled(shown));
    // The highlight returns to the first enabled entry whenever the list changes.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [shownKey, query, props.kind]);
  const highlighted = Math.min(activeIndex, Math.max(0, shown.length - 1));

  // A pointer-down outside the menu and its button dismisses the menu.
  const menuRef = useRef<HTMLDivElement>(null);
  const menuButton = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    if (!menuOpen) return;
    const down = (event: globalThis.PointerEvent) => {
      const target = event.target as Node;
      if (menuRef.current?.contains(target) || menuButton.current?.contains(target)) return;
      setMenuDismissed(true);
      setOpenedByButton(false);
    };
    document.addEventListener("pointerdown", down);
    return () => document.removeEventListener("pointerdown", down);
  }, [menuOpen]);

  const agent = displayName(props.kind);
  const submitLatest = useRef<(spoken: string) => void>(() => undefined);
  const speech = useSpeechInput({
    enabled: props.speechInputEnabled === true,
    disabled: props.disabled,
    submitting,
    conversationId: props.conversationId ?? null,
    area,
    box: form,
    setText: (spoken) => setContents((current) => ({ ...current, text: spoken })),
    onStart: () => {
      setMenuDismissed(true);
      setOpenedByButton(false);
    },
    submit: (spoken) => submitLatest.current(spoken),
  });
  const recording = speech.recording;

  const submit = async (delivery?: "now", spoken?: string) => {
    const body = spoken ?? text;
    const hasBody = body.trim() !== "" || attachments.length > 0 || annotations.length > 0 || skill !== null;
    // A spoken prompt comes when its recording has finished, possibly before this render saw it end.
    if (!hasBody || props.disabled || submitting || (recording && spoken === undefined)) return;
    area.current?.blur();
    setSubmitting(true);
    try {
      const prompt = withResponseAnnotations(body.trim(), annotations, props.kind);
      const accepted = await props.onSubmit({
        text: prompt,
        attachments: attachments.map(toSendSource),
        options: {
          ...(skill ? { skill: { name: skill.name, path: skill.path } } : {}),
          ...(planMode ? { collaborationMode: "plan" as const } : {}),
          ...(delivery ? { delivery } : {}),
        },
      });
      if (accepted) {
        setContents(EMPTY_CONTENTS);
        setMenuDismissed(false);
        setOpenedByButton(false);
      }
    } finally {
      setSubmitting(false);
    }
  };

  const run = (entry: SlashCommand) => {
    if (entry.disabled) return;
    const keepText = openedByButton && text !== "";
    setMenuDismissed(true);
    setOpenedByButton(false);
    const base = keepText ? contents : { ...contents, text: "" };
    switch (entry.kind) {
      case "plan":
        setContents({ ...base, planMode: true });
        focus();
        return;
      case "skill":
        setContents({ ...base, skill: entry.skill!, text: keepText ? text : (entry.skill?.defaultPrompt ?? "") });
        focus();
        return;
      case "provider": {
        const hint = (entry.providerCommand?.inputHint ?? "").trim();
        if (hint !== "" || keepText) {
          setContents({ ...base, text: `${entry.command} ${keepText ? text : ""}` });
          focus();
          return;
        }
        setContents(base);
        void props.onSubmit({ text: entry.command, attachments: [], options: {} });
        return;
      }
      case "model":
        setContents(base);
        props.onToggleModelPicker?.();
        return;
      case "copy":
        setContents(base);
        props.onCopy(props.latestAnswer);
        focus();
        return;
      case "fork":
        setContents(base);
        props.onFork();
        return;
      case "stop":
        setContents(base);
        props.onInterrupt();
        return;
      case "new":
        setContents(base);
        props.onRequestNewThread();
        return;
      case "review":
      case "compact":
        setContents(base);
        props.onRunShortcut(entry.kind);
        focus();
        return;
    }
  };

  useEffect(() => {
    submitLatest.current = (spoken) => void submit(undefined, spoken);
  });
  const hasContent = text.trim() !== "" || attachments.length > 0 || annotations.length > 0 || skill !== null;

  const onKeyDown = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    if (isComposing(event, composing.current)) return;
    const plain = !event.altKey && !event.ctrlKey && !event.metaKey;
    if (menuOpen) {
      if (event.key === "ArrowDown" || event.key === "ArrowUp") {
        event.preventDefault();
        setActiveIndex(nextEnabled(shown, highlighted, event.key === "ArrowDown" ? 1 : -1));
        return;
      }
      if (event.key === "Escape") {
        event.preventDefault();
        setMenuDismissed(true);
        setOpenedByButton(false);
        return;
      }
      const runs =
        (event.key === "Enter" && plain) || event.key === "Tab" || (event.key === " " && (query ?? "").trim() !== "");
      if (runs) {
        event.preventDefault();
        const entry = shown[highlighted];
        if (entry && !entry.disabled) run(entry);
        return;
      }
    }
    if (event.key === "Enter" && !event.shiftKey) {
      if (matchesShortcut(event, props.sendNowShortcut)) {
        event.preventDefault();
        void submit("now");
      } else if (plain) {
        event.preventDefault();
        void submit();
      }
    }
  };

  const keepFocus = (event: PointerEvent<HTMLElement>) => {
    const target = event.target as HTMLElement;
    // Dialogs opened from the form (attachment menu, picture preview) live outside it.
    if (!event.currentTarget.contains(target)) return;
    const button = target.closest("button");
    if (button) {
      if (!button.classList.contains("send-action") && !button.classList.contains("stop-action"))
        event.preventDefault();
      return;
    }
    if (target.closest("input, textarea")) return;
    event.preventDefault();
    area.current?.focus();
  };

  const placeholder = submitting
    ? "正在处理附件…"
    : annotations.length > 0
      ? "针对引用输入问题…"
      : props.running
        ? "追加指令…"
        : props.lastTurnStatus === "interrupted" || props.lastTurnStatus === "failed"
          ? "继续追问…"
          : "给 Quellmar 发消息…";
  const shortcutText = formatShortcut(props.sendNowShortcut, "");
  const sendTitle = props.running ? (props.isMobile ? "加入队列" : `加入队列（${shortcutText} 立即发送）`) : "发送";
  const showStop = props.turnInProgress && !hasContent;

  return (
    <form
      ref={form}
      className={["composer", attach.dragging && "is-dragging-files", props.disabled && "is-disabled"]
        .filter(Boolean)
        .join(" ")}
      onSubmit={(event) => {
        event.preventDefault();
        void submit();
      }}
      onPointerDown={keepFocus}
      {...attach.form}
    >
      {menuOpen && (
        <div className="shortcut-menu" ref={menuRef}>
          <div className="shortcut-menu-heading">
            <Slash size={13} aria-hidden="true" />
            <span>{menuLabel(props.kind)}</span>
            <small>{shown.length}</small>
          </div>
          <div
            className="shortcut-menu-list"
            id="quellmar-shortcut-menu"
            role="listbox"
            aria-label={menuLabel(props.kind)}
          >
            {shown.map((entry, index) => {
              const Icon = ICONS[entry.kind] ?? Slash;
              return (
                <button
                  type="button"
                  key={entry.id}
                  id={`quellmar-shortcut-${index}`}
                  role="option"
                  aria-selected={index === highlighted}
                  className={index === highlighted ? "is-active" : undefined}
                  disabled={entry.disabled}
                  onMouseEnter={() => setActiveIndex(index)}
                  onClick={() => run(entry)}
                >
                  <span className="shortcut-menu-icon">
                    <Icon size={14} aria-hidden="true" />
                  </span>
                  <span className="shortcut-menu-copy">
                    <strong>{entry.command}</strong>
                    <small>{entry.description}</small>
                  </span>
                  {entry.tag && <i>{entry.tag}</i>}
                </button>
              );
            })}
          </div>
        </div>
      )}
      <div className="composer-content">
        {(planMode || skill) && (
          <div className="composer-shortcut-chips">
            {planMode && (
              <span>
                <strong>计划模式</strong>
                <button
                  type="button"
                  title="退出计划模式"
                  aria-label="退出计划模式"
                  onClick={() => setContents({ ...contents, planMode: false })}
                >
                  <X size={12} aria-hidden="true" />
                </button>
              </span>
            )}
            {skill && (
              <span>
                <strong>${skill.name}</strong>
                <button
                  type="button"
                  title="移除技能"
                  aria-label={`移除技能 ${skill.name}`}
                  onClick={() => setContents({ ...contents, skill: null })}
                >
                  <X size={12} aria-hidden="true" />
                </button>
              </span>
            )}
          </div>
        )}
        {annotations.length > 0 && (
          <ul className="composer-annotations" aria-label="待发送引用">
            {annotations.map((annotation, index) => (
              <li className="composer-annotation" key={index}>
                <Quote size={12} aria-hidden="true" />
                <span title={annotation.text}>{annotation.text}</span>
                <button
                  type="button"
                  title="移除引用"
                  aria-label={`移除引用 ${index + 1}`}
                  onClick={() => setContents({ ...contents, annotations: annotations.filter((_, i) => i !== index) })}
                >
                  <X size={12} aria-hidden="true" />
                </button>
              </li>
            ))}
          </ul>
        )}
        <AttachmentChips
          attachments={attachments}
          onRemove={(index) => setContents((c) => ({ ...c, attachments: c.attachments.filter((_, i) => i !== index) }))}
        />
        <textarea
          ref={area}
          rows={1}
          value={text}
          placeholder={placeholder}
          disabled={props.disabled || submitting}
          readOnly={recording}
          role="combobox"
          aria-label="输入消息"
          aria-controls="quellmar-shortcut-menu"
          aria-expanded={menuOpen}
          aria-autocomplete="list"
          aria-activedescendant={menuOpen ? `quellmar-shortcut-${highlighted}` : undefined}
          onChange={(event) => {
            if (recording) return;
            speech.clearError();
            setContents({ ...contents, text: event.target.value });
            setMenuDismissed(false);
            setOpenedByButton(false);
          }}
          onCompositionStart={() => {
            composing.current = true;
          }}
          onCompositionEnd={() => {
            composing.current = false;
          }}
          onKeyDown={onKeyDown}
          onPaste={recording ? (event) => event.preventDefault() : attach.onPaste}
        />
        <div ref={mirror} className="composer-measure" aria-hidden="true" />
        {speech.error && (
          <p className="speech-input-error" role="alert">
            {speech.error}
          </p>
        )}
        {composerError && (
          <div className="composer-input-error" role="alert">
            {composerError}
          </div>
        )}
      </div>
      <div className={`composer-actions ${props.running ? "is-running" : ""}`.trim()}>
        {speech.button}
        <button
          type="button"
          ref={menuButton}
          className={`composer-action shortcut-action ${menuOpen ? "is-active" : ""}`.trim()}
          title={`${agent} 快捷指令`}
          aria-label={`${agent} 快捷指令`}
          disabled={props.disabled || submitting || recording}
          onClick={() => {
            if (menuOpen) {
              setMenuDismissed(true);
              setOpenedByButton(false);
              return;
            }
            setActiveIndex(0);
            setMenuDismissed(false);
            setOpenedByButton(true);
            area.current?.focus();
          }}
        >
          <Slash size={15} aria-hidden="true" />
        </button>
        {attach.button}
        {props.renderModelPicker?.(props.disabled || submitting || recording)}
        {showStop ? (
          <button
            type="button"
            className="composer-action stop-action"
            title="停止任务"
            aria-label="停止任务"
            onClick={props.onInterrupt}
          >
            <Square size={13} aria-hidden="true" />
          </button>
        ) : (
          <button
            type="submit"
            className="composer-action send-action"
            title={sendTitle}
            aria-label={props.running ? "加入队列" : "发送"}
            disabled={!hasContent || props.disabled || submitting || recording}
          >
            {submitting ? (
              <span className="composer-spinner" aria-hidden="true" />
            ) : (
              <ArrowUp size={15} aria-hidden="true" />
            )}
          </button>
        )}
      </div>
      {attach.dragging && (
        <div className="composer-drop-zone" aria-hidden="true">
          <Paperclip size={14} />
          松开添加附件
        </div>
      )}
      {attach.overlays}
      {speech.overlay}
    </form>
  );
});
