// Keyboard shortcut texts: one canonical form ("Ctrl+Alt+Shift+Meta+Key"),
// read from what the user types or presses, shown per platform.

export const DEFAULT_SHORTCUTS = { focusComposer: "Tab", sendNow: "Alt+Enter" } as const;

const MODIFIERS = ["Ctrl", "Alt", "Shift", "Meta"] as const;
type Modifier = (typeof MODIFIERS)[number];

/** Keys that arrive as a key event's key while a modifier alone is pressed. */
const MODIFIER_KEYS = new Set(["Control", "Alt", "Shift", "Meta", "AltGraph", "OS"]);

const ALIASES: Record<string, string> = {
  " ": "Space",
  spacebar: "Space",
  esc: "Escape",
  arrowup: "ArrowUp",
  arrowdown: "ArrowDown",
  arrowleft: "ArrowLeft",
  arrowright: "ArrowRight",
};

export function canonicalKeyName(key: unknown): string | undefined {
  if (typeof key !== "string") return undefined;
  if (key === " " || key === "Spacebar") return "Space";
  const text = key.trim();
  if (text === "") return undefined;
  // Case-sensitive on purpose: lower-case "alt", "meta" and "shift" still
  // become modifiers through the word rule below, "cmd" does not.
  if (text === "Control" || text.toLowerCase() === "ctrl") return "Ctrl";
  if (["Meta", "Command", "Cmd", "Win", "Super"].includes(text)) return "Meta";
  if (text === "Option" || text === "Alt") return "Alt";
  if (text === "Shift") return "Shift";
  const alias = ALIASES[text] ?? ALIASES[text.toLowerCase()];
  if (alias) return alias;
  if (/^[Ff]\d{1,2}$/.test(text)) return text.toUpperCase();
  if ([...text].length === 1) return /^[a-z0-9]$/i.test(text) ? text.toUpperCase() : text;
  if (/^[A-Za-z]+$/.test(text)) return text[0].toUpperCase() + text.slice(1);
  return text;
}

export function normalizeShortcut(text: unknown): string | undefined {
  if (typeof text !== "string") return undefined;
  const parts = text
    .split("+")
    .map((part) => part.trim())
    .filter((part) => part !== "");
  if (parts.length === 0) return undefined;
  const modifiers = new Set<Modifier>();
  let main: string | undefined;
  for (const part of parts) {
    const name = canonicalKeyName(part);
    if (!name) return undefined;
    if ((MODIFIERS as readonly string[]).includes(name)) {
      modifiers.add(name as Modifier);
    } else if (main !== undefined) {
      return undefined;
    } else {
      main = name;
    }
  }
  if (main === undefined) return undefined;
  return [...MODIFIERS.filter((m) => modifiers.has(m)), main].join("+");
}

export interface ShortcutEvent {
  key: string;
  ctrlKey?: boolean;
  altKey?: boolean;
  shiftKey?: boolean;
  metaKey?: boolean;
  isComposing?: boolean;
}

export function shortcutFromEvent(event: ShortcutEvent): string | undefined {
  if (MODIFIER_KEYS.has(event.key)) return undefined;
  const name = canonicalKeyName(event.key);
  if (!name) return undefined;
  const parts: string[] = [];
  if (event.ctrlKey) parts.push("Ctrl");
  if (event.altKey) parts.push("Alt");
  if (event.shiftKey) parts.push("Shift");
  if (event.metaKey) parts.push("Meta");
  return [...parts, name].join("+");
}

export function matchesShortcut(event: ShortcutEvent, shortcut: string): boolean {
  if (event.isComposing) return false;
  const pressed = shortcutFromEvent(event);
  const wanted = normalizeShortcut(shortcut);
  return pressed !== undefined && wanted !== undefined && pressed === wanted;
}

const APPLE_PARTS: Record<string, string> = { Meta: "⌘", Alt: "⌥", Ctrl: "⌃", Shift: "⇧" };
const OTHER_PARTS: Record<string, string> = { Meta: "Win", Alt: "Alt", Ctrl: "Ctrl", Shift: "Shift" };
const KEY_LABELS: Record<string, string> = {
  Escape: "Esc",
  ArrowUp: "↑",
  ArrowDown: "↓",
  ArrowLeft: "←",
  ArrowRight: "→",
};

/** The text shown to the user; empty for an invalid shortcut. */
export function formatShortcut(shortcut: string, os: string): string {
  const normalized = normalizeShortcut(shortcut);
  if (!normalized) return "";
  const apple = os === "macos" || os === "ios";
  const names = apple ? APPLE_PARTS : OTHER_PARTS;
  const parts = normalized.split("+").map((part) => names[part] ?? KEY_LABELS[part] ?? part);
  return parts.join(apple ? "" : " + ");
}

const NON_TEXT_INPUTS = new Set(["button", "checkbox", "radio", "submit", "reset", "file", "range", "color", "image"]);

/** True when typing in `target` must not trigger the page's shortcuts. */
export function isEditableTarget(target: unknown): boolean {
  if (typeof Element === "undefined" || !(target instanceof Element)) return false;
  const element = target instanceof HTMLElement ? target : target.parentElement;
  if (!element) return false;
  if (element.isContentEditable || element.closest('[contenteditable="true"]')) return true;
  const field = element.closest("input, textarea, select");
  if (!field) return false;
  if (field instanceof HTMLInputElement) {
    if (NON_TEXT_INPUTS.has(field.type.toLowerCase())) return false;
    return !field.disabled && !field.readOnly;
  }
  if (field instanceof HTMLTextAreaElement) return !field.disabled && !field.readOnly;
  if (field instanceof HTMLSelectElement) return !field.disabled;
  return false;
}
