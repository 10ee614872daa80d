// The in-app browser's list of visited addresses, newest first: a tap opens
// one, a cross removes it. Presses keep the focus in the address field.

import { Globe, History, X } from "lucide-react";

import { historyHost, type HistoryEntry } from "../../lib/in-app-browser";

const keepFocus = (event: { preventDefault: () => void }) => event.preventDefault();

export function BrowserHistory({
  history,
  onClear,
  onOpen,
  onRemove,
}: {
  history: readonly HistoryEntry[];
  onClear: () => void;
  onOpen: (url: string) => void;
  onRemove: (url: string) => void;
}) {
  return (
    <section className="in-app-browser-history" aria-label="浏览历史">
      <header>
        <strong>浏览历史</strong>
        <button type="button" disabled={history.length === 0} onPointerDown={keepFocus} onClick={onClear}>
          清空
        </button>
      </header>
      {history.length === 0 ? (
        <div className="in-app-browser-history-empty">
          <History size={22} aria-hidden="true" />
          暂无浏览记录
        </div>
      ) : (
        <ul>
          {history.map((entry) => (
            <li key={entry.url}>
              <button
                type="button"
                className="in-app-browser-history-link"
                title={entry.url}
                onPointerDown={keepFocus}
                onClick={() => onOpen(entry.url)}
              >
                <Globe size={16} aria-hidden="true" />
                <span>
                  <strong>{historyHost(entry.url)}</strong>
                  <small>{entry.url}</small>
                </span>
              </button>
              <button
                type="button"
                className="in-app-browser-history-remove"
                title={`删除 ${entry.url}`}
                aria-label={`删除 ${entry.url}`}
                onPointerDown={keepFocus}
                onClick={() => onRemove(entry.url)}
              >
                <X size={14} aria-hidden="true" />
              </button>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
