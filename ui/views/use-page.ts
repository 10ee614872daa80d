// How a view reads the page state: React's external-store hook over the
// state's snapshot. The selector must return a field (or another value that
// keeps its identity while unchanged), so a view re-renders only when it does.

import { useSyncExternalStore } from "react";

import type { PageFields, PageState } from "../state/page-state";

export function usePage<T>(page: PageState, select: (fields: PageFields) => T): T {
  return useSyncExternalStore(page.subscribe, () => select(page.getSnapshot()));
}
