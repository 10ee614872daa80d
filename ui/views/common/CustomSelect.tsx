// The page's own select: a trigger showing the chosen option and a floating
// list. The list lives at the end of the body so that scrolling panes and
// dialogs never clip it; it opens upwards when there is no room below and
// follows the trigger while the page scrolls. The focus stays on the trigger,
// which names the highlighted option as its active descendant.

import { Check, ChevronDown } from "lucide-react";
import {
  useCallback,
  useEffect,
  useId,
  useRef,
  useState,
  type KeyboardEvent as ReactKeyboardEvent,
  type RefObject,
} from "react";
import { createPortal } from "react-dom";

import { enabledFrom, moveHighlight, placeMenu, type MenuPosition } from "../../lib/select-menu";

export interface SelectOption {
  value: string;
  label: string;
  disabled?: boolean;
}

export interface CustomSelectProps {
  options: readonly SelectOption[];
  value: string;
  onChange: (value: string) => void;
  ariaLabel: string;
  placeholder?: string;
  className?: string;
  menuClassName?: string;
  disabled?: boolean;
  autoFocus?: boolean;
  /** A short word shown before the chosen option inside the trigger. */
  prefix?: string;
}

function measure(trigger: HTMLElement): MenuPosition {
  return placeMenu(trigger.getBoundingClientRect(), { width: window.innerWidth, height: window.innerHeight });
}

interface SelectElements {
  root: RefObject<HTMLDivElement | null>;
  trigger: RefObject<HTMLButtonElement | null>;
  menu: RefObject<HTMLDivElement | null>;
}

/**
 * While the list is open: a press, a focus or Escape outside closes it, and it
 * follows the trigger through resizes and scrolls (closing once the trigger
 * leaves the window).
 */
function useOpenListFollow(
  open: boolean,
  close: () => void,
  setPosition: (position: MenuPosition) => void,
  { root, trigger, menu }: SelectElements,
) {
  useEffect(() => {
    if (!open) return;
    const inside = (target: EventTarget | null) =>
      target instanceof Node && (root.current?.contains(target) || menu.current?.contains(target));
    const onPress = (event: PointerEvent) => {
      if (!inside(event.target)) close();
    };
    const onFocus = (event: FocusEvent) => {
      if (!inside(event.target)) close();
    };
    // Escape pressed while the focus is elsewhere (after a click on the list) still closes only the list.
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "Escape") return;
      event.preventDefault();
      close();
    };
    const replace = () => {
      if (trigger.current) setPosition(measure(trigger.current));
    };
    const onScroll = (event: Event) => {
      // The window and the document scroll as themselves, not as elements.
      const element = event.target instanceof Element ? event.target : null;
      if (element && menu.current?.contains(element)) return;
      const pageScroll = !element || element === document.documentElement || element === document.body;
      if (!pageScroll && !element.contains(root.current)) return;
      const rect = trigger.current?.getBoundingClientRect();
      const gone =
        !rect ||
        rect.bottom <= 0 ||
        rect.top >= window.innerHeight ||
        rect.right <= 0 ||
        rect.left >= window.innerWidth;
      if (gone) close();
      else replace();
    };
    document.addEventListener("pointerdown", onPress);
    document.addEventListener("focusin", onFocus);
    document.addEventListener("keydown", onKey);
    window.addEventListener("resize", replace);
    window.addEventListener("scroll", onScroll, true);
    return () => {
      document.removeEventListener("pointerdown", onPress);
      document.removeEventListener("focusin", onFocus);
      document.removeEventListener("keydown", onKey);
      window.removeEventListener("resize", replace);
      window.removeEventListener("scroll", onScroll, true);
    };
  }, [open, close, setPosition, root, trigger, menu]);
}

interface OptionListProps {
  menuRef: RefObject<HTMLDivElement | null>;
  id: string;
  className: string;
  ariaLabel: string;
  position: MenuPosition;
  options: readonly SelectOption[];
  value: string;
  highlighted: number;
  onHighlight: (index: number) => void;
  onChoose: (index: number) => void;
}

function OptionList(props: OptionListProps) {
  const { menuRef, id, className, ariaLabel, position, options, value, highlighted, onHighlight, onChoose } = props;
  return (
    <div ref={menuRef} id={id} className={className} role="listbox" aria-label={ariaLabel} style={position}>
      {options.map((option, index) => {
        const selected = option.value === value;
        const classes = [selected && "is-selected", index === highlighted && "is-highlighted"].filter(Boolean);
        return (
          <button
            type="button"
            role="option"
            key={`${index}:${option.value}`}
            id={`${id}-option-${index}`}
            tabIndex={-1}
            aria-selected={selected}
            disabled={option.disabled}
            className={classes.join(" ") || undefined}
            onPointerEnter={() => {
              if (!option.disabled) onHighlight(index);
            }}
            onClick={() => onChoose(index)}
          >
            <span>{option.label}</span>
            <Check size={13} aria-hidden="true" />
          </button>
        );
      })}
    </div>
  );
}

export function CustomSelect(props: CustomSelectProps) {
  const {
    options,
    value,
    onChange,
    ariaLabel,
    placeholder = "请选择",
    className = "",
    menuClassName = "",
    disabled = false,
    autoFocus = false,
    prefix,
  } = props;
  const id = `custom-select-${useId().replace(/[^A-Za-z0-9_-]/g, "")}`;
  const [open, setOpen] = useState(false);
  const [highlighted, setHighlighted] = useState(-1);
  const [position, setPosition] = useState<MenuPosition | null>(null);
  const root = useRef<HTMLDivElement>(null);
  const trigger = useRef<HTMLButtonElement>(null);
  const menu = useRef<HTMLDivElement>(null);

  const selectedIndex = options.findIndex((o) => o.value === value);
  const chosen = selectedIndex >= 0 ? options[selectedIndex] : undefined;

  const close = useCallback(() => {
    setOpen(false);
    setPosition(null);
  }, []);

  const openAt = (index: number) => {
    if (disabled || !trigger.current || enabledFrom(options, 0, 1) < 0) return;
    setHighlighted(
      index >= 0 && index < options.length && !options[index].disabled ? index : enabledFrom(options, 0, 1),
    );
    setPosition(measure(trigger.current));
    setOpen(true);
  };

  const choose = (index: number) => {
    const option = options[index];
    if (!option || option.disabled) return;
    onChange(option.value);
    close();
    trigger.current?.focus();
  };

  // A disabled control cannot keep its list open.
  if (open && disabled) close();

  useOpenListFollow(open, close, setPosition, { root, trigger, menu });

  // The highlighted option stays in sight inside the scrolling list.
  useEffect(() => {
    if (!open || highlighted < 0) return;
    const option = document.getElementById(`${id}-option-${highlighted}`);
    option?.scrollIntoView?.({ block: "nearest" });
  }, [open, highlighted, id]);

  const onKeyDown = (event: ReactKeyboardEvent<HTMLButtonElement>) => {
    switch (event.key) {
      case "ArrowDown":
      case "ArrowUp": {
        event.preventDefault();
        const step = event.key === "ArrowDown" ? 1 : -1;
        if (open) setHighlighted(moveHighlight(options, highlighted, step));
        else openAt(step === 1 ? selectedIndex : options.length - 1);
        break;
      }
      case "Home":
      case "End":
        if (!open) return;
        event.preventDefault();
        setHighlighted(
          event.key === "Home" ? enabledFrom(options, 0, 1) : enabledFrom(options, options.length - 1, -1),
        );
        break;
      case "Enter":
      case " ":
        // The button's own click would toggle the list again.
        event.preventDefault();
        if (open) choose(highlighted);
        else openAt(selectedIndex);
        break;
      case "Escape":
        if (!open) return;
        // Only the list closes: a dialog or form around it stays open.
        event.preventDefault();
        event.stopPropagation();
        close();
        break;
    }
  };

  const activeId = open && highlighted >= 0 ? `${id}-option-${highlighted}` : undefined;
  const list =
    open && position ? (
      <OptionList
        menuRef={menu}
        id={id}
        className={`custom-select-menu ${menuClassName}`.trim()}
        ariaLabel={ariaLabel}
        position={position}
        options={options}
        value={value}
        highlighted={highlighted}
        onHighlight={setHighlighted}
        onChoose={choose}
      />
    ) : null;

  return (
    <div className={`custom-select ${open ? "is-open" : ""} ${className}`.replace(/\s+/g, " ").trim()} ref={root}>
      <button
        ref={trigger}
        type="button"
        className="custom-select-trigger"
        role="combobox"
        aria-label={ariaLabel}
        aria-haspopup="listbox"
        aria-expanded={open}
        aria-controls={open ? id : undefined}
        aria-activedescendant={activeId}
        disabled={disabled}
        autoFocus={autoFocus}
        onClick={() => (open ? close() : openAt(selectedIndex))}
        onKeyDown={onKeyDown}
      >
        {prefix && <span className="custom-select-prefix">{prefix}</span>}
        <span className={`custom-select-value ${chosen ? "" : "is-placeholder"}`.trim()}>
          {chosen?.label ?? placeholder}
        </span>
        <ChevronDown className="custom-select-chevron" size={14} aria-hidden="true" />
      </button>
      {list && createPortal(list, document.body)}
    </div>
  );
}
