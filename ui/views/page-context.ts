// The page state and the toasts, handed to every view through one context.

import { createContext, useContext } from "react";

import type { PageState } from "../state/page-state";
import { toasts, type Toasts } from "../state/toasts";

export interface PageContextValue {
  page: PageState;
  toasts: Toasts;
}

export const PageContext = createContext<PageContextValue | null>(null);

export function usePageContext(): PageContextValue {
  const value = useContext(PageContext);
  if (!value) throw new Error("the page state is not mounted");
  return value;
}

export { toasts };
