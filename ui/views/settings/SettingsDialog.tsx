// The settings dialog: a working copy of the page's settings, applied 350 ms
// after the last edit and once more on closing when it still differs. Which
// agents run, the defaults of new tasks, approvals of other conversations,
// the remote and appearance sections handed in by the host, the keyboard
// shortcuts and the version.

import {
  ArrowLeft,
  Check,
  FolderOpen,
  Info,
  Keyboard,
  MessagesSquare,
  Monitor,
  Palette,
  RadioTower,
  Server,
  SlidersHorizontal,
  X,
} from "lucide-react";
import { useEffect, useRef, useState, type ReactNode } from "react";

import { displayName, type AgentKind } from "../../lib/kinds";
import type { ModelEntry } from "../../lib/provider-rules";
import {
  chooseModel,
  modelOptionsForDraft,
  modelsForDraft,
  rebaseDraft,
  selectOnlyKind,
  toggleConnectedKind,
  type SettingsDraft,
} from "../../lib/settings-edits";
import type { PlatformInfo, AgentDescriptor } from "../../state/records";
import { appVersion, pickFolder as pickFolderThroughShell } from "../../state/desktop";
import { CustomSelect, type CustomSelectProps } from "../common/CustomSelect";
import { Modal } from "../common/Modal";
import { ShortcutSettings } from "./ShortcutSettings";
import { SwitchRow } from "./SwitchRow";

export type SettingsTab = "general" | "sessions" | "remote" | "appearance" | "shortcuts" | "about";

const TABS: { key: SettingsTab; label: string; icon: ReactNode }[] = [
  { key: "general", label: "通用", icon: <SlidersHorizontal size={14} aria-hidden="true" /> },
  { key: "sessions", label: "会话", icon: <MessagesSquare size={14} aria-hidden="true" /> },
  { key: "remote", label: "远程", icon: <RadioTower size={14} aria-hidden="true" /> },
  { key: "appearance", label: "外观", icon: <Palette size={14} aria-hidden="true" /> },
  { key: "shortcuts", label: "快捷键", icon: <Keyboard size={14} aria-hidden="true" /> },
  { key: "about", label: "关于", icon: <Info size={14} aria-hidden="true" /> },
];

const KIND_DESCRIPTIONS: Record<AgentKind, string> = {
  codex: "连接 Codex app-server，读取并运行 Codex 会话",
  cursor: "连接 Cursor Agent，读取并运行 Cursor 会话",
  grok: "连接 Grok Build CLI，通过 ACP 读取并运行 Grok 会话",
};

const EFFORTS = [
  { value: "low", label: "低" },
  { value: "medium", label: "中" },
  { value: "high", label: "高" },
  { value: "xhigh", label: "超高" },
];
const POLICIES = [
  { value: "on-request", label: "按需审批" },
  { value: "untrusted", label: "仅可信命令" },
  { value: "never", label: "不请求审批" },
];
const SANDBOXES = [
  { value: "read-only", label: "只读" },
  { value: "workspace-write", label: "工作区可写" },
  { value: "danger-full-access", label: "完全访问" },
];

export const APPLY_DELAY_MS = 350;
export const FALLBACK_VERSION = "0.1.0";

export interface SettingsDialogProps {
  open: boolean;
  settings: SettingsDraft;
  models: readonly ModelEntry[];
  providers: readonly AgentDescriptor[];
  platform: PlatformInfo | null;
  onChange: (settings: SettingsDraft) => Promise<unknown> | void;
  onClose: () => void;
  /** Opens the provider settings dialog; no button without it. */
  onOpenProviderSettings?: () => void;
  /** The remote tab's content (gateway, devices, connections); a function reads and edits the working copy. */
  remote?: ReactNode | ((tab: SettingsTabContext) => ReactNode);
  /** The appearance tab's content (avatar, companions). */
  appearance?: ReactNode;
  defaultAvatar: string;
}

/** What a tab handed in by the host may use of the dialog. */
export interface SettingsTabContext {
  draft: SettingsDraft;
  edit: (patch: Partial<SettingsDraft>) => void;
  /** Closes the dialog the way its close button does, applying the working copy when it differs. */
  close: () => void;
}

const same = (a: SettingsDraft, b: SettingsDraft) => JSON.stringify(a) === JSON.stringify(b);

function apply(onChange: SettingsDialogProps["onChange"], draft: SettingsDraft): void {
  try {
    void Promise.resolve(onChange(draft)).catch(() => undefined);
  } catch {
    // The page state shows its own error.
  }
}

/** A labelled drop-down of the settings: the caption above, the same text naming the control. */
function SelectField(props: CustomSelectProps) {
  return (
    <div className="settings-field">
      <span>{props.ariaLabel}</span>
      <CustomSelect {...props} />
    </div>
  );
}

export function SettingsDialog(props: SettingsDialogProps) {
  if (!props.open) return null;
  // Mounted afresh on every opening (and when the phone form changes): the
  // tab returns to "general", capturing stops and the version is read again.
  return <OpenSettingsDialog key={props.platform?.isMobile === true ? "phone" : "desktop"} {...props} />;
}

function OpenSettingsDialog(props: SettingsDialogProps) {
  const { settings, platform, onChange, onClose } = props;
  const isMobile = platform?.isMobile === true;
  const os = platform?.os ?? "";
  const [base, setBase] = useState(settings);
  const [draft, setDraft] = useState<SettingsDraft>(settings);
  const [tab, setTab] = useState<SettingsTab>("general");
  const applyLatest = useRef(onChange);
  useEffect(() => {
    applyLatest.current = onChange;
  }, [onChange]);

  // Written settings reach the working copy; edits not applied yet stay on top.
  if (base !== settings) {
    setBase(settings);
    setDraft(rebaseDraft(base, draft, settings));
  }

  // The working copy is applied 350 ms after the last edit.
  useEffect(() => {
    if (same(draft, settings)) return;
    const timer = setTimeout(() => apply(applyLatest.current, draft), APPLY_DELAY_MS);
    return () => clearTimeout(timer);
  }, [draft, settings]);

  const close = () => {
    if (!same(draft, settings)) apply(onChange, draft);
    onClose();
  };
  const edit = (patch: Partial<SettingsDraft>) => setDraft((d) => ({ ...d, ...patch }));

  const tabs = isMobile ? TABS.filter((t) => t.key !== "shortcuts") : TABS;

  const sessions = (
    <section className="settings-section">
      <div>
        <h3>审批</h3>
        <p>处理其他会话中的审批请求，避免打断当前会话。</p>
      </div>
      <SwitchRow
        title="其他会话审批弹窗"
        hint="勾选后，非当前会话的审批请求会显示为弹窗。"
        checked={draft.approvalPopupForOtherSessions}
        onChange={(approvalPopupForOtherSessions) => edit({ approvalPopupForOtherSessions })}
      />
    </section>
  );

  const panels: Record<SettingsTab, ReactNode> = {
    general: (
      <GeneralSettings
        draft={draft}
        edit={edit}
        setDraft={setDraft}
        isMobile={isMobile}
        providers={props.providers}
        models={props.models}
        onOpenProviderSettings={props.onOpenProviderSettings}
      />
    ),
    sessions,
    remote: typeof props.remote === "function" ? props.remote({ draft, edit, close }) : (props.remote ?? null),
    appearance: props.appearance ?? null,
    shortcuts: <ShortcutSettings draft={draft} os={os} setDraft={setDraft} />,
    about: <AboutSettings defaultAvatar={props.defaultAvatar} />,
  };

  return (
    <Modal
      backdropClassName="modal-backdrop settings-backdrop"
      backdropRole="presentation"
      className="settings-dialog"
      label="设置"
      onDismiss={close}
      backdropPress="mousedown"
    >
      <header className="dialog-header">
        <div>
          <h2>设置</h2>
          <p>Quellmar 偏好设置</p>
        </div>
        {isMobile ? (
          <button type="button" className="icon-button" title="返回" aria-label="返回" onClick={close}>
            <ArrowLeft size={16} aria-hidden="true" />
          </button>
        ) : (
          <button type="button" className="icon-button" title="关闭" aria-label="关闭" onClick={close}>
            <X size={16} aria-hidden="true" />
          </button>
        )}
      </header>
      <nav className="settings-tabs" role="tablist" aria-label="设置分类">
        {tabs.map((t) => (
          <button
            key={t.key}
            type="button"
            id={`settings-tab-${t.key}`}
            role="tab"
            aria-controls={`settings-panel-${t.key}`}
            aria-selected={tab === t.key}
            className={tab === t.key ? "is-active" : undefined}
            onClick={() => setTab(t.key)}
          >
            {t.icon}
            <span>{t.label}</span>
          </button>
        ))}
      </nav>
      {tabs.map((t) => (
        <div
          key={t.key}
          className={t.key === "remote" ? "settings-scroll remote-settings" : "settings-scroll"}
          id={`settings-panel-${t.key}`}
          role="tabpanel"
          aria-labelledby={`settings-tab-${t.key}`}
          hidden={tab !== t.key}
        >
          {panels[t.key]}
        </div>
      ))}
    </Modal>
  );
}

interface GeneralSettingsProps {
  draft: SettingsDraft;
  edit: (patch: Partial<SettingsDraft>) => void;
  setDraft: (change: (draft: SettingsDraft) => SettingsDraft) => void;
  isMobile: boolean;
  providers: readonly AgentDescriptor[];
  models: readonly ModelEntry[];
  onOpenProviderSettings?: () => void;
}

/** Which agents run, and the defaults of new tasks: agent, model, folder, approvals and file access. */
interface ClientCardProps {
  entry: GeneralSettingsProps["providers"][number];
  selected: boolean;
  /** Only one kind is connected: it cannot be turned off. */
  locked: boolean;
  onClick: () => void;
}

/** One agent kind to connect, with why it is unavailable when it is. */
function ClientCard({ entry, selected, locked, onClick }: ClientCardProps) {
  const note = entry.available
    ? KIND_DESCRIPTIONS[entry.id]
    : typeof entry.unavailableReason === "string" && entry.unavailableReason !== ""
      ? entry.unavailableReason
      : "当前不可用";
  const classes = ["runtime-client-card", selected && "is-selected", !entry.available && "is-unavailable"];
  return (
    <button
      type="button"
      className={classes.filter(Boolean).join(" ")}
      aria-pressed={selected}
      disabled={!entry.available || (selected && locked)}
      onClick={onClick}
    >
      <span className="runtime-client-icon">
        {entry.id === "codex" ? <Server size={16} aria-hidden="true" /> : <Monitor size={16} aria-hidden="true" />}
      </span>
      <span className="runtime-client-copy">
        <strong>{(entry.displayName as string | undefined) ?? entry.name ?? displayName(entry.id)}</strong>
        <small>{note}</small>
      </span>
      {selected && (
        <span className="runtime-client-check">
          <Check size={13} aria-hidden="true" />
        </span>
      )}
    </button>
  );
}

/** The default working folder, typed or picked. */
function WorkspaceField({ value, onChange }: { value: string; onChange: (workspace: string) => void }) {
  const pickFolder = async () => {
    try {
      const chosen = await pickFolderThroughShell("选择工作目录");
      if (chosen) onChange(chosen);
    } catch {
      // A picker that cannot open changes nothing.
    }
  };
  return (
    <label>
      <span>默认工作目录</span>
      <span className="input-with-action">
        <input
          value={value}
          placeholder="Provider 默认目录"
          spellCheck={false}
          onChange={(event) => onChange(event.target.value)}
        />
        <button
          type="button"
          className="icon-button"
          title="选择目录"
          aria-label="选择目录"
          onClick={() => void pickFolder()}
        >
          <FolderOpen size={15} aria-hidden="true" />
        </button>
      </span>
    </label>
  );
}

function GeneralSettings({
  draft,
  edit,
  setDraft,
  isMobile,
  providers,
  models: allModels,
  onOpenProviderSettings,
}: GeneralSettingsProps) {
  const catalogue = providers;
  const connected = catalogue.filter((entry) => draft.connectedProviders.includes(entry.id));
  const models = modelsForDraft(allModels, draft.provider);
  const modelOptions = modelOptionsForDraft(allModels, draft);

  return (
    <>
      <section className="settings-section">
        <div className="section-heading-row">
          <div>
            <h3>运行客户端</h3>
            <p>{isMobile ? "选择新建会话使用的客户端。" : "选择 Quellmar 需要同时连接的应用，至少保留一个。"}</p>
          </div>
          {onOpenProviderSettings && (
            <button type="button" className="provider-add-button" onClick={onOpenProviderSettings}>
              <Server size={13} aria-hidden="true" />
              Provider 设置
            </button>
          )}
        </div>
        <div className="runtime-client-list" role="group" aria-label="连接的应用">
          {catalogue.map((entry) => (
            <ClientCard
              key={entry.id}
              entry={entry}
              selected={draft.connectedProviders.includes(entry.id)}
              locked={!isMobile && draft.connectedProviders.length === 1}
              onClick={() =>
                setDraft((d) => (isMobile ? selectOnlyKind(d, entry.id) : toggleConnectedKind(d, entry.id)))
              }
            />
          ))}
        </div>
        {!isMobile && connected.length > 1 && (
          <SelectField
            ariaLabel="新建会话默认应用"
            value={draft.provider}
            options={connected.map((entry) => ({
              value: entry.id,
              label: (entry.displayName as string | undefined) ?? entry.name,
            }))}
            onChange={(value) => edit({ provider: value as AgentKind })}
          />
        )}
        {!isMobile && draft.connectedProviders.includes("codex") && (
          <label>
            <span>可执行文件</span>
            <input
              value={draft.codexBinary}
              placeholder="自动查找 codex"
              spellCheck={false}
              onChange={(event) => edit({ codexBinary: event.target.value })}
            />
          </label>
        )}
        {!isMobile && <WorkspaceField value={draft.workspace} onChange={(workspace) => edit({ workspace })} />}
      </section>
      <section className="settings-section settings-grid">
        <h3>任务</h3>
        <SelectField
          ariaLabel="模型"
          value={draft.model.trim()}
          options={modelOptions}
          onChange={(value) => setDraft((d) => chooseModel(d, models, value))}
        />
        <SelectField
          ariaLabel="推理强度"
          value={draft.effort}
          options={EFFORTS}
          onChange={(effort) => edit({ effort })}
        />
        <SelectField
          ariaLabel="审批策略"
          value={draft.approvalPolicy}
          options={POLICIES}
          onChange={(approvalPolicy) => edit({ approvalPolicy })}
        />
        <SelectField
          ariaLabel="文件权限"
          value={draft.sandbox}
          options={SANDBOXES}
          onChange={(sandbox) => edit({ sandbox })}
        />
        {isMobile && (
          <SwitchRow
            className="mobile-screen-awake-setting"
            title="任务执行时保持屏幕常亮"
            hint="仅在 App 位于前台且存在执行中的任务时生效"
            checked={draft.preventMobileScreenSleep}
            onChange={(preventMobileScreenSleep) => edit({ preventMobileScreenSleep })}
          />
        )}
      </section>
    </>
  );
}

/** The version of the application beside its mark. */
function AboutSettings({ defaultAvatar }: { defaultAvatar: string }) {
  const [version, setVersion] = useState(FALLBACK_VERSION);
  useEffect(() => {
    let live = true;
    appVersion().then(
      (text) => live && typeof text === "string" && text !== "" && setVersion(text),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, []);
  return (
    <section className="settings-section about-section">
      <h3>关于 Quellmar</h3>
      <div className="about-version-card">
        <span className="about-brand-mark">
          <img src={defaultAvatar} alt="" />
        </span>
        <span>
          <strong>Quellmar</strong>
          <span>Quellmar 多 Provider 会话工作台</span>
        </span>
        <code>v{version}</code>
      </div>
      <p>当前应用版本。版本号遵循语义化版本规范。</p>
    </section>
  );
}
