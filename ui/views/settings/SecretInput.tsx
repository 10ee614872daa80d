// A secret field: masked read-only text until focused, then an editable
// password field with the real value. Never offered to password autofill.

import { useState } from "react";

import { maskSecret } from "../../lib/provider-presets";

export interface SecretInputProps {
  value: string;
  /** The secret is stored but not held by the page. */
  configured: boolean;
  placeholder?: string;
  label?: string;
  disabled?: boolean;
  onChange: (value: string) => void;
}

export function SecretInput({ value, configured, placeholder, label, disabled, onChange }: SecretInputProps) {
  const [editing, setEditing] = useState(false);
  if (editing) {
    return (
      <input
        type="password"
        autoFocus
        value={value}
        placeholder={placeholder}
        aria-label={label}
        disabled={disabled}
        autoComplete="new-password"
        data-lpignore="true"
        spellCheck={false}
        onChange={(event) => onChange(event.target.value)}
        onBlur={() => setEditing(false)}
      />
    );
  }
  return (
    <input
      type="text"
      readOnly
      value={maskSecret(value, configured)}
      placeholder={placeholder}
      aria-label={label}
      disabled={disabled}
      autoComplete="off"
      spellCheck={false}
      onFocus={() => setEditing(true)}
    />
  );
}
