// Opening addresses with the system's handler. The native side applies the
// allowed URL patterns and refuses anything else with its own text.

import { invoke } from "./shell";

export function openUrl(url: string, withApp?: string): Promise<void> {
  return invoke<void>("opener:open_url", { url, with: withApp ?? null });
}
