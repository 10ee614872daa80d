// The composer dock of the open conversation, wired to the page state:
// sending, the queue's operations, the approval cards, and the two edits that
// reuse the input form (a queued prompt, an earlier user message).

import { useCallback, useEffect, useImperativeHandle, useMemo, useRef, useState, type Ref } from "react";

import { isAgentKind, type AgentKind } from "../../lib/kinds";
import { modelChoice } from "../../lib/model-choice";
import { connectionRemedies, mergeProviderModels, type ConnectionRemedy } from "../../lib/provider-rules";
import { lastTurn, latestAnswerText, type ThreadItem, type ThreadState } from "../../lib/thread-model";
import type { Approval } from "../../state/approvals";
import { copyText } from "../../state/desktop";
import { pickAndStageAttachments } from "../../state/files";
import { usePageContext } from "../page-context";
import { settingsUi } from "../settings/settings-ui";
import { usePage } from "../use-page";
import { ApprovalList, type Decision } from "./ApprovalCards";
import { Composer, type ComposerHandle, type SendRequest } from "./Composer";
import { ComposerDock } from "./ComposerDock";
import { ModelPicker, type ModelPickerHandle } from "./ModelPicker";
import { useComposerEdits, type UserMessageEdit } from "./use-composer-edits";

export type { UserMessageEdit } from "./use-composer-edits";

export interface ConversationComposerProps {
  thread: ThreadState | null;
  loading: boolean;
  isMobile: boolean;
  focusRequest: number;
  onRequestNewThread: () => void;
  onFork: (lastTurnId: string | null) => void;
  /** Told whether the input form is taken (a question open, a send running, a queued prompt edited). */
  onInputTakenChange?: (taken: boolean) => void;
  /** Told whether the composer takes no quote now: disabled, or a send running. */
  onQuoteBlockedChange?: (blocked: boolean) => void;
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

/** On the desktop, a notice of agents that could not connect leads to where that is mended. */
function errorActionsFor(remedies: readonly ConnectionRemedy[]) {
  return remedies.map((remedy) =>
    remedy === "provider"
      ? { label: "Provider", run: settingsUi.openProviderSettings }
      : { label: "设置", run: settingsUi.open },
  );
}

function UserEditNotice({ onCancel }: { onCancel: () => void }) {
  return (
    <div className="composer-fork-notice" role="status">
      <span>
        <strong>正在编辑用户消息</strong>
        <small>发送后将舍弃该消息之后的内容并重新提问</small>
      </span>
      <button type="button" title="取消编辑用户消息" aria-label="取消编辑用户消息，保留当前输入" onClick={onCancel}>
        取消
      </button>
    </div>
  );
}

function BrowserTrigger({ onOpen }: { onOpen: () => void }) {
  return (
    <button
      type="button"
      className="mobile-browser-trigger"
      title="打开应用内浏览器"
      aria-label="打开应用内浏览器"
      onClick={onOpen}
    >
      <i />
    </button>
  );
}

export function ConversationComposer(props: ConversationComposerProps) {
  const { page } = usePageContext();
  const { thread } = props;
  const threadId = thread?.id ?? null;
  const connection = usePage(page, (f) => f.connection);
  const error = usePage(page, (f) => f.error);
  const connectionErrors = usePage(page, (f) => f.connectionErrorsByKind);
  const settings = usePage(page, (f) => f.settings);
  const skills = usePage(page, (f) => f.skills);
  const allApprovals = usePage(page, (f) => f.approvals);
  const inputRequests = usePage(page, (f) => f.inputRequests);
  const queued = usePage(page, (f) => f.queuedMessages);
  const models = usePage(page, (f) => f.models);
  const composer = useRef<ComposerHandle>(null);
  const modelPicker = useRef<ModelPickerHandle>(null);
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
  const queuedHere = useMemo(
    () => (threadId && !props.loading ? queued.filter((m) => m.threadId === threadId) : []),
    [queued, threadId, props.loading],
  );
  const [submitting, setSubmitting] = useState(false);
  const edits = useComposerEdits({
    page,
    composer,
    thread,
    userEdit: props.userEdit,
    onEndUserEdit: props.onEndUserEdit,
    queued: queuedHere,
    skills,
    // A send going out would empty the form under the taken prompt.
    blocked: disabled || isQuestioning || submitting,
    running,
  });
  const inputTaken = isQuestioning || submitting || edits.editingQueuedId !== null;
  const reportTaken = props.onInputTakenChange;
  useEffect(() => reportTaken?.(inputTaken), [reportTaken, inputTaken]);
  const quoteBlocked = disabled || submitting;
  const reportQuoteBlocked = props.onQuoteBlockedChange;
  useEffect(() => reportQuoteBlocked?.(quoteBlocked), [reportQuoteBlocked, quoteBlocked]);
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
  const latestAnswer = useMemo(() => latestAnswerText(thread?.turns), [thread?.turns]);

  const submit = async (request: SendRequest): Promise<boolean> => {
    setSubmitting(true);
    try {
      return await edits.send(request);
    } finally {
      setSubmitting(false);
    }
  };

  const decide = useCallback(
    (approval: Approval, decision: Decision, content?: unknown) =>
      void page.decideApproval(approval, decision, content),
    [page],
  );

  return (
    <ComposerDock
      thread={thread}
      errorNotice={error || undefined}
      errorActions={props.isMobile ? undefined : errorActionsFor(connectionRemedies(connectionErrors))}
      connectionNotice={props.isMobile && connection !== "connected" ? "桌面端已断开，正在重新连接…" : undefined}
      centerAction={props.onOpenBrowser && <BrowserTrigger onOpen={props.onOpenBrowser} />}
      sessionKind={settings.provider}
      supplierName={choice.providerLabel}
      queuedMessages={queuedHere}
      pendingApprovals={approvals.length > 0 ? <ApprovalList approvals={approvals} onDecision={decide} /> : undefined}
      disabled={disabled}
      isQuestioning={isQuestioning}
      isRunning={running}
      editingMessageId={edits.editingQueuedId}
      onRemoveQueued={(id) => page.removeQueuedMessage(id)}
      onEditQueued={edits.editQueued}
      onCancelEditQueued={edits.cancelQueuedEdit}
      onReorderQueued={(id, ids) => page.reorderQueuedMessages(id, ids)}
      onSendQueuedNow={(id) => page.sendQueuedMessageNow(id)}
      onListGitBranches={(cwd) => page.listGitBranches(cwd)}
      onSwitchGitBranch={(cwd, name) => page.switchGitBranch(cwd, name)}
    >
      {props.userEdit && <UserEditNotice onCancel={edits.cancelUserEdit} />}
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
