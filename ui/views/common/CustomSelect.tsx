// The page's own select: a trigger showing the chosen option and a menu.

import { Check, ChevronDown } from "lucide-react";
import { useEffect, useRef, useState } from "react";

export interface SelectOption {
  value: string;
  label: string;
}

export interface CustomSelectProps {
  options: readonly SelectOption[];
  value: string;
  onChange: (value: string) => void;
  label: string;
  placeholder?: string;
  className?: string;
  menuClassName?: string;
  disabled?: boolean;
  /** A short word shown before the chosen option inside the trigger. */
  prefix?: string;
}

export function CustomSelect(props: CustomSelectProps) {
  const {
    options,
    value,
    onChange,
    label,
    placeholder = "",
    className = "",
    menuClassName = "",
    disabled,
    prefix,
  } = props;
  const [open, setOpen] = useState(false);
  const root = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return;
    const close = (event: PointerEvent) => {
      if (!root.current?.contains(event.target as Node)) setOpen(false);
    };
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "Escape") return;
      // Only the list closes: a dialog around it stays open.
      event.preventDefault();
      setOpen(false);
    };
    document.addEventListener("pointerdown", close);
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("pointerdown", close);
      document.removeEventListener("keydown", onKey);
    };
  }, [open]);
  const chosen = options.find((o) => o.value === value);
  return (
    <div className={`custom-select ${className} ${open ? "is-open" : ""}`.trim()} ref={root}>
      <button
        type="button"
        className="custom-select-trigger"
        aria-label={label}
        aria-haspopup="listbox"
        aria-expanded={open}
        disabled={disabled}
        onClick={() => setOpen((o) => !o)}
      >
        {prefix && <span className="custom-select-prefix">{prefix}</span>}
        <span className={`custom-select-value ${chosen ? "" : "is-placeholder"}`.trim()}>
          {chosen?.label ?? placeholder}
        </span>
        <ChevronDown className="custom-select-chevron" size={14} aria-hidden="true" />
      </button>
      {open && (
        <div className={`custom-select-menu ${menuClassName}`.trim()} role="listbox" aria-label={label}>
          {options.map((option) => (
            <button
              type="button"
              role="option"
              key={option.value}
              aria-selected={option.value === value}
              className={option.value === value ? "is-selected" : ""}
              onClick={() => {
                onChange(option.value);
                setOpen(false);
              }}
            >
              <span>{option.label}</span>
              {option.value === value && <Check size={13} aria-hidden="true" />}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}
