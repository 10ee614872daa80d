// The page's dialogs that belong to no pane: an approval waiting in another
// conversation, the question asked before quitting while Codex may run on the
// shared daemon, and the approval of a phone asking to pair.

import { AlertCircle, Loader2, Power, RefreshCw, ShieldCheck, Smartphone } from "lucide-react";
import { useEffect, useRef, useState } from "react";

import { errorText } from "../../lib/json";
import type { AgentKind } from "../../lib/kinds";
import type { ThreadState } from "../../lib/thread-model";
import type { Approval } from "../../state/approvals";
import type { PlatformInfo } from "../../state/records";
import { exitCommands, onExitRequested as listenForExit } from "../../state/desktop";
import type { PairingRequest } from "../../state/pairing";
import { Modal } from "../common/Modal";
import { OtherSessionApprovalDialog, type Decision } from "../composer/ApprovalCards";

/** Where the shared Codex daemon can run: macOS, and Linux standing in for it. */
const DAEMON_PLATFORMS = new Set(["macos", "linux"]);

/**
 * The text the shell answers for a command that has no body yet. A clean-up
 * the shell does not offer has nothing to clean, so it must not keep the
 * application from quitting.
 */
const notAvailable = (failure: unknown) => /^命令 \S+ 尚未可用$/.test(errorText(failure));

export type ExitCommands = typeof exitCommands;

const SHELL_EXIT_COMMANDS: ExitCommands = exitCommands;

interface ExitState {
  codexRunning: boolean | null;
  busy: boolean;
  error?: string;
}

export interface OtherSessionApproval {
  approval: Approval;
  sessionTitle: string;
}

/**
 * The first approval waiting outside the conversation on screen (the one
 * being opened, else the open one; with none, every approval counts), with
 * its conversation's title from the list.
 */
export function otherSessionApproval(
  approvals: readonly Approval[],
  currentThreadId: string | null,
  threads: readonly ThreadState[],
): OtherSessionApproval | null {
  const approval = approvals.find((a) => currentThreadId === null || a.threadId !== currentThreadId);
  if (!approval) return null;
  const thread = threads.find((t) => t.id === approval.threadId);
  const sessionTitle = thread?.name?.trim() || thread?.preview?.trim() || "未命名会话";
  return { approval, sessionTitle };
}

export interface GlobalDialogsProps {
  /** Only in the desktop shell. */
  inShell: boolean;
  platform: PlatformInfo | null;
  codexBinary: string;
  connectedKinds: readonly AgentKind[];
  pairingRequests: readonly PairingRequest[];
  respondPairing: (requestId: string, approved: boolean) => Promise<void>;
  /** Set only while the setting asks for approvals of other conversations as a dialog. */
  otherApproval: OtherSessionApproval | null;
  decideApproval: (approval: Approval, decision: Decision) => Promise<void>;
  viewThread: (approval: Approval) => void;
  /** Called before the clean-up runs: from then on nothing may start the daemon again. */
  exitCleanupBegins?: () => void;
  /** Called when the person cancels the exit dialog: the application goes on. */
  exitGivenUp?: () => void;
  commands?: ExitCommands;
}

const EXIT_TEXTS = {
  unknown: {
    heading: "无法检查 Codex 状态",
    text: "Quellmar 无法确认 daemon 和 Codex Desktop 的运行状态。可以取消退出，或重试清理后退出。",
    confirm: "重试清理",
  },
  running: {
    heading: "退出前重启 Codex Desktop？",
    text: "Codex Desktop 当前连接着共享 daemon。确认后将退出 Codex Desktop、关闭 daemon，再以默认模式重新启动 Codex。",
    confirm: "关闭并重启 Codex",
  },
  stopped: {
    heading: "退出前关闭 daemon？",
    text: "Codex Desktop 已退出。确认后只关闭共享 daemon，然后退出 Quellmar。",
    confirm: "关闭 daemon 并退出",
  },
};

export function GlobalDialogs(props: GlobalDialogsProps) {
  const { inShell, platform, codexBinary, connectedKinds: connectedProviders } = props;
  const commands = props.commands ?? SHELL_EXIT_COMMANDS;
  const [exit, setExit] = useState<ExitState | null>(null);
  const inspecting = useRef(false);
  const dialogOpen = useRef(false);
  dialogOpen.current = exit !== null;
  const binary = codexBinary.trim() === "" ? null : codexBinary;
  const codexConnected = connectedProviders.includes("codex");

  useEffect(() => {
    if (!inShell) return;
    let current = true;
    const onExitRequested = async () => {
      if (inspecting.current || dialogOpen.current) return;
      const os = platform?.os;
      if (!platform || platform.isMobile || !os || !DAEMON_PLATFORMS.has(os) || !codexConnected) {
        await commands.quit().catch(() => undefined);
        return;
      }
      inspecting.current = true;
      try {
        const answer = await commands.inspect({ codexBinary: binary });
        if (!current) return;
        if (!answer.daemonRunning) await commands.quit();
        else setExit({ codexRunning: answer.codexRunning, busy: false });
      } catch (failure) {
        if (current) setExit({ codexRunning: null, busy: false, error: errorText(failure) });
      } finally {
        inspecting.current = false;
      }
    };
    let stop: (() => void) | undefined;
    void listenForExit(() => void onExitRequested()).then((unlisten) => {
      if (current) stop = unlisten;
      else unlisten();
    });
    return () => {
      current = false;
      stop?.();
    };
  }, [inShell, platform, binary, codexConnected, commands]);

  const confirmExit = async () => {
    if (!exit || exit.busy) return;
    setExit({ ...exit, busy: true, error: undefined });
    props.exitCleanupBegins?.();
    try {
      try {
        await commands.cleanup({ codexBinary: binary });
      } catch (failure) {
        if (!notAvailable(failure)) throw failure;
      }
      await commands.quit();
    } catch (failure) {
      setExit((state) => (state ? { ...state, busy: false, error: errorText(failure) } : state));
    }
  };

  const cancelExit = () => {
    setExit(null);
    props.exitGivenUp?.();
  };

  const pairing = platform && !platform.isMobile ? props.pairingRequests[0] : undefined;

  const other = props.otherApproval;

  return (
    <>
      {other && (
        <OtherSessionApprovalDialog
          key={JSON.stringify([other.approval.provider ?? null, other.approval.id])}
          approval={other.approval}
          sessionTitle={other.sessionTitle}
          onDecision={props.decideApproval}
          onView={() => props.viewThread(other.approval)}
        />
      )}
      {pairing && <PairingDialog key={pairing.requestId} request={pairing} respond={props.respondPairing} />}
      {exit && <ExitDialog state={exit} onCancel={cancelExit} onConfirm={() => void confirmExit()} />}
    </>
  );
}

function ExitDialog({ state, onCancel, onConfirm }: { state: ExitState; onCancel: () => void; onConfirm: () => void }) {
  const texts =
    state.codexRunning === null ? EXIT_TEXTS.unknown : state.codexRunning ? EXIT_TEXTS.running : EXIT_TEXTS.stopped;
  const symbol =
    state.codexRunning === null ? (
      <AlertCircle size={18} />
    ) : state.codexRunning ? (
      <RefreshCw size={18} />
    ) : (
      <Power size={18} />
    );
  const primary = useRef<HTMLButtonElement>(null);
  return (
    <Modal
      backdropClassName="modal-backdrop exit-cleanup-backdrop"
      backdropRole="presentation"
      className="startup-dialog startup-dialog-running-without-daemon"
      role="alertdialog"
      labelledBy="exit-cleanup-title"
      initialFocus={primary}
      onDismiss={() => !state.busy && onCancel()}
      backdropPress="none"
      footerClassName="startup-dialog-actions"
      footer={
        <>
          <button type="button" className="button-secondary" disabled={state.busy} onClick={onCancel}>
            取消
          </button>
          <button ref={primary} type="button" className="button-primary" disabled={state.busy} onClick={onConfirm}>
            {state.busy && <Loader2 size={14} className="spin" aria-hidden="true" />}
            {texts.confirm}
          </button>
        </>
      }
    >
      <div className="startup-dialog-body">
        <span className="startup-dialog-symbol" aria-hidden="true">
          {symbol}
        </span>
        <div className="startup-dialog-copy">
          <h2 id="exit-cleanup-title">{texts.heading}</h2>
          <p>{texts.text}</p>
          {state.error && <p className="startup-dialog-error">{state.error}</p>}
        </div>
      </div>
    </Modal>
  );
}

function PairingDialog({
  request,
  respond,
}: {
  request: PairingRequest;
  respond: (requestId: string, approved: boolean) => Promise<void>;
}) {
  const [answered, setAnswered] = useState(false);
  const reject = useRef<HTMLButtonElement>(null);
  const answer = (approved: boolean) => {
    if (answered) return;
    setAnswered(true);
    void respond(request.requestId, approved).catch(() => undefined);
  };
  return (
    <Modal
      backdropClassName="modal-backdrop gateway-authorization-backdrop"
      backdropRole="presentation"
      className="startup-dialog gateway-authorization-dialog"
      role="alertdialog"
      labelledBy="gateway-authorization-title"
      initialFocus={reject}
    >
      <div className="startup-dialog-body">
        <span className="startup-dialog-symbol" aria-hidden="true">
          <ShieldCheck size={18} />
        </span>
        <div className="startup-dialog-copy">
          <h2 id="gateway-authorization-title">允许这台手机连接？</h2>
          <p>新设备正在申请访问此电脑上的 Quellmar。仅在确认是你的设备时允许连接。</p>
          <div className="gateway-authorization-device">
            <Smartphone size={18} aria-hidden="true" />
            <span>
              <strong>{request.deviceName || "移动设备"}</strong>
              <small>{`${request.platform || "mobile"} · 设备号 ${request.deviceId.slice(0, 12).toUpperCase()}`}</small>
            </span>
          </div>
        </div>
      </div>
      <div className="startup-dialog-actions">
        <button
          ref={reject}
          type="button"
          className="button-secondary"
          disabled={answered}
          onClick={() => answer(false)}
        >
          拒绝
        </button>
        <button type="button" className="button-primary" disabled={answered} onClick={() => answer(true)}>
          {answered && <Loader2 size={14} className="spin" aria-hidden="true" />}
          允许连接
        </button>
      </div>
    </Modal>
  );
}
