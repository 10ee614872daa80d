// The companion part of the appearance tab: the creation form and the library
// with enable and delete. Desktop only.

import { useRef, useState, type ChangeEvent, type FormEvent, type ReactNode } from "react";

import type { CompanionKind, CompanionView } from "../../state/records";
import { confirm } from "../../state/desktop";
import { CustomSelect } from "../common/CustomSelect";
import { useCompanionFeature, type CompanionFeature } from "./companion-feature";
import { CheckIcon, CloseIcon, ImagePlusIcon, PersonIcon, PlusIcon, SparklesIcon, Spinner, TrashIcon } from "./icons";
import { MAX_PICTURE_BYTES, PICTURE_TYPES, isPictureType, readAsDataUrl } from "./picture-files";

const KINDS: { value: CompanionKind; title: string; line: string }[] = [
  { value: "pet", title: "宠物", line: "动物、精灵或拟人化伙伴" },
  { value: "digital-human", title: "数字人", line: "人物、助手或虚拟形象" },
];

const messageOf = (reason: unknown) => (reason instanceof Error ? reason.message : String(reason));

/**
 * The creation form's draft and its generation. The draft outlives a closed
 * form: closing and opening it again keeps what was typed.
 */
function useCompanionDraft(feature: CompanionFeature, setError: (text: string) => void, onCreated: () => void) {
  const options = feature.generationProviders;
  const [kind, setKind] = useState<CompanionKind>("pet");
  const [name, setName] = useState("");
  const [requirements, setRequirements] = useState("");
  const [reference, setReference] = useState("");
  const [optionId, setOptionId] = useState(options[0]?.id ?? "");
  const [generating, setGenerating] = useState(false);
  // Read synchronously: a second click in the same frame must not start a second generation.
  const generatingNow = useRef(false);
  const shownOption = options.find((o) => o.id === optionId) ?? options[0];

  async function pickReference(event: ChangeEvent<HTMLInputElement>) {
    const file = event.target.files?.[0];
    event.target.value = "";
    if (!file) return;
    setError("");
    try {
      if (!isPictureType(file.type)) throw new Error("请选择 PNG、JPEG 或 WebP 图片");
      if (file.size > MAX_PICTURE_BYTES) throw new Error("参考图片不能超过 8 MB");
      setReference(await readAsDataUrl(file, "无法读取参考图片"));
    } catch (reason) {
      setError(messageOf(reason));
    }
  }

  async function submit(event: FormEvent) {
    event.preventDefault();
    if (generatingNow.current) return;
    if (!name.trim()) {
      setError("请先给陪伴角色起个名字");
      return;
    }
    if (!shownOption) {
      setError("请先配置可用于图片生成的 Provider");
      return;
    }
    generatingNow.current = true;
    setGenerating(true);
    setError("");
    try {
      await feature.generate({
        name: name.trim(),
        kind,
        requirements: requirements.trim(),
        referenceDataUrl: reference,
        serviceId: shownOption.id,
      });
      onCreated();
      setName("");
      setRequirements("");
      setReference("");
    } catch (reason) {
      setError(messageOf(reason));
    } finally {
      generatingNow.current = false;
      setGenerating(false);
    }
  }

  return {
    options,
    shownOption,
    kind,
    setKind,
    name,
    setName,
    requirements,
    setRequirements,
    reference,
    setReference,
    setOptionId,
    generating,
    pickReference,
    submit,
  };
}

type CompanionDraft = ReturnType<typeof useCompanionDraft>;

/** Enabling and deleting library entries, one at a time. */
function useLibraryActions(feature: CompanionFeature, setError: (text: string) => void) {
  const [busyId, setBusyId] = useState("");
  // Read synchronously: a second click in the same frame must not start a second operation.
  const busy = useRef(false);

  async function runBusy(id: string, operation: () => Promise<void>) {
    busy.current = true;
    setBusyId(id);
    setError("");
    try {
      await operation();
    } catch (reason) {
      setError(messageOf(reason));
    } finally {
      busy.current = false;
      setBusyId("");
    }
  }

  function toggle(companion: CompanionView) {
    if (busy.current) return;
    void runBusy(companion.id, () => feature.setEnabled(companion.id, !companion.enabled));
  }

  async function remove(companion: CompanionView) {
    if (busy.current) return;
    const confirmed = await confirm(`确定删除“${companion.name}”及其本地素材？`, {
      kind: "warning",
      title: "删除陪伴角色",
      okLabel: "删除",
      cancelLabel: "取消",
    });
    if (!confirmed || busy.current) return;
    await runBusy(companion.id, () => feature.remove(companion.id));
  }

  return { busyId, toggle, remove };
}

function KindChoice({ kind, setKind }: Pick<CompanionDraft, "kind" | "setKind">) {
  return (
    <div className="companion-kind-list" role="group" aria-label="陪伴角色类型">
      {KINDS.map((option) => (
        <button
          key={option.value}
          type="button"
          className={option.value === kind ? "is-selected" : undefined}
          aria-pressed={option.value === kind}
          onClick={() => setKind(option.value)}
        >
          {option.value === "pet" ? <SparklesIcon /> : <PersonIcon />}
          <span>
            <strong>{option.title}</strong>
            <small>{option.line}</small>
          </span>
          {option.value === kind && <CheckIcon />}
        </button>
      ))}
    </div>
  );
}

function ReferenceField({ draft }: { draft: CompanionDraft }) {
  const { reference, setReference, generating, pickReference } = draft;
  const referenceInput = useRef<HTMLInputElement>(null);
  return (
    <div className="companion-reference-field">
      <span>参考图片（可选）</span>
      <input
        ref={referenceInput}
        type="file"
        accept={PICTURE_TYPES}
        hidden
        onChange={pickReference}
        data-testid="reference-file"
      />
      {reference ? (
        <div className="companion-reference-preview">
          <img src={reference} alt="陪伴角色参考" />
          <button
            type="button"
            className="icon-button"
            title="移除参考图"
            aria-label="移除参考图"
            disabled={generating}
            onClick={() => setReference("")}
          >
            <CloseIcon />
          </button>
        </div>
      ) : (
        <button
          type="button"
          className="companion-reference-upload"
          disabled={generating}
          onClick={() => referenceInput.current?.click()}
        >
          <ImagePlusIcon />
          <span>
            <strong>上传图片</strong>
            <small>PNG、JPEG 或 WebP，不超过 8 MB</small>
          </span>
        </button>
      )}
    </div>
  );
}

function ProviderField({ draft }: { draft: CompanionDraft }) {
  const { options, shownOption, setOptionId } = draft;
  return (
    <div className="settings-field">
      <span>图片生成 Provider</span>
      <CustomSelect
        ariaLabel="图片生成 Provider"
        placeholder="暂无可用 Provider"
        value={shownOption?.id ?? ""}
        disabled={options.length === 0}
        options={options.map((option) => ({ value: option.id, label: option.label }))}
        onChange={setOptionId}
      />
      {shownOption && <small className="companion-field-hint">{shownOption.description}</small>}
    </div>
  );
}

interface CreateFormProps {
  draft: CompanionDraft;
  /** The form can be closed once there is a companion to show instead. */
  closable: boolean;
  onClose: () => void;
  errorLine: ReactNode;
}

function CompanionCreateForm({ draft, closable, onClose, errorLine }: CreateFormProps) {
  const { kind, setKind, name, setName, requirements, setRequirements, generating, options, submit } = draft;
  return (
    <form className="settings-section companion-create-form" onSubmit={submit}>
      <div className="companion-form-heading">
        <div>
          <h4>新建陪伴角色</h4>
          <p>上传参考图可以让生成结果更贴近指定形象；不上传也可以直接描述。</p>
        </div>
        {closable && (
          <button
            type="button"
            className="icon-button"
            title="取消新建"
            aria-label="取消新建"
            disabled={generating}
            onClick={onClose}
          >
            <CloseIcon />
          </button>
        )}
      </div>

      <KindChoice kind={kind} setKind={setKind} />

      <label className="settings-field">
        <span>名称</span>
        <input
          value={name}
          maxLength={40}
          placeholder={kind === "pet" ? "例如：小黄鸭" : "例如：小助理"}
          onChange={(e) => setName(e.target.value)}
        />
      </label>

      <label className="settings-field">
        <span>形象要求与备注</span>
        <textarea
          value={requirements}
          maxLength={2000}
          placeholder="例如：圆润、活泼、黄色雨衣、柔和的 2D 插画风格；不要文字和复杂背景。"
          onChange={(e) => setRequirements(e.target.value)}
        />
        <small className="companion-field-hint">会自动补充透明背景、完整角色、适合桌面悬浮展示等生成要求。</small>
      </label>

      <ReferenceField draft={draft} />

      <ProviderField draft={draft} />

      {errorLine}

      <div className="companion-generate-actions">
        <span>将生成待机、工作、提醒、成功、异常 5 组状态素材并保存到本地，会产生相应的图片生成费用。</span>
        <button type="submit" className="button-primary" disabled={generating || options.length === 0}>
          {generating ? <Spinner /> : <SparklesIcon />}
          {generating ? "正在生成素材…" : "生成并启用"}
        </button>
      </div>
    </form>
  );
}

interface LibraryProps {
  companions: readonly CompanionView[];
  actions: ReturnType<typeof useLibraryActions>;
}

function CompanionLibrary({ companions, actions: { busyId, toggle, remove } }: LibraryProps) {
  return (
    <div className="companion-library">
      {companions.map((companion) => (
        <article key={companion.id} className={companion.enabled ? "companion-card is-enabled" : "companion-card"}>
          <div className="companion-card-preview">
            <img src={companion.imageDataUrl} alt="" />
          </div>
          <div className="companion-card-copy">
            <strong>{companion.name}</strong>
            <small>
              {companion.kind === "digital-human" ? "数字人" : "宠物"} · {companion.model}
            </small>
            <p>{companion.requirements || "未填写额外要求"}</p>
          </div>
          <div className="companion-card-actions">
            <button
              type="button"
              className={companion.enabled ? "companion-enable-button is-enabled" : "companion-enable-button"}
              disabled={busyId !== ""}
              onClick={() => toggle(companion)}
            >
              {busyId === companion.id ? <Spinner /> : companion.enabled ? <CheckIcon /> : null}
              {companion.enabled ? "已开启" : "开启"}
            </button>
            <button
              type="button"
              className="icon-button companion-delete-button"
              title="删除"
              aria-label={`删除 ${companion.name}`}
              disabled={busyId !== ""}
              onClick={() => void remove(companion)}
            >
              <TrashIcon />
            </button>
          </div>
        </article>
      ))}
    </div>
  );
}

export function CompanionSettings() {
  const feature = useCompanionFeature();
  const { companions } = feature;
  const [formOpen, setFormOpen] = useState(companions.length === 0);
  const [error, setError] = useState("");
  const draft = useCompanionDraft(feature, setError, () => setFormOpen(false));
  const libraryActions = useLibraryActions(feature, setError);

  const errorLine = (
    <p className="companion-error" role="alert">
      {error}
    </p>
  );

  return (
    <>
      <section className="settings-section companion-heading-section">
        <div className="companion-heading-row">
          <div>
            <h3>陪伴角色</h3>
            <p>生成专属宠物或数字人，可同时开启最多 8 个并显示在桌面端右下角。</p>
          </div>
          {!formOpen && (
            <button type="button" className="button-primary companion-create-button" onClick={() => setFormOpen(true)}>
              <PlusIcon />
              新建
            </button>
          )}
        </div>
      </section>

      {formOpen && (
        <CompanionCreateForm
          draft={draft}
          closable={companions.length > 0}
          onClose={() => setFormOpen(false)}
          errorLine={error && errorLine}
        />
      )}

      {companions.length > 0 && (
        <section className="settings-section companion-library-section">
          <h4>我的陪伴</h4>
          <CompanionLibrary companions={companions} actions={libraryActions} />
          {error && !formOpen && errorLine}
        </section>
      )}
    </>
  );
}
