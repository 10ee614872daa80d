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
      className="fork-dialog"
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
      <header className="dialog-header">
        <span className="fork-dialog-symbol" aria-hidden="true">
          <GitFork size={16} />
        </span>
        <div>
          <small>FORK SESSION</small>
          <h2>创建会话分支</h2>
          <p>选择运行客户端、模型服务与模型；与原会话一致时走原生分叉，否则注入历史到新会话。</p>
        </div>
      </header>
      <div className="fork-dialog-fields">
        <label>
          <span>运行客户端</span>
          <CustomSelect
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
        <label>
          <span>模型服务</span>
          <CustomSelect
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
        <label>
          <span>模型</span>
          <CustomSelect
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
        {refused && (
          <p className="fork-dialog-alert" role="alert">
            {agent} 场景不支持编辑 Provider / Model，且当前无法基于历史分叉
          </p>
        )}
      </div>
      <div className="dialog-footer">
        <button type="button" className="button-secondary" onClick={props.onClose}>
          取消
        </button>
        <button
          type="submit"
          className="button-primary"
          disabled={props.forking || refused}
          title={refused ? `当前 ${agent} ACP 不支持会话分叉` : undefined}
        >
          {props.forking ? (
            <>
              <LoaderCircle className="composer-spinner" size={14} aria-hidden="true" />
              正在分叉…
            </>
          ) : (
            "确认分叉"
          )}
        </button>
      </div>
    </Modal>
  );
}
