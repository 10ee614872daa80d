// The one modal dialog of the page: a backdrop, a panel named by its title,
// focus kept inside while it is open and handed back when it closes, Escape
// and a press on the backdrop for dismissal. Every dialog that blocks the page
// is drawn through it; each keeps its own class names for the stylesheet.

import {
  useEffect,
  useRef,
  type FormEvent,
  type MouseEvent as ReactMouseEvent,
  type ReactNode,
  type Ref,
  type RefObject,
  type CSSProperties,
  type SyntheticEvent,
} from "react";
import { createPortal } from "react-dom";

/** Which press on the backdrop dismisses: the pointer going down, a full click, or none (Escape only). */
export type BackdropPress = "pointerdown" | "mousedown" | "click" | "none";

export interface ModalProps {
  /** The backdrop's classes, e.g. "modal-backdrop share-backdrop". */
  backdropClassName: string;
  /** The panel's classes. */
  className: string;
  role?: "dialog" | "alertdialog";
  /** The id of the heading that names the dialog; else `label` names it. */
  labelledBy?: string;
  label?: string;
  /**
   * Called on Escape and on a press on the backdrop. Without it only the
   * dialog's own buttons close it: a question that must be answered.
   */
  onDismiss?: () => void;
  backdropPress?: BackdropPress;
  /** Also dismiss on a right click on the backdrop (its menu suppressed). */
  dismissOnContextMenu?: boolean;
  /** The control that takes the focus on opening; else the panel itself. */
  initialFocus?: RefObject<HTMLElement | null>;
  /** The panel's element: a form submits with Enter from its fields. */
  as?: "div" | "section" | "form";
  onSubmit?: (event: FormEvent<HTMLFormElement>) => void;
  id?: string;
  style?: CSSProperties;
  /** The panel's element, for a dialog that measures or moves it. */
  panelRef?: RefObject<HTMLDivElement | null>;
  /** Backdrop presentation role for dialogs that set it. */
  backdropRole?: "presentation";
  onBackdropContextMenu?: (event: ReactMouseEvent) => void;
  /** Drawn at the end of the panel, in its own element of this class. */
  footer?: ReactNode;
  footerClassName?: string;
  /** Drawn beside the panel inside the backdrop: a dialog stacked on this one. */
  beside?: ReactNode;
  /** Drawn into the document's body rather than where the component sits. */
  portal?: boolean;
  children?: ReactNode;
}

// Open modals in the order they opened; only the last one answers keys.
const openModals: HTMLElement[] = [];

const FOCUSABLE =
  'a[href], button:not([disabled]), input:not([disabled]):not([type="hidden"]), select:not([disabled]), ' +
  'textarea:not([disabled]), iframe, audio[controls], video[controls], [tabindex]:not([tabindex="-1"]), ' +
  '[contenteditable="true"]';

function focusables(panel: HTMLElement): HTMLElement[] {
  return [...panel.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((el) => !el.closest("[inert]"));
}

/** Moves Tab and Shift+Tab round the panel's controls, never out of it. */
function trapTab(panel: HTMLElement, event: KeyboardEvent) {
  const items = focusables(panel);
  if (items.length === 0) {
    event.preventDefault();
    panel.focus();
    return;
  }
  const first = items[0];
  const last = items[items.length - 1];
  const active = document.activeElement;
  const inside = active instanceof Node && panel.contains(active);
  if (event.shiftKey && (!inside || active === first || active === panel)) {
    event.preventDefault();
    last.focus();
  } else if (!event.shiftKey && (!inside || active === last)) {
    event.preventDefault();
    first.focus();
  }
}

export function Modal(props: ModalProps) {
  const own = useRef<HTMLElement | null>(null);
  const panel = (props.panelRef ?? own) as RefObject<HTMLElement | null>;
  // The latest dismissal, read by the key listener that lives as long as the dialog.
  const dismiss = useRef(props.onDismiss);
  useEffect(() => {
    dismiss.current = props.onDismiss;
  });

  const { initialFocus } = props;
  useEffect(() => {
    const element = panel.current;
    if (!element) return;
    const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    // A dialog stacked beside this one may have opened in the same moment, its effect first: it stays on top.
    const stacked = openModals.findIndex((other) => element.parentElement?.contains(other));
    openModals.splice(stacked < 0 ? openModals.length : stacked, 0, element);
    const target = initialFocus?.current;
    if (target) target.focus();
    else if (!element.contains(document.activeElement)) element.focus();

    const onKey = (event: KeyboardEvent) => {
      if (openModals[openModals.length - 1] !== element) return;
      if (event.key === "Escape" && !event.defaultPrevented) {
        dismiss.current?.();
      } else if (event.key === "Tab") {
        trapTab(element, event);
      }
    };
    window.addEventListener("keydown", onKey);
    return () => {
      window.removeEventListener("keydown", onKey);
      openModals.splice(openModals.indexOf(element), 1);
      // Focus goes back where it was, unless something else has taken it meanwhile.
      const now = document.activeElement;
      const lost = now === null || now === document.body || element.contains(now);
      if (lost && before?.isConnected) before.focus();
    };
    // The dialog's opening is one moment: later changes of the focus target do not move the focus.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const press = props.backdropPress ?? "pointerdown";
  const onBackdrop = (event: SyntheticEvent) => {
    if (event.target === event.currentTarget) props.onDismiss?.();
  };
  const backdropHandlers = {
    onPointerDown: press === "pointerdown" ? onBackdrop : undefined,
    onMouseDown: press === "mousedown" ? onBackdrop : undefined,
    onClick: press === "click" ? onBackdrop : undefined,
    onContextMenu: (event: ReactMouseEvent) => {
      props.onBackdropContextMenu?.(event);
      if (!props.dismissOnContextMenu || event.target !== event.currentTarget) return;
      event.preventDefault();
      props.onDismiss?.();
    },
  };

  const Panel = props.as ?? "div";
  const body = (
    <div className={props.backdropClassName} role={props.backdropRole} {...backdropHandlers}>
      <Panel
        ref={panel as Ref<never>}
        className={props.className}
        id={props.id}
        style={props.style}
        role={props.role ?? "dialog"}
        aria-modal="true"
        aria-labelledby={props.labelledBy}
        aria-label={props.labelledBy ? undefined : props.label}
        tabIndex={-1}
        onSubmit={props.onSubmit as never}
      >
        {props.children}
        {props.footer !== undefined && <div className={props.footerClassName ?? "dialog-footer"}>{props.footer}</div>}
      </Panel>
      {props.beside}
    </div>
  );
  return props.portal ? createPortal(body, document.body) : body;
}
