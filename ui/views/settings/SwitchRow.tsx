// A settings switch: a bold title with a small hint, and a visually hidden
// check box drawn as a sliding switch.

import type { ReactNode } from "react";

export interface SwitchRowProps {
  title: ReactNode;
  hint: string;
  checked: boolean;
  onChange: (checked: boolean) => void;
  className?: string;
}

export function SwitchRow(props: SwitchRowProps) {
  return (
    <label className={`sleep-prevention-setting ${props.className ?? ""}`.trim()}>
      <span className="sleep-prevention-copy">
        <strong>{props.title}</strong>
        <small>{props.hint}</small>
      </span>
      <input type="checkbox" checked={props.checked} onChange={(event) => props.onChange(event.target.checked)} />
      <span className="settings-switch" aria-hidden="true" />
    </label>
  );
}
