// The environment the agent processes start with, built from the suppliers'
// configurations.

import { providerEnvironment, type EnvironmentMap } from "../lib/provider-rules";
import type { AppSettings } from "../lib/settings";
import { loadProviderConfigs } from "./settings-store";

const hasKey = (env: EnvironmentMap) => (env.XAI_API_KEY ?? "").trim() !== "";

/** The agents' environment for a connection; a conflict fails the attempt with its text. */
export async function connectEnvironment(settings: AppSettings): Promise<EnvironmentMap> {
  const env = providerEnvironment(settings.providerConfigs);
  const grokInvolved =
    settings.connectedProviders.includes("grok") ||
    settings.provider === "grok" ||
    settings.providerConfigs.grok.length > 0;
  if (hasKey(env) || !grokInvolved) return env;
  // The key may be in the stored configuration only (the page keeps no secret it did not need).
  try {
    return providerEnvironment(await loadProviderConfigs(false));
  } catch {
    return env;
  }
}
