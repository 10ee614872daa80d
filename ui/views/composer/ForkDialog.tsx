// The dialog that forks the conversation into a new one, on the same or
// another agent kind, model service and model. The page state decides how:
// a native fork when nothing changes, else the history injected into a new
// conversation.

import { GitFork, LoaderCircle } from "lucide-react";

import { chooseForkModel, forkModels, forkServices, type ForkDraft } from "../../lib/fork-choices";
import { displayName, AGENT_KINDS, type AgentKind } from "../../lib/kinds";
import type { ModelEntry } from "../../lib/provider-rules";
import type { SupplierConfigs } from "../../lib/settings";
import { CustomSelect } from "../common/CustomSelect";
import { Modal } from "../common/Modal";

export interface ForkDialogProps {
  draft: ForkDraft;
  threadKind: AgentKind;
  connected: readonly AgentKind[];
  configs: SupplierConfigs;
  models: (kind: AgentKind) => ModelEntry[];
  forking: boolean;
  onChange: (draft: ForkDraft) => void;
  onSubmit: (draft: ForkDraft) => void;
  onClose: () => void;
}

const isAcp = (kind: AgentKind) => kind === "cursor" || kind === "grok";

export function ForkDialog(props: ForkDialogProps) {
  const { draft, configs } = props;
  const kinds = (props.connected.length > 0 ? props.connected : [props.threadKind]).filter((k) =>
    AGENT_KINDS.includes(k),
  );
  const services = forkServices(configs, draft.provider);
  const models = forkModels(props.models(draft.provider), configs, draft.provider, draft.modelProvider);
  const locked = isAcp(draft.provider) || isAcp(props.threadKind);
  const refused = isAcp(draft.provider);
  const agent = displayName(draft.provider);

  const change = (next: ForkDraft) =>
    props.onChange({ ...next, modelProvider: next.modelProvider.trim(), model: next.model.trim() });

  return (
    <Modal
      backdropClassName="modal-backdrop fork-dialog-backdrop"
      // Over the window: asked from a phone's activity drawer, the conversation pane is still moved aside.
      portal
      // The project picker's look: the same choices, for a new conversation from this one.
      className="task-context-menu project-context-menu fork-dialog"
      as="form"
      label="创建会话分支"
      onDismiss={props.onClose}
      backdropPress="click"
      dismissOnContextMenu
      onSubmit={(event) => {
        event.preventDefault();
        if (!props.forking && !refused) props.onSubmit(draft);
      }}
    >
      <div className="project-context-heading">
        <span>FORK SESSION</span>
        <h2 className="project-context-title">创建会话分支</h2>
        <p>选择运行客户端、模型服务与模型；与原会话一致时走原生分叉，否则注入历史到新会话。</p>
      </div>
      <div className="project-context-fields">
        <label className="project-provider-field">
          <span>运行客户端</span>
          <CustomSelect
            className="project-provider-select"
            menuClassName="project-provider-select-menu"
            ariaLabel="分叉会话运行客户端"
            options={kinds.map((k) => ({ value: k, label: displayName(k) }))}
            value={draft.provider}
            disabled={isAcp(props.threadKind)}
            onChange={(value) => {
              const kind = value as AgentKind;
              const nextServices = forkServices(configs, kind);
              const service = nextServices.some((s) => s.id === draft.modelProvider)
                ? draft.modelProvider
                : (nextServices[0]?.id ?? "");
              const list = forkModels(props.models(kind), configs, kind, service);
              change({ provider: kind, modelProvider: service, model: chooseForkModel(list, draft.model) });
            }}
          />
        </label>
        <label className="project-provider-field">
          <span>模型服务</span>
          <CustomSelect
            className="project-provider-select"
            menuClassName="project-provider-select-menu"
            ariaLabel="分叉会话模型服务"
            options={
              services.length > 0
                ? services.map((s) => ({ value: s.id, label: s.name }))
                : [{ value: "", label: "当前默认" }]
            }
            value={services.length > 0 ? draft.modelProvider : ""}
            disabled={locked}
            onChange={(service) => {
              const list = forkModels(props.models(draft.provider), configs, draft.provider, service);
              change({ ...draft, modelProvider: service, model: chooseForkModel(list, draft.model) });
            }}
          />
        </label>
        <label className="project-provider-field">
          <span>模型</span>
          <CustomSelect
            className="project-provider-select"
            menuClassName="project-provider-select-menu"
            ariaLabel="分叉会话模型"
            options={
              models.length > 0
                ? models.map((m) => ({ value: m.model, label: m.displayName || m.model }))
                : [{ value: draft.model, label: draft.model || "当前默认" }]
            }
            value={draft.model}
            disabled={locked}
            onChange={(model) => change({ ...draft, model })}
          />
        </label>
      </div>
      {refused && (
        <p className="project-picker-error" role="alert">
          {agent} 场景不支持编辑 Provider / Model，且当前无法基于历史分叉
        </p>
      )}
      <button
        type="submit"
        className="project-create-button"
        disabled={props.forking || refused}
        title={refused ? `当前 ${agent} ACP 不支持会话分叉` : undefined}
      >
        {props.forking ? (
          <>
            <LoaderCircle className="composer-spinner" size={15} aria-hidden="true" />
            正在分叉…
          </>
        ) : (
          <>
            <GitFork size={15} aria-hidden="true" />
            确认分叉
          </>
        )}
      </button>
    </Modal>
  );
}
