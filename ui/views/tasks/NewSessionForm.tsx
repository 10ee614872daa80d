// The form that starts a new session: project, agent, model supplier and model.
// Beside the pointer on the desktop, a sheet at the bottom of a narrow window,
// and a centred modal in the phone app. It is drawn into the document's body:
// inside the task pane, a phone's drawer (moved by a transform, and hidden
// while closed) would hold its fixed place and its backdrop to itself.

import { FolderOpen, Plus } from "lucide-react";
import { useMemo, useState, type ReactNode } from "react";
import { createPortal } from "react-dom";

import { displayName, type AgentKind } from "../../lib/kinds";
import type { ModelEntry } from "../../lib/provider-rules";
import type { AppSettings } from "../../lib/settings";
import { normalisedPath } from "../../lib/task-list";
import { pickFolder } from "../../state/desktop";
import { CustomSelect } from "../common/CustomSelect";
import { useNarrow } from "../common/use-narrow";

export interface NewSessionTarget {
  path: string;
  name: string;
  withProjectChoice: boolean;
  x: number;
  y: number;
}

export interface NewSessionFormProps {
  target: NewSessionTarget;
  settings: AppSettings;
  kinds: AgentKind[];
  shownKind: AgentKind;
  projects: { path: string; name: string }[];
  isMobile: boolean;
  inShell: boolean;
  modelsFor: (kind: AgentKind) => ModelEntry[];
  onSubmit: (path: string | undefined, modelProvider: string | undefined, kind: AgentKind, model?: string) => void;
  onClose: () => void;
}

function suppliers(settings: AppSettings, kind: AgentKind) {
  return (settings.providerConfigs[kind] ?? [])
    .filter((c) => kind !== "codex" || c.protocol === "openai-responses")
    .map((c) => ({ id: c.id, name: c.name.trim() || c.id }))
    .sort(
      (a, b) =>
        Number(b.id === settings.modelProvider) - Number(a.id === settings.modelProvider) ||
        a.name.localeCompare(b.name) ||
        a.id.localeCompare(b.id),
    );
}

function modelOptions(models: ModelEntry[], service: string): ModelEntry[] {
  return service ? models.filter((m) => (m.modelProvider?.trim() || "openai") === service) : models;
}

function pickModel(models: ModelEntry[], preferred: string): string {
  if (preferred && models.some((m) => m.model === preferred)) return preferred;
  return (models.find((m) => m.isDefault) ?? models[0])?.model ?? preferred;
}

/** The agent the form starts with: the default one, else the one shown, else the first connected. */
function firstKind(kinds: readonly AgentKind[], defaultKind: AgentKind, shownKind: AgentKind): AgentKind {
  if (kinds.includes(defaultKind)) return defaultKind;
  if (kinds.includes(shownKind)) return shownKind;
  return kinds[0] ?? defaultKind;
}

/** The model supplier a kind starts with: the settings' own for the default kind, else its first. */
function supplierFor(settings: AppSettings, kind: AgentKind): string {
  const options = suppliers(settings, kind);
  if (kind === settings.provider && options.some((o) => o.id === settings.modelProvider)) {
    return settings.modelProvider;
  }
  return options[0]?.id ?? "";
}

/** The shell's folder picker; `onChosen` gets the chosen folder's path. */
function useFolderPick(onChosen: (folder: string) => void) {
  const [picking, setPicking] = useState(false);
  const [pickError, setPickError] = useState("");
  const chooseFolder = async () => {
    setPicking(true);
    setPickError("");
    try {
      const chosen = await pickFolder("选择项目文件夹");
      if (chosen) onChosen(normalisedPath(chosen));
    } catch (failure) {
      setPickError(failure instanceof Error ? failure.message : String(failure));
    } finally {
      setPicking(false);
    }
  };
  return { picking, pickError, chooseFolder };
}

export function NewSessionForm(props: NewSessionFormProps) {
  const { target, settings, kinds, shownKind, projects, isMobile, inShell, modelsFor, onSubmit, onClose } = props;
  const initialKind = firstKind(kinds, settings.provider, shownKind);
  const serviceFor = (kind: AgentKind) => supplierFor(settings, kind);
  const [kind, setKind] = useState<AgentKind>(initialKind);
  const [service, setService] = useState(() => serviceFor(initialKind));
  const [model, setModel] = useState(() =>
    pickModel(
      modelOptions(modelsFor(initialKind), serviceFor(initialKind)),
      initialKind === settings.provider ? settings.model : "",
    ),
  );
  const [path, setPath] = useState(target.path);
  const [name, setName] = useState(target.name);
  const { picking, pickError, chooseFolder } = useFolderPick((folder) => {
    setPath(folder);
    setName(folder.split(/[/\\]/).filter(Boolean).pop() ?? folder);
  });
  const models = useMemo(() => modelOptions(modelsFor(kind), service), [modelsFor, kind, service]);

  const chooseKind = (next: AgentKind) => {
    const nextService = serviceFor(next);
    setKind(next);
    setService(nextService);
    setModel(
      pickModel(modelOptions(modelsFor(next), nextService), next === settings.provider ? settings.model : model),
    );
  };
  const chooseService = (next: string) => {
    setService(next);
    setModel(pickModel(modelOptions(modelsFor(kind), next), model));
  };

  const current = suppliers(settings, kind);
  const serviceOptions = current.map((s) => ({
    value: s.id,
    label: s.id === settings.modelProvider && kind === settings.provider ? `${s.name}（当前）` : s.name,
  }));
  // A narrow window's sheet and the phone's modal have their place from the stylesheet.
  const narrow = useNarrow();
  const style = isMobile || narrow ? undefined : ({ position: "fixed", left: target.x, top: target.y } as const);
  const form = (
    <form
      className={`task-context-menu project-context-menu${isMobile ? " project-context-modal" : ""}`}
      style={style}
      aria-label={`${name} 新建会话`}
      onSubmit={(event) => {
        event.preventDefault();
        onClose();
        onSubmit(path || undefined, service || undefined, kind, model || undefined);
      }}
      onKeyDown={(event) => {
        if (event.key === "Escape") onClose();
      }}
    >
      <div className="project-context-heading">
        <span>NEW SESSION</span>
        <strong className="project-context-title">{name}</strong>
        <p>选择运行客户端、模型服务与模型，以独立上下文开始一次新的工作。</p>
      </div>
      {!path && !isMobile && inShell && (
        <button type="button" className="project-directory-button" disabled={picking} onClick={chooseFolder}>
          <FolderOpen size={15} aria-hidden="true" />
          <span>{picking ? "正在选择" : "添加项目"}</span>
        </button>
      )}
      {pickError && <p className="project-picker-error">{pickError}</p>}
      <div className="project-context-fields">
        {target.withProjectChoice && (
          <div className="project-provider-field">
            <label>已有项目</label>
            <CustomSelect
              className="project-provider-select"
              menuClassName="project-provider-select-menu"
              ariaLabel="新建会话已有项目"
              placeholder={projects.length > 0 ? "选择已有项目" : "暂无已有项目"}
              disabled={projects.length === 0}
              value={path}
              options={projects.map((p) => ({ value: p.path, label: `${p.name}（${p.path}）` }))}
              onChange={(value) => {
                setPath(value);
                setName(projects.find((p) => p.path === value)?.name ?? value);
              }}
            />
          </div>
        )}
        <div className="project-provider-field">
          <label>运行客户端</label>
          <CustomSelect
            className="project-provider-select"
            menuClassName="project-provider-select-menu"
            ariaLabel="新建会话应用 Provider"
            value={kind}
            options={kinds.map((k) => ({ value: k, label: displayName(k) }))}
            onChange={(value) => chooseKind(value as AgentKind)}
          />
        </div>
        <div className="project-provider-field">
          <label>模型服务</label>
          <CustomSelect
            className="project-provider-select"
            menuClassName="project-provider-select-menu"
            ariaLabel="新建会话 Provider"
            placeholder="当前默认"
            value={service}
            options={serviceOptions}
            onChange={chooseService}
          />
        </div>
        <div className="project-provider-field">
          <label>模型</label>
          <CustomSelect
            className="project-provider-select"
            menuClassName="project-provider-select-menu"
            ariaLabel="新建会话模型"
            placeholder={model || "当前默认"}
            value={model}
            options={models.map((m) => ({ value: m.model, label: m.displayName || m.model }))}
            onChange={setModel}
          />
        </div>
      </div>
      <button type="submit" className="project-create-button">
        <Plus size={15} aria-hidden="true" />
        <span>新建会话</span>
      </button>
    </form>
  );
  return createPortal(<Surroundings modal={isMobile} form={form} onClose={onClose} />, document.body);
}

/** The form over a transparent backdrop, or, in the phone app, centred on a dimmed one. */
function Surroundings({ modal, form, onClose }: { modal: boolean; form: ReactNode; onClose: () => void }) {
  if (modal) {
    return (
      <div
        className="project-context-backdrop is-mobile-modal"
        onPointerDown={(event) => {
          if (event.target === event.currentTarget) onClose();
        }}
      >
        {form}
      </div>
    );
  }
  return (
    <>
      <div className="context-menu-backdrop" onPointerDown={onClose} />
      {form}
    </>
  );
}
