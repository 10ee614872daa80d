// The inline form that renames an authorised phone or a saved desktop: a text
// field focused on appearance (at most 80 characters), Escape or the cancel
// button to leave it, and a save button that spins while the name is stored.

import { Check, LoaderCircle, X } from "lucide-react";

export const NAME_MAX_LENGTH = 80;

export interface NameEditorProps {
  text: string;
  placeholder: string;
  /** What the field is named for assistive technology. */
  label: string;
  saving: boolean;
  onText: (text: string) => void;
  onSave: () => void;
  onCancel: () => void;
}

export function NameEditor(props: NameEditorProps) {
  return (
    <form
      className="settings-device-name-editor"
      onSubmit={(event) => {
        event.preventDefault();
        props.onSave();
      }}
    >
      <input
        autoFocus
        value={props.text}
        maxLength={NAME_MAX_LENGTH}
        placeholder={props.placeholder}
        aria-label={props.label}
        disabled={props.saving}
        onChange={(event) => props.onText(event.target.value)}
        onKeyDown={(event) => {
          if (event.key === "Escape") {
            event.preventDefault();
            props.onCancel();
          }
        }}
      />
      <button type="submit" title="保存名称" aria-label="保存名称" disabled={props.saving}>
        {props.saving ? (
          <LoaderCircle className="spin" size={14} aria-hidden="true" />
        ) : (
          <Check size={14} aria-hidden="true" />
        )}
      </button>
      <button type="button" title="取消" aria-label="取消重命名" onClick={props.onCancel}>
        <X size={14} aria-hidden="true" />
      </button>
    </form>
  );
}
