// One supplier of the provider dialog: its selection, its fields, how it
// authenticates, and its default model with the fetch of the model list.

import { Loader2, Trash2 } from "lucide-react";
import { Fragment } from "react";

import type { AgentKind } from "../../lib/kinds";
import { PROTOCOL_OPTIONS, modelChoices, shownCredentialMode } from "../../lib/provider-presets";
import type { SupplierConfig, SupplierProtocol } from "../../lib/settings";
import { CustomSelect } from "../common/CustomSelect";
import { SecretInput } from "./SecretInput";

export interface ProviderSupplierCardProps {
  config: SupplierConfig;
  kind: AgentKind;
  selected: boolean;
  isMobile: boolean;
  /** This supplier's models are being fetched. */
  fetching: boolean;
  /** Some supplier's models are being fetched: one fetch at a time. */
  anyFetching: boolean;
  fetchError: string | undefined;
  onSelect: (config: SupplierConfig) => void;
  onUpdate: (id: string, patch: Partial<SupplierConfig>) => void;
  onRemove: (config: SupplierConfig) => void;
  onFetchModels: (config: SupplierConfig) => void;
}

export function ProviderSupplierCard(props: ProviderSupplierCardProps) {
  const { config, isMobile, fetching } = props;
  const shownName = config.name !== "" ? config.name : config.id;
  const update = (patch: Partial<SupplierConfig>) => props.onUpdate(config.id, patch);
  return (
    <div className={props.selected ? "provider-supplier is-selected" : "provider-supplier"}>
      <div className="provider-supplier-header">
        <button type="button" className="provider-supplier-select" onClick={() => props.onSelect(config)}>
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
            onClick={() => props.onRemove(config)}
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
            onChange={(event) => update({ name: event.target.value })}
          />
        </label>
        <label>
          <span>ProviderId</span>
          <input
            value={config.id}
            placeholder="例如：company-proxy"
            disabled={fetching}
            spellCheck={false}
            onChange={(event) => update({ id: event.target.value })}
          />
        </label>
        <label className="provider-field-wide">
          <span>BaseUrl</span>
          <input
            value={config.baseUrl}
            placeholder="https://api.example.com/v1"
            inputMode="url"
            spellCheck={false}
            onChange={(event) => update({ baseUrl: event.target.value })}
          />
        </label>
        <div className="settings-field">
          <span>协议</span>
          <CustomSelect
            ariaLabel="协议"
            value={config.protocol}
            options={PROTOCOL_OPTIONS}
            onChange={(value) => update({ protocol: value as SupplierProtocol })}
          />
        </div>
        {!isMobile && <CredentialFields config={config} kind={props.kind} onUpdate={update} />}
        <ModelField {...props} onUpdate={update} />
      </div>
    </div>
  );
}

/** How the supplier's key reaches the agent: an environment variable, or a token written for it. */
function CredentialFields({
  config,
  kind,
  onUpdate,
}: {
  config: SupplierConfig;
  kind: AgentKind;
  onUpdate: (patch: Partial<SupplierConfig>) => void;
}) {
  const mode = shownCredentialMode(config);
  return (
    <Fragment>
      <div className="provider-credential-field">
        <span className="provider-field-label">认证方式</span>
        <span className="provider-credential-tabs" role="tablist" aria-label="认证方式">
          <button
            type="button"
            role="tab"
            aria-selected={mode === "env"}
            className={mode === "env" ? "is-active" : undefined}
            onClick={() => onUpdate({ credentialMode: "env", requiresOpenaiAuth: false })}
          >
            环境变量
          </button>
          <button
            type="button"
            role="tab"
            aria-selected={mode === "token"}
            className={mode === "token" ? "is-active" : undefined}
            onClick={() => onUpdate({ credentialMode: "token", requiresOpenaiAuth: true })}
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
              placeholder={kind === "grok" ? "例如：XAI_API_KEY" : "例如：OPENAI_API_KEY"}
              spellCheck={false}
              onChange={(event) => onUpdate({ envKey: event.target.value })}
            />
          </label>
          <label>
            <span>环境变量值</span>
            <SecretInput
              value={config.envValue}
              configured={config.hasEnvValue}
              placeholder="填写后加密保存"
              onChange={(envValue) => onUpdate({ envValue, hasEnvValue: envValue !== "" })}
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
            onChange={(token) => onUpdate({ token, hasToken: token !== "" })}
          />
        </label>
      )}
    </Fragment>
  );
}

function ModelField({
  config,
  fetching,
  anyFetching,
  fetchError,
  onFetchModels,
  onUpdate,
}: Omit<ProviderSupplierCardProps, "onUpdate"> & { onUpdate: (patch: Partial<SupplierConfig>) => void }) {
  const choices = modelChoices(config);
  return (
    <div className="settings-field provider-model-field">
      <span>默认模型</span>
      <span className="provider-model-control">
        <CustomSelect
          ariaLabel="默认模型"
          value={config.model.trim()}
          disabled={fetching}
          options={[
            { value: "", label: choices.length === 0 ? "请先获取模型" : "选择模型" },
            ...choices.map((model) => ({ value: model, label: model })),
          ]}
          onChange={(model) => onUpdate({ model })}
        />
        <button
          type="button"
          className="provider-fetch-button"
          disabled={anyFetching || config.baseUrl.trim() === ""}
          onClick={() => onFetchModels(config)}
        >
          {fetching ? (
            <Fragment>
              <Loader2 size={13} className="spin" aria-hidden="true" />
              获取中
            </Fragment>
          ) : (
            "获取模型"
          )}
        </button>
      </span>
      {fetchError && (
        <p className="provider-fetch-error" role="alert">
          {fetchError}
        </p>
      )}
    </div>
  );
}
