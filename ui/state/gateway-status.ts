// The gateway's status as the page shows it, and the setting that says
// whether it runs at the next start.

import type { GatewayStatus } from "../native/commands";
import type { Page } from "./page";
import { setSettings } from "./settings";

/** Shows the status and remembers whether the gateway should run at the next start. */
export function setGateway(page: Page, status: GatewayStatus, enabled = true): void {
  page.gateway.set({ gateway: status });
  if (page.settings.state.settings.gatewayEnabled !== enabled) {
    setSettings(page, { ...page.settings.state.settings, gatewayEnabled: enabled });
  }
}
