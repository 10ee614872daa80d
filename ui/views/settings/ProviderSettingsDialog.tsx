// The provider settings dialog: the model suppliers of all three clients as
// one draft, new suppliers from presets, the suppliers read from the agents'
// own files, fetched model lists, and the save of one selected supplier.

import { ArrowLeft, Loader2, Plus, RefreshCw, Save, Trash2, X } from "lucide-react";
import { Fragment, useEffect, useMemo, useRef, useState } from "react";

import { errorText } from "../../lib/json";
import type { ProviderKind } from "../../lib/kinds";
import {
  PROTOCOL_OPTIONS,
  PROVIDER_CLIENTS,
  PROVIDER_PRESETS,
  applyFetchedModels,
  groupIdOf,
  mergeLocalConfigs,
  modelChoices,
  modelIdsOf,
  providerConfigsDiffer,
  providerGroups,
  readLocalConfigResult,
  resolveSelection,
  shownCredentialMode,
  supplierFromPreset,
  type ProviderPreset,
} from "../../lib/provider-presets";
import type { AppSettings, ProviderConfig, ProviderConfigs, SupplierProtocol } from "../../lib/settings";
import { confirm } from "../../state/desktop";
import { fetchSupplierModels, readLocalSupplierConfigs } from "../../state/provider-settings";
import type { PlatformInfo } from "../../state/records";
import { CustomSelect } from "../common/CustomSelect";
import { Modal } from "../common/Modal";
import { clientLogo } from "./client-logos";
import { SecretInput } from "./SecretInput";

export interface ProviderSaveTarget {
  client: ProviderKind;
  providerId?: string;
  supplierId: string;
}

export interface ProviderSettingsDialogProps {
  open: boolean;
  settings: AppSettings;
  platform: PlatformInfo | null;
  onClose: () => void;
  onSave: (providerConfigs: ProviderConfigs, target: ProviderSaveTarget) => Promise<void>;
  onFetchModels?: (supplier: ProviderConfig, client: ProviderKind) => Promise<string[]>;
}

const copyConfigs = (configs: ProviderConfigs): ProviderConfigs => JSON.parse(JSON.stringify(configs));

const initialClient = (settings: AppSettings): ProviderKind =>
  settings.provider === "cursor" || settings.provider === "grok" ? settings.provider : "codex";

async function fetchThroughShell(supplier: ProviderConfig, client: ProviderKind): Promise<string[]> {
  return modelIdsOf(await fetchSupplierModels({ ...supplier, client }));
}

export function ProviderSettingsDialog(props: ProviderSettingsDialogProps) {
  // Mounted afresh on every opening: the draft is taken then, and closing
  // disarms the automatic import.
  return props.open ? <OpenProviderSettingsDialog {...props} /> : null;
}

function OpenProviderSettingsDialog(props: ProviderSettingsDialogProps) {
  const { settings, platform, onClose, onSave } = props;
  const isMobile = platform?.isMobile === true;
  const [draft, setDraft] = useState<ProviderConfigs>(() => copyConfigs(settings.providerConfigs));
  const [client, setClient] = useState<ProviderKind>(() => initialClient(settings));
  const [chosenGroup, setChosenGroup] = useState<string | null>(null);
  const [chosenSupplier, setChosenSupplier] = useState<string | null>(null);
  const [preferred, setPreferred] = useState<string | null>(() =>
    initialClient(settings) === "codex" ? null : settings.modelProvider,
  );
  const [fetching, setFetching] = useState<string | null>(null);
  const [fetchErrors, setFetchErrors] = useState<Record<string, string>>({});
  const [importing, setImporting] = useState(false);
  const [typeChooser, setTypeChooser] = useState(false);
  const [saving, setSaving] = useState(false);
  const [saveError, setSaveError] = useState("");
  const [seen, setSeen] = useState({ provider: settings.provider, modelProvider: settings.modelProvider });
  // Stable card identities, so a renamed supplier id keeps its card.
  const [cardKeys] = useState(() => ({ map: new Map<string, string>(), next: 0 }));
  const liveClient = useRef(client);
  useEffect(() => {
    liveClient.current = client;
  }, [client]);

  // The settings' agent or supplier changed while open: the selection starts again.
  if (seen.provider !== settings.provider || seen.modelProvider !== settings.modelProvider) {
    const kind = initialClient(settings);
    setSeen({ provider: settings.provider, modelProvider: settings.modelProvider });
    setClient(kind);
    setPreferred(kind === "codex" ? null : settings.modelProvider);
    setChosenGroup(null);
    setChosenSupplier(null);
    setFetchErrors({});
    setSaveError("");
    setTypeChooser(false);
  }

  const cardKey = (kind: ProviderKind, id: string) => {
    const key = `${kind}\u0000${id}`;
    let value = cardKeys.map.get(key);
    if (!value) {
      cardKeys.next += 1;
      value = `provider-config-${cardKeys.next}`;
      cardKeys.map.set(key, value);
    }
    return value;
  };

  const importLocal = async (kind: ProviderKind) => {
    setImporting(true);
    try {
      const result = readLocalConfigResult(await readLocalSupplierConfigs(kind));
      if (result.configs.length === 0) return;
      setDraft((d) => ({ ...d, [kind]: mergeLocalConfigs(d[kind], result.configs) }));
      const active = result.activeProviderId;
      const found = active ? result.configs.find((c) => c.id === active) : undefined;
      if (kind === "codex" && found && liveClient.current === kind) {
        setPreferred(found.id);
        setChosenSupplier(found.id);
        setChosenGroup(groupIdOf(found));
      }
    } catch {
      // A failed read leaves the list as it was.
    } finally {
      setImporting(false);
    }
  };

  // The automatic import: at opening and whenever the client tab changes.
  useEffect(() => {
    if (isMobile) return;
    void importLocal(client);
  }, [client, isMobile]);

  const list = draft[client];
  const groups = useMemo(() => providerGroups(list), [list]);
  const selection = resolveSelection({
    groups,
    groupId: chosenGroup,
    supplierId: chosenSupplier,
    candidates: [chosenSupplier, preferred, client === "codex" ? null : settings.modelProvider],
  });
  const supplierCount = list.length;
  const selectedSupplier = list.find((c) => c.id === selection.supplierId);
  const canSave =
    !saving &&
    selection.groupId !== null &&
    selectedSupplier !== undefined &&
    (providerConfigsDiffer(draft, settings.providerConfigs) || selectedSupplier.id !== settings.modelProvider);

  const clientInfo = PROVIDER_CLIENTS.find((c) => c.id === client) ?? PROVIDER_CLIENTS[0];

  const chooseClient = (kind: ProviderKind) => {
    setClient(kind);
    setPreferred(kind === "codex" ? null : settings.modelProvider);
    setChosenGroup(null);
    setChosenSupplier(null);
  };

  const selectSupplier = (config: ProviderConfig) => {
    setPreferred(config.id);
    setChosenSupplier(config.id);
    setChosenGroup(groupIdOf(config));
  };

  const updateSupplier = (id: string, patch: Partial<ProviderConfig>) => {
    setDraft((d) => ({ ...d, [client]: d[client].map((c) => (c.id === id ? { ...c, ...patch } : c)) }));
    const newId = patch.id;
    if (newId !== undefined && newId !== id) {
      const oldKey = `${client}\u0000${id}`;
      const card = cardKeys.map.get(oldKey);
      if (card) {
        cardKeys.map.delete(oldKey);
        cardKeys.map.set(`${client}\u0000${newId}`, card);
      }
      const move = (value: string | null) => (value === id ? newId : value);
      setPreferred(move);
      setChosenSupplier(move);
      setChosenGroup((g) => {
        const config = list.find((c) => c.id === id);
        return config && !config.type && g === id ? newId : g;
      });
      setFetchErrors((errors) => {
        if (!(id in errors)) return errors;
        const { [id]: moved, ...rest } = errors;
        return { ...rest, [newId]: moved };
      });
    }
  };

  const addFromPreset = (preset: ProviderPreset) => {
    const config = supplierFromPreset(preset, client, Date.now());
    setDraft((d) => ({ ...d, [client]: [config, ...d[client]] }));
    selectSupplier(config);
    setTypeChooser(false);
  };

  const removeSupplier = async (config: ProviderConfig) => {
    const name = config.name !== "" ? config.name : "这个供应商";
    let approved: boolean;
    try {
      approved = await confirm(`确定移除 ${name}？`, {
        title: "移除供应商",
        kind: "warning",
        okLabel: "移除",
        cancelLabel: "取消",
      });
    } catch {
      approved = false;
    }
    if (!approved) return;
    setDraft((d) => ({ ...d, [client]: d[client].filter((c) => c.id !== config.id) }));
    if (chosenSupplier === config.id) setChosenSupplier(null);
    if (preferred === config.id) setPreferred(null);
  };

  const fetchModels = async (config: ProviderConfig) => {
    if (fetching !== null) return;
    const kind = client;
    setFetching(config.id);
    setFetchErrors(({ [config.id]: _cleared, ...rest }) => rest);
    try {
      const ids = await (props.onFetchModels ?? fetchThroughShell)(config, kind);
      const updated = applyFetchedModels(config, ids);
      setDraft((d) => ({
        ...d,
        [kind]: d[kind].map((c) => (c.id === config.id ? { ...c, models: updated.models, model: updated.model } : c)),
      }));
    } catch (failure) {
      setFetchErrors((errors) => ({ ...errors, [config.id]: errorText(failure) }));
    } finally {
      setFetching(null);
    }
  };

  const save = async () => {
    if (!canSave || !selectedSupplier || selection.groupId === null) return;
    setSaving(true);
    setSaveError("");
    try {
      await onSave(copyConfigs(draft), {
        client,
        providerId: selection.groupId,
        supplierId: selectedSupplier.id,
      });
    } catch (failure) {
      setSaveError(errorText(failure));
    } finally {
      setSaving(false);
    }
  };

  const supplierCard = (config: ProviderConfig) => {
    const selected = config.id === selection.supplierId;
    const shownName = config.name !== "" ? config.name : config.id;
    const mode = shownCredentialMode(config);
    const busy = fetching === config.id;
    const choices = modelChoices(config);
    return (
      <div
        key={cardKey(client, config.id)}
        className={selected ? "provider-supplier is-selected" : "provider-supplier"}
      >
        <div className="provider-supplier-header">
          <button type="button" className="provider-supplier-select" onClick={() => selectSupplier(config)}>
            <span className="provider-supplier-radio" aria-hidden="true" />
            <span>
              <strong>{shownName}</strong>
              <small>{config.id}</small>
            </span>
          </button>
          {!isMobile && (
            <button
              type="button"
              className="provider-remove-button"
              title="移除供应商"
              aria-label={`移除 ${shownName}`}
              onClick={() => void removeSupplier(config)}
            >
              <Trash2 size={13} aria-hidden="true" />
            </button>
          )}
        </div>
        <div className="provider-supplier-fields settings-grid">
          <label>
            <span>供应商名称</span>
            <input
              value={config.name}
              placeholder="例如：公司网关"
              onChange={(event) => updateSupplier(config.id, { name: event.target.value })}
            />
          </label>
          <label>
            <span>ProviderId</span>
            <input
              value={config.id}
              placeholder="例如：company-proxy"
              disabled={busy}
              spellCheck={false}
              onChange={(event) => updateSupplier(config.id, { id: event.target.value })}
            />
          </label>
          <label className="provider-field-wide">
            <span>BaseUrl</span>
            <input
              value={config.baseUrl}
              placeholder="https://api.example.com/v1"
              inputMode="url"
              spellCheck={false}
              onChange={(event) => updateSupplier(config.id, { baseUrl: event.target.value })}
            />
          </label>
          <div className="settings-field">
            <span>协议</span>
            <CustomSelect
              label="协议"
              value={config.protocol}
              options={PROTOCOL_OPTIONS}
              onChange={(value) => updateSupplier(config.id, { protocol: value as SupplierProtocol })}
            />
          </div>
          {!isMobile && (
            <Fragment>
              <div className="provider-credential-field">
                <span className="provider-field-label">认证方式</span>
                <span className="provider-credential-tabs" role="tablist" aria-label="认证方式">
                  <button
                    type="button"
                    role="tab"
                    aria-selected={mode === "env"}
                    className={mode === "env" ? "is-active" : undefined}
                    onClick={() => updateSupplier(config.id, { credentialMode: "env", requiresOpenaiAuth: false })}
                  >
                    环境变量
                  </button>
                  <button
                    type="button"
                    role="tab"
                    aria-selected={mode === "token"}
                    className={mode === "token" ? "is-active" : undefined}
                    onClick={() => updateSupplier(config.id, { credentialMode: "token", requiresOpenaiAuth: true })}
                  >
                    直接 Token
                  </button>
                </span>
              </div>
              {mode === "env" ? (
                <Fragment>
                  <label>
                    <span>环境变量名</span>
                    <input
                      value={config.envKey}
                      placeholder={client === "grok" ? "例如：XAI_API_KEY" : "例如：OPENAI_API_KEY"}
                      spellCheck={false}
                      onChange={(event) => updateSupplier(config.id, { envKey: event.target.value })}
                    />
                  </label>
                  <label>
                    <span>环境变量值</span>
                    <SecretInput
                      value={config.envValue}
                      configured={config.hasEnvValue}
                      placeholder="填写后加密保存"
                      onChange={(envValue) => updateSupplier(config.id, { envValue, hasEnvValue: envValue !== "" })}
                    />
                  </label>
                </Fragment>
              ) : (
                <label className="provider-field-wide">
                  <span>直接写入 Token</span>
                  <SecretInput
                    value={config.token}
                    configured={config.hasToken}
                    placeholder="填写后加密保存"
                    onChange={(token) => updateSupplier(config.id, { token, hasToken: token !== "" })}
                  />
                </label>
              )}
            </Fragment>
          )}
          <div className="settings-field provider-model-field">
            <span>默认模型</span>
            <span className="provider-model-control">
              <CustomSelect
                label="默认模型"
                value={config.model.trim()}
                disabled={busy}
                options={[
                  { value: "", label: choices.length === 0 ? "请先获取模型" : "选择模型" },
                  ...choices.map((model) => ({ value: model, label: model })),
                ]}
                onChange={(model) => updateSupplier(config.id, { model })}
              />
              <button
                type="button"
                className="provider-fetch-button"
                disabled={fetching !== null || config.baseUrl.trim() === ""}
                onClick={() => void fetchModels(config)}
              >
                {busy ? (
                  <Fragment>
                    <Loader2 size={13} className="spin" aria-hidden="true" />
                    获取中
                  </Fragment>
                ) : (
                  "获取模型"
                )}
              </button>
            </span>
            {fetchErrors[config.id] && (
              <p className="provider-fetch-error" role="alert">
                {fetchErrors[config.id]}
              </p>
            )}
          </div>
        </div>
      </div>
    );
  };

  return (
    <Modal
      backdropClassName="modal-backdrop settings-backdrop"
      backdropRole="presentation"
      className="settings-dialog provider-dialog"
      label="Provider 设置"
      onDismiss={onClose}
      backdropPress="mousedown"
      beside={typeChooser && <ProviderTypeDialog onChoose={addFromPreset} onClose={() => setTypeChooser(false)} />}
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
          <section className="provider-target-section">
            <div className="provider-target-heading">
              <h3>客户端</h3>
              <p>选择要配置的客户端。</p>
            </div>
            <div className="provider-target-list" role="tablist" aria-label="选择客户端">
              {PROVIDER_CLIENTS.map((info) => {
                const count = providerGroups(draft[info.id]).length;
                return (
                  <button
                    key={info.id}
                    type="button"
                    role="tab"
                    aria-selected={info.id === client}
                    className={info.id === client ? "provider-target-card is-active" : "provider-target-card"}
                    onClick={() => chooseClient(info.id)}
                  >
                    <span className="provider-target-icon">
                      <img src={clientLogo(info.id)} alt="" width={60} height={60} />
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
          <div className="provider-content">
            <div className="provider-client-description">
              <div className="provider-client-heading">
                <h3>{clientInfo.name} Provider</h3>
                <button type="button" className="provider-save-button" disabled={!canSave} onClick={() => void save()}>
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
              <p>{clientInfo.description}</p>
              {client === "codex" && <p>Codex app-server 目前只接受 Responses 协议。</p>}
              {client === "grok" && (
                <p>
                  连接 Grok 时必须注入 <code>XAI_API_KEY</code>（推荐环境变量；Token 模式会映射为{" "}
                  <code>XAI_API_KEY</code>）。接口地址会映射为 <code>XAI_API_BASE_URL</code>，并在启动 CLI 时传入{" "}
                  <code>--xai-api-base-url</code>。不使用本机 <code>grok</code> 登录缓存，也不走浏览器 OAuth。
                </p>
              )}
            </div>
            <section className="settings-section provider-list-section">
              <div className="provider-list-toolbar">
                <div className="section-heading-row">
                  <div>
                    <h3>Provider 卡片</h3>
                    <p>
                      {groups.length === 0
                        ? "尚未添加 Provider"
                        : `${groups.length} 个 Provider，${supplierCount} 个供应商`}
                    </p>
                  </div>
                  {!isMobile && (
                    <span className="provider-heading-actions">
                      <button
                        type="button"
                        className="provider-import-button"
                        disabled={importing}
                        onClick={() => void importLocal(client)}
                      >
                        <RefreshCw size={12} className={importing ? "spin" : undefined} aria-hidden="true" />
                        重新读取
                      </button>
                      <button type="button" className="provider-add-button" onClick={() => setTypeChooser(true)}>
                        <Plus size={13} aria-hidden="true" />
                        新建 Provider
                      </button>
                    </span>
                  )}
                </div>
                {saveError && (
                  <p className="provider-fetch-error" role="alert">
                    {saveError}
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
                      key={`group-${cardKey(client, group.suppliers[0].id)}`}
                      className={
                        group.id === selection.groupId ? "provider-group-card is-selected" : "provider-group-card"
                      }
                    >
                      <div className="provider-supplier-list">{group.suppliers.map(supplierCard)}</div>
                    </div>
                  ))
                )}
              </div>
            </section>
          </div>
        </div>
      </div>
    </Modal>
  );
}

function ProviderTypeDialog({
  onChoose,
  onClose,
}: {
  onChoose: (preset: ProviderPreset) => void;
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
        {PROVIDER_PRESETS.map((preset) => (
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
