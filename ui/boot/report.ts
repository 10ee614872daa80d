// Front-end error reporting: one console line, and when the shell is there a
// `log_frontend_error` call carrying only a cleaned context and error name.
// The message and stack never leave the page (they may hold user data).

import { hasNativeBridge, invoke } from "../native/shell";

const CONTEXT_LIMIT = 1024;
const NAME_LIMIT = 64;

export function toError(value: unknown): Error {
  return value instanceof Error ? value : new Error(String(value));
}

/** Keeps ASCII letters, digits, underscore, whitespace and `:()<>/.-`; cut to 1,024 code units. */
export function cleanContext(context: string): string {
  return context.replace(/[^A-Za-z0-9_\s:()<>/.-]/g, "").slice(0, CONTEXT_LIMIT);
}

/** Keeps ASCII letters and digits, at most 64; "Error" when nothing is left. */
export function cleanErrorName(name: string | undefined): string {
  const cleaned = (name || "Error").replace(/[^A-Za-z0-9]/g, "").slice(0, NAME_LIMIT);
  return cleaned || "Error";
}

/** Reports an error; never throws. */
export function reportError(value: unknown, context: string): void {
  try {
    const error = toError(value);
    const cleanedContext = cleanContext(context);
    const errorName = cleanErrorName(error.name);
    console.error(`${cleanedContext}: ${errorName}`);
    if (hasNativeBridge()) {
      invoke("log_frontend_error", { context: cleanedContext, errorName }).catch(() => undefined);
    }
  } catch {
    // Reporting must never become a new failure.
  }
}
