// The input form under the conversation: the text area with its slash menu,
// plan mode and skill chips, quoted passages, and the send or stop button.
// Sending goes through the page state, which starts a turn or queues the
// prompt; the send-now shortcut sends at once (steering or interrupting).

import { ArrowUp, Paperclip, Slash, Square } from "lucide-react";
import {
  forwardRef,
  useCallback,
  useEffect,
  useImperativeHandle,
  useRef,
  useState,
  type KeyboardEvent,
  type PointerEvent,
  type ReactNode,
  type Ref,
} from "react";

import { displayName, type AgentKind } from "../../lib/kinds";
import { formatShortcut, matchesShortcut } from "../../lib/shortcuts";
import { nextEnabled, type AgentCommand, type SlashCommand, type SlashSkill } from "../../lib/slash-commands";
import type { SkillRef } from "../../lib/turn-input";
import { withResponseAnnotations, type ResponseAnnotation } from "../../lib/user-message";
import { useSpeechInput } from "./SpeechInput";
import type { AttachmentSource } from "../../state/sending";
import { toSendSource, type ComposerAttachment } from "./attachments";
import { AttachmentChips, useComposerAttachments, type NativePicker } from "./ComposerAttachments";
import { ComposerChips } from "./ComposerChips";
import { SlashMenu } from "./SlashMenu";
import { useAutoHeight } from "./use-auto-height";
import { useSlashMenu } from "./use-slash-menu";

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

/** True while an input method is composing text: its Enter confirms the text and never sends. */
function isComposing(event: KeyboardEvent<HTMLTextAreaElement>, composing: boolean): boolean {
  return composing || event.nativeEvent.isComposing || event.keyCode === 229;
}

interface ComposerActionsProps {
  running: boolean;
  showStop: boolean;
  canSend: boolean;
  /** The slash button waits while the pane is disabled, a send runs or speech is recorded. */
  blocked: boolean;
  submitting: boolean;
  sendTitle: string;
  agent: string;
  menuOpen: boolean;
  menuButton: Ref<HTMLButtonElement>;
  onToggleMenu: () => void;
  onInterrupt: () => void;
  /** The speech, attachment and model buttons, in that order after the slash button's place. */
  children: [ReactNode, ReactNode, ReactNode];
}

/** The buttons under the text area: speech, slash commands, attachments, the model, and send or stop. */
function ComposerActions({ menuButton, ...props }: ComposerActionsProps) {
  const [speechButton, attachButton, modelPicker] = props.children;
  return (
    <div className={`composer-actions ${props.running ? "is-running" : ""}`.trim()}>
      {speechButton}
      <button
        type="button"
        ref={menuButton}
        className={`composer-action shortcut-action ${props.menuOpen ? "is-active" : ""}`.trim()}
        title={`${props.agent} 快捷指令`}
        aria-label={`${props.agent} 快捷指令`}
        disabled={props.blocked}
        onClick={props.onToggleMenu}
      >
        <Slash size={15} aria-hidden="true" />
      </button>
      {attachButton}
      {modelPicker}
      {props.showStop ? (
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
          title={props.sendTitle}
          aria-label={props.running ? "加入队列" : "发送"}
          disabled={!props.canSend}
        >
          {props.submitting ? (
            <span className="composer-spinner" aria-hidden="true" />
          ) : (
            <ArrowUp size={15} aria-hidden="true" />
          )}
        </button>
      )}
    </div>
  );
}

export const Composer = forwardRef<ComposerHandle, ComposerProps>(function Composer(props, ref) {
  const [contents, setContents] = useState<ComposerContents>(EMPTY_CONTENTS);
  const [submitting, setSubmitting] = useState(false);
  const [composerError, setComposerError] = useState("");
  const form = useRef<HTMLFormElement>(null);
  const composing = useRef(false);
  const { text, attachments, annotations, skill, planMode } = contents;
  const { area, mirror } = useAutoHeight(text);
  const {
    shown,
    query,
    menuOpen,
    highlighted,
    openedByButton,
    setHighlight,
    dismiss,
    follow,
    openByButton,
    menuRef,
    menuButton,
  } = useSlashMenu(text, props);
  const attach = useComposerAttachments({
    add: (more) => setContents((c) => ({ ...c, attachments: [...c.attachments, ...more] })),
    busy: props.disabled || submitting,
    nativePicker: props.nativePicker,
    setError: setComposerError,
  });

  const focus = useCallback(() => {
    requestAnimationFrame(() => area.current?.focus({ preventScroll: true }));
  }, [area]);

  useImperativeHandle(
    ref,
    () => ({
      contents: () => contents,
      load: (next) => {
        setContents(next);
        dismiss();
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
    [area, contents, dismiss, focus, props.disabled, submitting],
  );

  // Each new focus request (Tab from the page, a finished edit) focuses the text area.
  const firstRequest = useRef(props.focusRequest);
  useEffect(() => {
    if (props.focusRequest !== firstRequest.current) area.current?.focus({ preventScroll: true });
  }, [area, props.focusRequest]);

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
    onStart: dismiss,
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
        follow();
      }
    } finally {
      setSubmitting(false);
    }
  };

  const run = (entry: SlashCommand) => {
    if (entry.disabled) return;
    const keepText = openedByButton && text !== "";
    dismiss();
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
        setHighlight(nextEnabled(shown, highlighted, event.key === "ArrowDown" ? 1 : -1));
        return;
      }
      if (event.key === "Escape") {
        event.preventDefault();
        dismiss();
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
        <SlashMenu
          menuRef={menuRef}
          kind={props.kind}
          shown={shown}
          highlighted={highlighted}
          onHighlight={setHighlight}
          onRun={run}
        />
      )}
      <div className="composer-content">
        <ComposerChips
          planMode={planMode}
          skill={skill}
          annotations={annotations}
          onEndPlan={() => setContents({ ...contents, planMode: false })}
          onRemoveSkill={() => setContents({ ...contents, skill: null })}
          onRemoveAnnotation={(index) =>
            setContents({ ...contents, annotations: annotations.filter((_, i) => i !== index) })
          }
        />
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
            follow();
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
      <ComposerActions
        running={props.running}
        showStop={showStop}
        canSend={hasContent && !props.disabled && !submitting && !recording}
        blocked={props.disabled || submitting || recording}
        submitting={submitting}
        sendTitle={sendTitle}
        agent={agent}
        menuOpen={menuOpen}
        menuButton={menuButton}
        onToggleMenu={() => {
          if (menuOpen) {
            dismiss();
            return;
          }
          openByButton();
          area.current?.focus();
        }}
        onInterrupt={props.onInterrupt}
      >
        {speech.button}
        {attach.button}
        {props.renderModelPicker?.(props.disabled || submitting || recording)}
      </ComposerActions>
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
