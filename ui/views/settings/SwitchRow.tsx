// A settings row with a title, a hint and a switch (a checkbox drawn as one).

import type { ReactNode } from "react";

export function SwitchRow(props: {
  title: ReactNode;
  hint: string;
  checked: boolean;
  onChange: (checked: boolean) => void;
  className?: string;
}) {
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
