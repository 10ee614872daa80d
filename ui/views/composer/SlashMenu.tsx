// The slash menu over the composer: the commands, skills and agent commands
// that match what follows the slash, one highlighted for Enter.

import {
  Bot,
  ClipboardCopy,
  GitFork,
  ListChecks,
  Minimize2,
  Plus,
  Search,
  Slash,
  Sparkles,
  Square,
  Wand2,
} from "lucide-react";
import type { Ref } from "react";

import type { AgentKind } from "../../lib/kinds";
import { menuLabel, type SlashCommand } from "../../lib/slash-commands";

const ICONS: Record<string, typeof Slash> = {
  plan: ListChecks,
  model: Bot,
  review: Search,
  fork: GitFork,
  compact: Minimize2,
  copy: ClipboardCopy,
  new: Plus,
  stop: Square,
  skill: Sparkles,
  provider: Wand2,
};

export function SlashMenu({
  menuRef,
  kind,
  shown,
  highlighted,
  onHighlight,
  onRun,
}: {
  menuRef: Ref<HTMLDivElement>;
  kind: AgentKind;
  shown: readonly SlashCommand[];
  highlighted: number;
  onHighlight: (index: number) => void;
  onRun: (entry: SlashCommand) => void;
}) {
  return (
    <div className="shortcut-menu" ref={menuRef}>
      <div className="shortcut-menu-heading">
        <Slash size={13} aria-hidden="true" />
        <span>{menuLabel(kind)}</span>
        <small>{shown.length}</small>
      </div>
      <div className="shortcut-menu-list" id="quellmar-shortcut-menu" role="listbox" aria-label={menuLabel(kind)}>
        {shown.map((entry, index) => {
          const Icon = ICONS[entry.kind] ?? Slash;
          return (
            <button
              type="button"
              key={entry.id}
              id={`quellmar-shortcut-${index}`}
              role="option"
              aria-selected={index === highlighted}
              className={index === highlighted ? "is-active" : undefined}
              disabled={entry.disabled}
              onMouseEnter={() => onHighlight(index)}
              onClick={() => onRun(entry)}
            >
              <span className="shortcut-menu-icon">
                <Icon size={14} aria-hidden="true" />
              </span>
              <span className="shortcut-menu-copy">
                <strong>{entry.command}</strong>
                <small>{entry.description}</small>
              </span>
              {entry.tag && <i>{entry.tag}</i>}
            </button>
          );
        })}
      </div>
    </div>
  );
}
