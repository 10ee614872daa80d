// The provider settings dialog: the model suppliers of all three agent kinds as
// one draft, new suppliers from presets, the suppliers read from the agents'
// own files, fetched model lists, and the save of one selected supplier.
// Its state and actions live in use-provider-draft.ts; one supplier's card in
// ProviderSupplierCard.tsx.

import { ArrowLeft, Loader2, Plus, RefreshCw, Save, X } from "lucide-react";
import { Fragment } from "react";

import type { AgentKind } from "../../lib/kinds";
import { KIND_CHOICES, SUPPLIER_PRESETS, supplierGroups, type SupplierPreset } from "../../lib/provider-presets";
import type { AppSettings, SupplierConfig, SupplierConfigs } from "../../lib/settings";
import type { PlatformInfo } from "../../state/records";
import { Modal } from "../common/Modal";
import { kindLogo } from "./kind-logos";
import { ProviderSupplierCard } from "./ProviderSupplierCard";
import { useProviderDraft, type ProviderDraftView, type ProviderSaveTarget } from "./use-provider-draft";

export type { ProviderSaveTarget };

export interface ProviderSettingsDialogProps {
  open: boolean;
  settings: AppSettings;
  platform: PlatformInfo | null;
  onClose: () => void;
  onSave: (providerConfigs: SupplierConfigs, target: ProviderSaveTarget) => Promise<void>;
  onFetchModels?: (supplier: SupplierConfig, kind: AgentKind) => Promise<string[]>;
}

export function ProviderSettingsDialog(props: ProviderSettingsDialogProps) {
  // Mounted afresh on every opening: the draft is taken then, and closing
  // disarms the automatic import.
  return props.open ? <OpenProviderSettingsDialog {...props} /> : null;
}

function OpenProviderSettingsDialog(props: ProviderSettingsDialogProps) {
  const { settings, onClose } = props;
  const isMobile = props.platform?.isMobile === true;
  const view = useProviderDraft({ settings, isMobile, onSave: props.onSave, onFetchModels: props.onFetchModels });
  const { state, actions } = view;
  return (
    <Modal
      backdropClassName="modal-backdrop settings-backdrop"
      backdropRole="presentation"
      className="settings-dialog provider-dialog"
      label="Provider 设置"
      onDismiss={onClose}
      backdropPress="mousedown"
      beside={
        state.typeChooser && (
          <ProviderTypeDialog onChoose={actions.addFromPreset} onClose={() => actions.openTypeChooser(false)} />
        )
      }
    >
      <header className="dialog-header">
        <div>
          <h2>Provider</h2>
          <p>选择客户端、Provider 和供应商配置，保存后才会生效</p>
        </div>
        {isMobile ? (
          <button type="button" className="icon-button" title="返回" aria-label="返回" onClick={onClose}>
            <ArrowLeft size={16} aria-hidden="true" />
          </button>
        ) : (
          <button type="button" className="icon-button" title="关闭" aria-label="关闭 Provider 设置" onClick={onClose}>
            <X size={16} aria-hidden="true" />
          </button>
        )}
      </header>
      <div className="settings-scroll provider-settings">
        <div className="provider-layout">
          <KindList draft={state.draft} kind={state.kind} onChoose={actions.chooseKind} />
          <div className="provider-content">
            <ClientDescription view={view} />
            <SupplierList view={view} isMobile={isMobile} />
          </div>
        </div>
      </div>
    </Modal>
  );
}

/** The three agent kinds as tabs, each with its number of providers. */
function KindList(props: { draft: SupplierConfigs; kind: AgentKind; onChoose: (kind: AgentKind) => void }) {
  return (
    <section className="provider-target-section">
      <div className="provider-target-heading">
        <h3>客户端</h3>
        <p>选择要配置的客户端。</p>
      </div>
      <div className="provider-target-list" role="tablist" aria-label="选择客户端">
        {KIND_CHOICES.map((info) => {
          const count = supplierGroups(props.draft[info.id]).length;
          const active = info.id === props.kind;
          return (
            <button
              key={info.id}
              type="button"
              role="tab"
              aria-selected={active}
              className={active ? "provider-target-card is-active" : "provider-target-card"}
              onClick={() => props.onChoose(info.id)}
            >
              <span className="provider-target-icon">
                <img src={kindLogo(info.id)} alt="" width={60} height={60} />
              </span>
              <span className="provider-target-copy">
                <strong>{info.name}</strong>
                <small>{info.description}</small>
              </span>
              <span className="provider-target-count" aria-label={`${count} 个 Provider`}>
                {count}
              </span>
            </button>
          );
        })}
      </div>
    </section>
  );
}

/** The shown kind's name, what its suppliers are for, and the save. */
function ClientDescription({ view }: { view: ProviderDraftView }) {
  const { kind, saving } = view.state;
  const info = KIND_CHOICES.find((c) => c.id === kind) ?? KIND_CHOICES[0];
  return (
    <div className="provider-client-description">
      <div className="provider-client-heading">
        <h3>{info.name} Provider</h3>
        <button
          type="button"
          className="provider-save-button"
          disabled={!view.canSave}
          onClick={() => void view.actions.save()}
        >
          {saving ? (
            <Fragment>
              <Loader2 size={13} className="spin" aria-hidden="true" />
              保存中
            </Fragment>
          ) : (
            <Fragment>
              <Save size={13} aria-hidden="true" />
              保存
            </Fragment>
          )}
        </button>
      </div>
      <p>{info.description}</p>
      {kind === "codex" && <p>Codex app-server 目前只接受 Responses 协议。</p>}
      {kind === "grok" && (
        <p>
          连接 Grok 时必须注入 <code>XAI_API_KEY</code>（推荐环境变量；Token 模式会映射为 <code>XAI_API_KEY</code>
          ）。接口地址会映射为 <code>XAI_API_BASE_URL</code>，并在启动 CLI 时传入 <code>--xai-api-base-url</code>
          。不使用本机 <code>grok</code> 登录缓存，也不走浏览器 OAuth。
        </p>
      )}
    </div>
  );
}

/** The shown kind's providers, each a card of its suppliers, with the read and the new-provider buttons. */
function SupplierList({ view, isMobile }: { view: ProviderDraftView; isMobile: boolean }) {
  const { state, groups, selection, actions, cardKey } = view;
  const { kind } = state;
  return (
    <section className="settings-section provider-list-section">
      <div className="provider-list-toolbar">
        <div className="section-heading-row">
          <div>
            <h3>Provider 卡片</h3>
            <p>
              {groups.length === 0 ? "尚未添加 Provider" : `${groups.length} 个 Provider，${view.list.length} 个供应商`}
            </p>
          </div>
          {!isMobile && (
            <span className="provider-heading-actions">
              <button
                type="button"
                className="provider-import-button"
                disabled={state.importing}
                onClick={() => void actions.importLocal(kind)}
              >
                <RefreshCw size={12} className={state.importing ? "spin" : undefined} aria-hidden="true" />
                重新读取
              </button>
              <button type="button" className="provider-add-button" onClick={() => actions.openTypeChooser(true)}>
                <Plus size={13} aria-hidden="true" />
                新建 Provider
              </button>
            </span>
          )}
        </div>
        {state.saveError && (
          <p className="provider-fetch-error" role="alert">
            {state.saveError}
          </p>
        )}
      </div>
      <div className="provider-group-list">
        {groups.length === 0 ? (
          <p className="provider-empty-state">
            {isMobile ? "桌面端尚未配置 Provider。" : "暂无配置，请点击“添加 Provider”或读取本机配置。"}
          </p>
        ) : (
          groups.map((group) => (
            <div
              key={`group-${cardKey(kind, group.suppliers[0].id)}`}
              className={group.id === selection.groupId ? "provider-group-card is-selected" : "provider-group-card"}
            >
              <div className="provider-supplier-list">
                {group.suppliers.map((config) => (
                  <ProviderSupplierCard
                    key={cardKey(kind, config.id)}
                    config={config}
                    kind={kind}
                    selected={config.id === selection.supplierId}
                    isMobile={isMobile}
                    fetching={state.fetching === config.id}
                    anyFetching={state.fetching !== null}
                    fetchError={state.fetchErrors[config.id]}
                    onSelect={actions.select}
                    onUpdate={actions.update}
                    onRemove={(c) => void actions.remove(c)}
                    onFetchModels={(c) => void actions.fetchModels(c)}
                  />
                ))}
              </div>
            </div>
          ))
        )}
      </div>
    </section>
  );
}

/** The presets a new provider starts from. */
function ProviderTypeDialog({
  onChoose,
  onClose,
}: {
  onChoose: (preset: SupplierPreset) => void;
  onClose: () => void;
}) {
  return (
    <Modal
      backdropClassName="modal-backdrop provider-type-backdrop"
      backdropRole="presentation"
      className="provider-type-dialog"
      label="选择 Provider 类型"
      onDismiss={onClose}
      backdropPress="mousedown"
    >
      <header className="provider-type-dialog-header">
        <div>
          <h3>选择 Provider 类型</h3>
          <p>选择后将创建一个新的 Provider 草稿。</p>
        </div>
        <button type="button" className="icon-button" title="关闭" aria-label="关闭" onClick={onClose}>
          <X size={16} aria-hidden="true" />
        </button>
      </header>
      <div className="provider-type-list">
        {SUPPLIER_PRESETS.map((preset) => (
          <button key={preset.id} type="button" onClick={() => onChoose(preset)}>
            <span className="provider-type-mark" aria-hidden="true">
              {preset.id.charAt(0).toUpperCase()}
            </span>
            <span className="provider-type-copy">
              <strong>{preset.displayName}</strong>
              <small>{preset.description}</small>
            </span>
          </button>
        ))}
      </div>
    </Modal>
  );
}
