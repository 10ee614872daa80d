// The update offer: checks 4 s after start and then every 6 hours, shows an
// acceptable update, downloads and installs it with its progress, and
// restarts the application.

import { Download, Loader2 } from "lucide-react";
import { useEffect, useRef, useState } from "react";

import { errorText } from "../../lib/json";
import {
  isAcceptableUpdate,
  updatePercent,
  updateText,
  type UpdatePhase,
  type UpdateProgress,
} from "../../lib/update-rules";
import { restartApplication, updates, type UpdateInfo } from "../../state/desktop";
import { Modal } from "../common/Modal";

export const FIRST_CHECK_MS = 4_000;
export const CHECK_INTERVAL_MS = 21_600_000;
export const CHECK_TIMEOUT_MS = 30_000;
export const INSTALL_TIMEOUT_MS = 600_000;

export interface UpdateDialogProps {
  /** Checks run only when true (inside the desktop shell, not on a phone). */
  enabled: boolean;
  /** The updater; tests hand in their own. */
  service?: typeof updates;
  restart?: () => Promise<unknown>;
}

export function UpdateDialog({ enabled, service = updates, restart = restartApplication }: UpdateDialogProps) {
  const [update, setUpdate] = useState<UpdateInfo | null>(null);
  const [phase, setPhase] = useState<UpdatePhase>("available");
  const [progress, setProgress] = useState<UpdateProgress>({ downloaded: 0, total: null });
  const [error, setError] = useState("");
  const held = useRef<UpdateInfo | null>(null);
  const checking = useRef(false);
  const installing = useRef(false);
  const primary = useRef<HTMLButtonElement>(null);

  useEffect(() => {
    if (!enabled) return;
    let gone = false;
    const runCheck = async () => {
      if (checking.current || installing.current || held.current) return;
      checking.current = true;
      try {
        const found = await service.check(CHECK_TIMEOUT_MS);
        if (!found) return;
        if (!isAcceptableUpdate(found) || gone) {
          void service.close(found.rid).catch(() => undefined);
          return;
        }
        held.current = found;
        setPhase("available");
        setError("");
        setUpdate(found);
      } catch {
        // The next check runs on schedule.
      } finally {
        checking.current = false;
      }
    };
    const first = setTimeout(() => void runCheck(), FIRST_CHECK_MS);
    const every = setInterval(() => void runCheck(), CHECK_INTERVAL_MS);
    return () => {
      gone = true;
      clearTimeout(first);
      clearInterval(every);
      const kept = held.current;
      if (kept && !installing.current) {
        held.current = null;
        void service.close(kept.rid).catch(() => undefined);
      }
    };
  }, [enabled, service]);

  if (!update) return null;
  const busy = phase === "downloading" || phase === "installing";

  const later = () => {
    const kept = held.current;
    held.current = null;
    if (kept) void service.close(kept.rid).catch(() => undefined);
    setUpdate(null);
    setError("");
    setProgress({ downloaded: 0, total: null });
  };

  const install = async () => {
    const current = held.current;
    if (!current || installing.current) return;
    installing.current = true;
    setPhase("downloading");
    setError("");
    setProgress({ downloaded: 0, total: null });
    try {
      await service.downloadAndInstall(
        current.rid,
        (event) => {
          if (event.event === "Started") setProgress({ downloaded: 0, total: event.data.contentLength ?? null });
          else if (event.event === "Progress")
            setProgress((p) => ({ ...p, downloaded: p.downloaded + event.data.chunkLength }));
          else setPhase("installing");
        },
        INSTALL_TIMEOUT_MS,
      );
      setPhase("installing");
      await restart();
    } catch (failure) {
      installing.current = false;
      setPhase("error");
      setError(errorText(failure));
    }
  };

  const percent = updatePercent(progress);
  return (
    <Modal
      backdropClassName="modal-backdrop update-backdrop"
      backdropRole="presentation"
      className="startup-dialog update-dialog"
      labelledBy="update-title"
      initialFocus={primary}
      onDismiss={() => !busy && later()}
      backdropPress="none"
      footerClassName="startup-dialog-actions"
      footer={
        <>
          <button type="button" className="button-secondary" disabled={busy} onClick={later}>
            稍后提醒
          </button>
          <button ref={primary} type="button" className="button-primary" disabled={busy} onClick={() => void install()}>
            {busy ? (
              <>
                <Loader2 size={14} className="spin" aria-hidden="true" />
                正在更新
              </>
            ) : phase === "error" ? (
              "重试更新"
            ) : (
              "立即更新"
            )}
          </button>
        </>
      }
    >
      <div className="startup-dialog-body">
        <span className="startup-dialog-symbol" aria-hidden="true">
          {busy ? <Loader2 size={18} className="spin" /> : <Download size={18} />}
        </span>
        <div className="startup-dialog-copy">
          <h2 id="update-title">{`Quellmar ${update.version} 可用`}</h2>
          <p>{updateText(phase, progress, update.currentVersion)}</p>
          {phase === "downloading" &&
            (percent === null ? (
              <progress className="update-progress" aria-label="更新下载进度" />
            ) : (
              <progress
                className="update-progress"
                aria-label="更新下载进度"
                max={progress.total ?? 1}
                value={Math.min(progress.downloaded, progress.total ?? 0)}
              />
            ))}
          {update.body && !busy && (
            <div className="update-notes">
              <strong>更新内容</strong>
              <p>{update.body}</p>
            </div>
          )}
          {error && <p className="startup-dialog-error">{`更新失败：${error}`}</p>}
        </div>
      </div>
    </Modal>
  );
}
