// The composer dock of the open conversation, wired to the page state:
// sending, the queue's operations, the approval cards, and the two edits that
// reuse the input form (a queued prompt, an earlier user message). What the
// user had typed is saved before an edit fills the form and comes back when
// the edit is cancelled.

import { useCallback, useEffect, useImperativeHandle, useMemo, useRef, useState, type Ref } from "react";

import { isAgentKind, type AgentKind } from "../../lib/kinds";
import { modelChoice } from "../../lib/model-choice";
import { connectionRemedy, mergeProviderModels } from "../../lib/provider-rules";
import { lastTurn, type ThreadItem, type ThreadState } from "../../lib/thread-model";
import { parseResponseAnnotations, visibleUserText } from "../../lib/user-message";
import { copyText } from "../../state/desktop";
import { pickAndStageAttachments } from "../../state/files";
import type { QueuedMessageRecord } from "../../state/records";
import { errorText } from "../../lib/json";
import { usePageContext } from "../page-context";
import { settingsUi } from "../settings/settings-ui";
import { usePage } from "../use-page";
import { ApprovalList, type Decision } from "./ApprovalCards";
import { Composer, EMPTY_CONTENTS, type ComposerContents, type ComposerHandle, type SendRequest } from "./Composer";
import { ComposerDock } from "./ComposerDock";
import { ModelPicker, type ModelPickerHandle } from "./ModelPicker";
import { restoreMessageAttachments, restoreQueuedAttachments, whenRestored } from "./restore-attachments";
import type { Approval } from "../../state/approvals";

/** An earlier user message taken back into the input form. */
export interface UserMessageEdit {
  threadId: string;
  itemId: string;
  turnId: string;
}

export interface ConversationComposerProps {
  thread: ThreadState | null;
  loading: boolean;
  isMobile: boolean;
  focusRequest: number;
  onRequestNewThread: () => void;
  onFork: (lastTurnId: string | null) => void;
  /** Told whether the input form is taken (a question open, a send running, a queued prompt edited). */
  onInputTakenChange?: (taken: boolean) => void;
  /** The user message being edited, set by the conversation's edit buttons. */
  userEdit: { edit: UserMessageEdit; item: ThreadItem } | null;
  onEndUserEdit: () => void;
  /** The phone's handle above the composer that opens the in-app browser. */
  onOpenBrowser?: () => void;
  /** What the conversation around the composer may do with it. */
  actions?: Ref<ConversationComposerActions>;
}

/** The composer as the conversation pane reaches it: quotes from the selection, suggested prompts. */
export type ConversationComposerActions = Pick<ComposerHandle, "quote" | "setText">;

const EMPTY_APPROVALS: Approval[] = [];

export function ConversationComposer(props: ConversationComposerProps) {
  const { page } = usePageContext();
  const { thread } = props;
  const threadId = thread?.id ?? null;
  const connection = usePage(page, (f) => f.connection);
  const error = usePage(page, (f) => f.error);
  const connectionErrors = usePage(page, (f) => f.providerConnectionErrors);
  const settings = usePage(page, (f) => f.settings);
  const skills = usePage(page, (f) => f.skills);
  const allApprovals = usePage(page, (f) => f.approvals);
  const inputRequests = usePage(page, (f) => f.inputRequests);
  const queued = usePage(page, (f) => f.queuedMessages);
  const models = usePage(page, (f) => f.models);
  const composer = useRef<ComposerHandle>(null);
  const modelPicker = useRef<ModelPickerHandle>(null);
  const saved = useRef<ComposerContents | null>(null);
  const [editingQueuedId, setEditingQueuedId] = useState<string | null>(null);
  useImperativeHandle(
    props.actions,
    () => ({
      quote: (text) => composer.current?.quote(text) ?? false,
      setText: (text) => composer.current?.setText(text),
    }),
    [],
  );

  const kind: AgentKind = thread && isAgentKind(thread.provider) ? thread.provider : settings.provider;
  const last = lastTurn(thread);
  const turnInProgress = last?.status === "inProgress";
  const running = turnInProgress || thread?.status?.type === "active";
  const disabled = connection !== "connected" || props.loading;
  const approvals = useMemo(
    () => (threadId ? allApprovals.filter((a) => a.threadId === threadId) : EMPTY_APPROVALS),
    [allApprovals, threadId],
  );
  const isQuestioning = threadId !== null && inputRequests.some((r) => r.threadId === threadId);
  const [submitting, setSubmitting] = useState(false);
  const inputTaken = isQuestioning || submitting || editingQueuedId !== null;
  const reportTaken = props.onInputTakenChange;
  useEffect(() => reportTaken?.(inputTaken), [reportTaken, inputTaken]);
  const queuedHere = useMemo(
    () => (threadId && !props.loading ? queued.filter((m) => m.threadId === threadId) : []),
    [queued, threadId, props.loading],
  );
  const configs = settings.providerConfigs;
  const modelEntries = useMemo(() => mergeProviderModels(models, configs, kind), [models, configs, kind]);
  const choice = modelChoice({
    thread,
    kind,
    entries: modelEntries,
    configs,
    selectedModel: settings.model,
    selectedEffort: settings.effort,
  });

  const latestAnswer = useMemo(() => {
    for (const turn of [...(thread?.turns ?? [])].reverse()) {
      for (const item of [...turn.items].reverse()) {
        if (item.type === "agentMessage" && typeof item.text === "string" && item.text.trim() !== "") return item.text;
      }
    }
    return "";
  }, [thread?.turns]);

  const restore = useCallback(() => {
    composer.current?.load(saved.current ?? EMPTY_CONTENTS);
    saved.current = null;
  }, []);

  // The edited queued prompt left the queue (sent, removed, another conversation): the edit ends.
  useEffect(() => {
    if (editingQueuedId && !queuedHere.some((m) => m.id === editingQueuedId)) {
      saved.current = null;
      composer.current?.load(EMPTY_CONTENTS);
      // The queue is an outside store: its snapshot ended the edit.
      // eslint-disable-next-line react-hooks/set-state-in-effect
      setEditingQueuedId(null);
    }
  }, [editingQueuedId, queuedHere]);

  // An earlier user message taken into the form, with its attachments (pictures
  // that went as URLs are downloaded first; a late answer of an older edit is dropped).
  const userEdit = props.userEdit;
  const userEditKey = userEdit ? `${userEdit.edit.threadId}:${userEdit.edit.itemId}` : "";
  const editLoads = useRef(0);
  useEffect(() => {
    if (!userEdit) return;
    const load = ++editLoads.current;
    const item = userEdit.item;
    whenRestored(
      () => restoreMessageAttachments(item),
      (attachments) => {
        if (load !== editLoads.current) return;
        if (!saved.current) saved.current = composer.current?.contents() ?? null;
        const parsed = parseResponseAnnotations(visibleUserText(item));
        composer.current?.load({
          text: parsed.text,
          attachments,
          annotations: parsed.annotations,
          skill: null,
          planMode: false,
        });
        // A user-message edit ends a queued-prompt edit.
        setEditingQueuedId(null);
        composer.current?.focus();
      },
      (failure) => {
        if (load !== editLoads.current) return;
        composer.current?.showError(errorText(failure));
        props.onEndUserEdit();
      },
    );
    // Loaded once per edit.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [userEditKey]);

  const editQueued = (message: QueuedMessageRecord) => {
    if (editingQueuedId || userEdit || disabled || isQuestioning) return;
    const load = ++editLoads.current;
    whenRestored(
      () => restoreQueuedAttachments(Array.isArray(message.attachments) ? message.attachments : []),
      (attachments) => {
        if (load !== editLoads.current) return;
        if (!saved.current) saved.current = composer.current?.contents() ?? null;
        const parsed = parseResponseAnnotations(typeof message.text === "string" ? message.text : "");
        const skillRef = message.skill as { name?: string; path?: string } | undefined;
        const skill = skillRef?.name
          ? (skills.find((s) => s.name === skillRef.name && s.path === skillRef.path) ?? {
              name: skillRef.name,
              path: skillRef.path ?? "",
              description: "",
              scope: "user",
            })
          : null;
        composer.current?.load({
          text: parsed.text,
          attachments,
          annotations: parsed.annotations,
          skill,
          planMode: message.collaborationMode === "plan",
        });
        setEditingQueuedId(message.id);
        composer.current?.focus();
      },
      (failure) => {
        if (load === editLoads.current) composer.current?.showError(errorText(failure));
      },
    );
  };

  const cancelQueuedEdit = () => {
    restore();
    composer.current?.showError("");
    setEditingQueuedId(null);
    composer.current?.focus();
  };

  const submit = async (request: SendRequest): Promise<boolean> => {
    setSubmitting(true);
    try {
      return await send(request);
    } finally {
      setSubmitting(false);
    }
  };

  const send = async ({ text, attachments, options }: SendRequest): Promise<boolean> => {
    if (editingQueuedId) {
      const { delivery: _ignored, ...rest } = options;
      const accepted = await page.updateQueuedMessage(editingQueuedId, text, attachments, rest);
      if (accepted) {
        saved.current = null;
        setEditingQueuedId(null);
      }
      return accepted;
    }
    if (userEdit && thread && userEdit.edit.threadId === thread.id) {
      const index = thread.turns.findIndex((t) => t.id === userEdit.edit.turnId);
      if (index < 0) return false;
      if (running) await page.interrupt();
      const current = page.state.activeThread ?? thread;
      const from = current.turns.findIndex((t) => t.id === userEdit.edit.turnId);
      if (from < 0 || !(await page.rollbackThread(current.turns.length - from))) return false;
      const accepted = await page.sendMessage(text, attachments, options);
      if (accepted) {
        saved.current = null;
        props.onEndUserEdit();
      }
      return accepted;
    }
    const accepted = await page.sendMessage(text, attachments, options);
    if (accepted) saved.current = null;
    return accepted;
  };

  // On the desktop, a notice of agents that could not connect leads to where that is mended.
  const remedy = props.isMobile ? undefined : connectionRemedy(connectionErrors);
  const errorAction =
    remedy === "provider"
      ? { label: "Provider", run: settingsUi.openProviderSettings }
      : remedy === "settings"
        ? { label: "设置", run: settingsUi.open }
        : undefined;

  const decide = useCallback(
    (approval: Approval, decision: Decision, content?: unknown) =>
      void page.decideApproval(approval, decision, content),
    [page],
  );

  return (
    <ComposerDock
      thread={thread}
      errorNotice={error || undefined}
      errorAction={errorAction}
      connectionNotice={props.isMobile && connection !== "connected" ? "桌面端已断开，正在重新连接…" : undefined}
      centerAction={
        props.onOpenBrowser && (
          <button
            type="button"
            className="mobile-browser-trigger"
            title="打开应用内浏览器"
            aria-label="打开应用内浏览器"
            onClick={props.onOpenBrowser}
          >
            <i />
          </button>
        )
      }
      sessionProvider={settings.provider}
      sessionProviderName={choice.providerLabel}
      queuedMessages={queuedHere}
      pendingApprovals={approvals.length > 0 ? <ApprovalList approvals={approvals} onDecision={decide} /> : undefined}
      disabled={disabled}
      isQuestioning={isQuestioning}
      isRunning={running}
      editingMessageId={editingQueuedId}
      onRemoveQueued={(id) => page.removeQueuedMessage(id)}
      onEditQueued={editQueued}
      onCancelEditQueued={cancelQueuedEdit}
      onReorderQueued={(id, ids) => page.reorderQueuedMessages(id, ids)}
      onSendQueuedNow={(id) => page.sendQueuedMessageNow(id)}
      onListGitBranches={(cwd) => page.listGitBranches(cwd)}
      onSwitchGitBranch={(cwd, name) => page.switchGitBranch(cwd, name)}
    >
      {userEdit && (
        <div className="composer-fork-notice" role="status">
          <span>
            <strong>正在编辑用户消息</strong>
            <small>发送后将舍弃该消息之后的内容并重新提问</small>
          </span>
          <button
            type="button"
            title="取消编辑用户消息"
            aria-label="取消编辑用户消息，保留当前输入"
            onClick={() => {
              restore();
              composer.current?.showError("");
              props.onEndUserEdit();
              composer.current?.focus();
            }}
          >
            取消
          </button>
        </div>
      )}
      <Composer
        ref={composer}
        kind={kind}
        hasThread={thread !== null && !thread.id.startsWith("quellmar-draft-")}
        disabled={disabled}
        running={running}
        turnInProgress={turnInProgress}
        lastTurnStatus={last?.status}
        latestAnswer={latestAnswer}
        skills={skills}
        agentCommands={(thread?.availableCommands as { name: string }[] | undefined) ?? []}
        isMobile={props.isMobile}
        speechInputEnabled={props.isMobile}
        conversationId={threadId}
        sendNowShortcut={settings.keyboardShortcuts.sendNow}
        focusRequest={props.focusRequest}
        onSubmit={submit}
        onInterrupt={() => void page.interrupt()}
        onRunShortcut={(shortcut) => void page.runShortcut(shortcut)}
        onRequestNewThread={props.onRequestNewThread}
        onFork={() => props.onFork(last?.id ?? null)}
        onCopy={(text) => void copyText(text).catch(() => undefined)}
        nativePicker={props.isMobile && page.inShell ? pickAndStageAttachments : undefined}
        onToggleModelPicker={() => modelPicker.current?.toggle()}
        renderModelPicker={(blocked) => (
          <ModelPicker
            ref={modelPicker}
            entries={modelEntries}
            choice={choice}
            blocked={blocked}
            onSelect={(model, modelProvider) => page.selectModel(model, modelProvider)}
            onRefresh={() => page.refreshModels()}
          />
        )}
      />
    </ComposerDock>
  );
}
