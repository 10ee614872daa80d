// The share links of the conversations, as the page mirrors them.

import { listThreadShares } from "../native/commands";
import type { PageState } from "./page-state";
import type { ProviderClient } from "./provider-client";

/** Reads the shares again; a failure (or the browser demo) leaves none. */
export async function refreshShares(
  page: PageState,
  client: ProviderClient | undefined = page.currentClient,
): Promise<void> {
  if (!page.inShell) {
    page.set({ threadShares: [] });
    return;
  }
  try {
    const shares = await listThreadShares();
    if (client === undefined || page.isCurrent(client)) page.set({ threadShares: Array.isArray(shares) ? shares : [] });
  } catch {
    if (client === undefined || page.isCurrent(client)) page.set({ threadShares: [] });
  }
}
