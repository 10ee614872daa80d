// The composer's model button and its list: which model the conversation
// uses, with the reasoning effort beside it. Opening the list refreshes the
// models once at a time; choosing one hands its model and model service to the
// page state.

import { Check, ChevronDown, LoaderCircle } from "lucide-react";
import { forwardRef, useEffect, useImperativeHandle, useRef, useState } from "react";

import type { ModelChoice } from "../../lib/model-choice";
import type { ModelEntry } from "../../lib/provider-rules";

export interface ModelPickerProps {
  entries: readonly ModelEntry[];
  choice: ModelChoice;
  /** The pane is disabled, a send runs or speech is recorded: the button is off and the list closes. */
  blocked: boolean;
  onSelect: (model: string, modelProvider: string | undefined) => void;
  onRefresh: () => Promise<unknown>;
}

export interface ModelPickerHandle {
  toggle: () => void;
}

export const ModelPicker = forwardRef<ModelPickerHandle, ModelPickerProps>(function ModelPicker(props, ref) {
  const { entries, choice, blocked } = props;
  const [open, setOpen] = useState(false);
  const [refreshing, setRefreshing] = useState(false);
  const refreshRunning = useRef(false);
  const own = useRef<HTMLDivElement>(null);
  const button = useRef<HTMLButtonElement>(null);
  const onRefresh = useRef(props.onRefresh);
  useEffect(() => {
    onRefresh.current = props.onRefresh;
  });

  const refresh = () => {
    if (refreshRunning.current) return;
    refreshRunning.current = true;
    setRefreshing(true);
    onRefresh
      .current()
      .catch(() => undefined)
      .finally(() => {
        refreshRunning.current = false;
        setRefreshing(false);
      });
  };

  const toggle = () => {
    if (blocked) return;
    if (!open) refresh();
    setOpen(!open);
  };
  useImperativeHandle(ref, () => ({ toggle }));

  // A send, recording or a disabled pane closes the list.
  useEffect(() => {
    if (blocked) setOpen(false);
  }, [blocked]);

  useEffect(() => {
    if (!open) return;
    const down = (event: PointerEvent) => {
      if (!own.current?.contains(event.target as Node)) setOpen(false);
    };
    const key = (event: KeyboardEvent) => {
      if (event.key !== "Escape") return;
      setOpen(false);
      button.current?.focus();
    };
    document.addEventListener("pointerdown", down);
    document.addEventListener("keydown", key);
    return () => {
      document.removeEventListener("pointerdown", down);
      document.removeEventListener("keydown", key);
    };
  }, [open]);

  const describe = `当前配置：${choice.buttonText} · ${choice.effortLabel}`;
  return (
    <div className={`model-picker ${open ? "is-active" : ""}`.trim()} ref={own}>
      {open && (
        <div className="model-menu">
          <div className="model-menu-heading">
            <div className="model-menu-heading-copy">
              <strong>选择模型</strong>
              <span>{choice.providerLabel}</span>
            </div>
            {refreshing ? (
              <LoaderCircle className="composer-spinner" size={14} role="status" aria-label="正在刷新模型" />
            ) : (
              <span className="model-menu-count">{`${entries.length} 个`}</span>
            )}
          </div>
          <div className="model-menu-list" id="quellmar-model-menu" role="listbox" aria-label="选择模型">
            {entries.length === 0 && <p className="model-menu-empty">当前 Provider 没有可用模型</p>}
            {entries.map((entry) => {
              const active = entry === choice.active;
              return (
                <button
                  type="button"
                  key={entry.id}
                  role="option"
                  aria-selected={active}
                  className={active ? "is-active" : undefined}
                  onClick={() => {
                    props.onSelect(entry.model, entry.modelProvider);
                    setOpen(false);
                  }}
                >
                  <span className="model-menu-copy">
                    <strong>{entry.displayName || entry.model}</strong>
                    <small>{entry.description || entry.model}</small>
                  </span>
                  {active ? <Check className="model-menu-selection" aria-hidden="true" /> : <span />}
                </button>
              );
            })}
          </div>
        </div>
      )}
      <button
        type="button"
        ref={button}
        className="composer-action model-action"
        title={describe}
        aria-label={describe}
        aria-haspopup="listbox"
        aria-expanded={open}
        aria-controls={open ? "quellmar-model-menu" : undefined}
        disabled={blocked}
        onClick={toggle}
      >
        <span className="model-action-copy">
          <strong>{choice.buttonText}</strong>
          <small>{`· ${choice.effortLabel}`}</small>
        </span>
        <ChevronDown className="model-action-chevron" size={13} aria-hidden="true" />
      </button>
    </div>
  );
});
