// The input form under the conversation: the text area with its slash menu,
// plan mode and skill chips, quoted passages, and the send or stop button.
// Sending goes through the page state, which starts a turn or queues the
// prompt; the send-now shortcut sends at once (steering or interrupting).

import { ArrowUp, LoaderCircle, Paperclip, Slash, Square } from "lucide-react";
import {
  forwardRef,
  useCallback,
  useEffect,
  useImperativeHandle,
  useRef,
  useState,
  type Dispatch,
  type ForwardedRef,
  type ClipboardEvent,
  type KeyboardEvent,
  type PointerEvent,
  type ReactNode,
  type Ref,
  type RefObject,
  type SetStateAction,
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
  /** The page state took the prompt, but its turn could not start: what was sent may come back. */
  onNotStarted?: () => void;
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

function sendTitleOf({ running, isMobile, sendNowShortcut }: ComposerProps): string {
  if (!running) return "发送";
  return isMobile ? "加入队列" : `加入队列（${formatShortcut(sendNowShortcut, "")} 立即发送）`;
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
            <LoaderCircle className="composer-spinner" size={15} aria-hidden="true" />
          ) : (
            <ArrowUp size={15} aria-hidden="true" />
          )}
        </button>
      )}
    </div>
  );
}

interface SlashRunContext {
  contents: ComposerContents;
  /** The menu was opened by its button over typed text: the text stays. */
  keepText: boolean;
  setContents: (contents: ComposerContents) => void;
  focus: () => void;
  props: ComposerProps;
}

/** Carries out a chosen slash entry: it changes the contents, sends, or hands over to the page. */
function runSlashCommand(entry: SlashCommand, { contents, keepText, setContents, focus, props }: SlashRunContext) {
  const text = contents.text;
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
}

/**
 * Keeps the caret in the text area when the form's own buttons or padding are
 * pressed; send and stop still take the focus, other inputs keep theirs.
 */
function keepFocus(event: PointerEvent<HTMLElement>, area: HTMLTextAreaElement | null) {
  const target = event.target as HTMLElement;
  // Dialogs opened from the form (attachment menu, picture preview) live outside it.
  if (!event.currentTarget.contains(target)) return;
  const button = target.closest("button");
  if (button) {
    if (!button.classList.contains("send-action") && !button.classList.contains("stop-action")) event.preventDefault();
    return;
  }
  if (target.closest("input, textarea")) return;
  event.preventDefault();
  area?.focus();
}

function placeholderOf(
  submitting: boolean,
  quoting: boolean,
  { running, lastTurnStatus }: Pick<ComposerProps, "running" | "lastTurnStatus">,
): string {
  if (submitting) return "正在处理附件…";
  if (quoting) return "针对引用输入问题…";
  if (running) return "追加指令…";
  if (lastTurnStatus === "interrupted" || lastTurnStatus === "failed") return "继续追问…";
  return "给 Quellmar 发消息…";
}

interface ComposerHandleInputs {
  area: RefObject<HTMLTextAreaElement | null>;
  contents: ComposerContents;
  setContents: Dispatch<SetStateAction<ComposerContents>>;
  setError: (text: string) => void;
  dismiss: () => void;
  /** Disabled or sending: a quote is refused. */
  busy: boolean;
  focusRequest: number;
}

/**
 * The handle the conversation pane holds on the composer, and the focus that
 * follows each new focus request. Returns the composer's focus function.
 */
function useComposerHandle(
  ref: ForwardedRef<ComposerHandle>,
  { area, contents, setContents, setError, dismiss, busy, focusRequest }: ComposerHandleInputs,
): () => void {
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
      showError: setError,
      quote: (quoted) => {
        if (busy) return false;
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
    [area, busy, contents, dismiss, focus, setContents, setError],
  );

  // Each new focus request (Tab from the page, a finished edit) focuses the text area.
  const firstRequest = useRef(focusRequest);
  useEffect(() => {
    if (focusRequest !== firstRequest.current) area.current?.focus({ preventScroll: true });
  }, [area, focusRequest]);
  return focus;
}

/** Whether a prompt has anything to send: text, an attachment, a quote or a skill. */
function hasBody({ attachments, annotations, skill }: ComposerContents, text: string): boolean {
  return text.trim() !== "" || attachments.length > 0 || annotations.length > 0 || skill !== null;
}

function sendRequestOf(contents: ComposerContents, body: string, kind: AgentKind, delivery?: "now"): SendRequest {
  const { attachments, annotations, skill, planMode } = contents;
  return {
    text: withResponseAnnotations(body.trim(), annotations, kind),
    attachments: attachments.map(toSendSource),
    options: {
      ...(skill ? { skill: { name: skill.name, path: skill.path } } : {}),
      ...(planMode ? { collaborationMode: "plan" as const } : {}),
      ...(delivery ? { delivery } : {}),
    },
  };
}

/**
 * Sends `request` made of the form's contents `sent` and empties the form once
 * the page state took them (`taken` follows). A prompt taken whose turn then
 * cannot start comes back, unless something new was put into the form
 * meanwhile; refused before the send's answer, it is still in the form, which
 * is then not emptied.
 */
async function sendContents(
  sent: ComposerContents,
  request: SendRequest,
  submit: ComposerProps["onSubmit"],
  setContents: Dispatch<SetStateAction<ComposerContents>>,
  taken: () => void,
): Promise<void> {
  let answered = false;
  let refused = false;
  const onNotStarted = () => {
    if (!answered) refused = true;
    else setContents((current) => (hasBody(current, current.text) ? current : sent));
  };
  try {
    const accepted = await submit({ ...request, onNotStarted });
    if (accepted && !refused) {
      setContents(EMPTY_CONTENTS);
      taken();
    }
  } finally {
    answered = true;
  }
}

interface ComposerKeys {
  composing: boolean;
  /** The open slash menu, null while it is closed. */
  menu: {
    shown: SlashCommand[];
    highlighted: number;
    query: string | undefined;
    setHighlight: (index: number) => void;
    dismiss: () => void;
    run: (entry: SlashCommand) => void;
  } | null;
  submit: (delivery?: "now") => void;
  sendNowShortcut: string;
}

/** The text area's keys: the open menu's navigation first, then Enter sends (the shortcut at once). */
function composerKeyDown(event: KeyboardEvent<HTMLTextAreaElement>, keys: ComposerKeys) {
  if (isComposing(event, keys.composing)) return;
  const plain = !event.altKey && !event.ctrlKey && !event.metaKey;
  if (keys.menu) {
    const { shown, highlighted, query, setHighlight, dismiss, run } = keys.menu;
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
    if (matchesShortcut(event, keys.sendNowShortcut)) {
      event.preventDefault();
      keys.submit("now");
    } else if (plain) {
      event.preventDefault();
      keys.submit();
    }
  }
}

interface ComposerContentProps {
  contents: ComposerContents;
  setContents: Dispatch<SetStateAction<ComposerContents>>;
  area: RefObject<HTMLTextAreaElement | null>;
  mirror: Ref<HTMLDivElement>;
  placeholder: string;
  disabled: boolean;
  /** While speech is recorded the text is the recogniser's: typing and pasting wait. */
  recording: boolean;
  /** The slash menu's highlighted row; null while the menu is closed. */
  highlighted: number | null;
  /** An input method starts or ends composing text. */
  onComposing: (composing: boolean) => void;
  /** The user changed the text. */
  onTyped: () => void;
  onKeyDown: (event: KeyboardEvent<HTMLTextAreaElement>) => void;
  onPaste: (event: ClipboardEvent<HTMLTextAreaElement>) => void;
  /** The speech line and the composer's own error line ("" hides either). */
  errors: [string, string];
}

/** The chips over the text area, the text area itself and the error lines under it. */
function ComposerContent(props: ComposerContentProps) {
  const { contents, setContents, area, mirror, placeholder, disabled, recording, highlighted } = props;
  const { planMode, skill, annotations, attachments } = contents;
  const { onTyped, onComposing, onKeyDown, onPaste } = props;
  const [speechError, composerError] = props.errors;
  return (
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
        value={contents.text}
        placeholder={placeholder}
        disabled={disabled}
        readOnly={recording}
        role="combobox"
        aria-label="输入消息"
        aria-controls="quellmar-shortcut-menu"
        aria-expanded={highlighted !== null}
        aria-autocomplete="list"
        aria-activedescendant={highlighted !== null ? `quellmar-shortcut-${highlighted}` : undefined}
        onChange={(event) => {
          if (recording) return;
          setContents({ ...contents, text: event.target.value });
          onTyped();
        }}
        onCompositionStart={() => onComposing(true)}
        onCompositionEnd={() => onComposing(false)}
        onKeyDown={onKeyDown}
        onPaste={recording ? (event) => event.preventDefault() : onPaste}
      />
      <div ref={mirror} className="composer-measure" aria-hidden="true" />
      {speechError && (
        <p className="speech-input-error" role="alert">
          {speechError}
        </p>
      )}
      {composerError && (
        <div className="composer-input-error" role="alert">
          {composerError}
        </div>
      )}
    </div>
  );
}

/** Shown over the form while files are dragged onto it. */
function DropHint() {
  return (
    <div className="composer-drop-zone" aria-hidden="true">
      <Paperclip size={14} />
      松开添加附件
    </div>
  );
}

export const Composer = forwardRef<ComposerHandle, ComposerProps>(function Composer(props, ref) {
  const [contents, setContents] = useState<ComposerContents>(EMPTY_CONTENTS);
  const [submitting, setSubmitting] = useState(false);
  const [composerError, setComposerError] = useState("");
  const form = useRef<HTMLFormElement>(null);
  const composing = useRef(false);
  const { text, annotations } = contents;
  const { area, mirror } = useAutoHeight(text);
  const slash = useSlashMenu(text, props);
  const { menuOpen, highlighted, dismiss, follow } = slash;
  const attach = useComposerAttachments({
    add: (more) => setContents((c) => ({ ...c, attachments: [...c.attachments, ...more] })),
    busy: props.disabled || submitting,
    nativePicker: props.nativePicker,
    setError: setComposerError,
  });

  const focus = useComposerHandle(ref, {
    area,
    contents,
    setContents,
    setError: setComposerError,
    dismiss,
    busy: props.disabled || submitting,
    focusRequest: props.focusRequest,
  });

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
    // A spoken prompt comes when its recording has finished, possibly before this render saw it end.
    if (!hasBody(contents, body) || props.disabled || submitting || (recording && spoken === undefined)) return;
    area.current?.blur();
    setSubmitting(true);
    try {
      const request = sendRequestOf(contents, body, props.kind, delivery);
      await sendContents({ ...contents, text: body }, request, props.onSubmit, setContents, follow);
    } finally {
      setSubmitting(false);
    }
  };

  const run = (entry: SlashCommand) => {
    if (entry.disabled) return;
    dismiss();
    runSlashCommand(entry, { contents, keepText: slash.openedByButton && text !== "", setContents, focus, props });
  };

  useEffect(() => {
    submitLatest.current = (spoken) => void submit(undefined, spoken);
  });
  const hasContent = hasBody(contents, text);

  const onKeyDown = (event: KeyboardEvent<HTMLTextAreaElement>) =>
    composerKeyDown(event, {
      composing: composing.current,
      menu: menuOpen
        ? { shown: slash.shown, highlighted, query: slash.query, setHighlight: slash.setHighlight, dismiss, run }
        : null,
      submit: (delivery) => void submit(delivery),
      sendNowShortcut: props.sendNowShortcut,
    });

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
      onPointerDown={(event) => keepFocus(event, area.current)}
      {...attach.form}
    >
      {menuOpen && (
        <SlashMenu
          menuRef={slash.menuRef}
          kind={props.kind}
          shown={slash.shown}
          highlighted={highlighted}
          onHighlight={slash.setHighlight}
          onRun={run}
        />
      )}
      <ComposerContent
        contents={contents}
        setContents={setContents}
        area={area}
        mirror={mirror}
        placeholder={placeholderOf(submitting, annotations.length > 0, props)}
        disabled={props.disabled || submitting}
        recording={recording}
        highlighted={menuOpen ? highlighted : null}
        onComposing={(on) => {
          composing.current = on;
        }}
        onTyped={() => {
          speech.clearError();
          follow();
        }}
        onKeyDown={onKeyDown}
        onPaste={attach.onPaste}
        errors={[speech.error, composerError]}
      />
      <ComposerActions
        running={props.running}
        showStop={props.turnInProgress && !hasContent}
        canSend={hasContent && !props.disabled && !submitting && !recording}
        blocked={props.disabled || submitting || recording}
        submitting={submitting}
        sendTitle={sendTitleOf(props)}
        agent={displayName(props.kind)}
        menuOpen={menuOpen}
        menuButton={slash.menuButton}
        onToggleMenu={() => {
          if (menuOpen) return dismiss();
          slash.openByButton();
          area.current?.focus();
        }}
        onInterrupt={props.onInterrupt}
      >
        {speech.button}
        {attach.button}
        {props.renderModelPicker?.(props.disabled || submitting || recording)}
      </ComposerActions>
      {attach.dragging && <DropHint />}
      {attach.overlays}
      {speech.overlay}
    </form>
  );
});
