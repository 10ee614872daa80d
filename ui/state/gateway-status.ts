// The gateway's status as the page shows it, the setting that says whether
// it runs at the next start, and the failures of gateway operations.

import type { GatewayStatus } from "../native/commands";
import type { Page } from "./page";
import { setSettings } from "./settings";

/** Shows the status and remembers whether the gateway should run at the next start. */
export function setGateway(page: Page, status: GatewayStatus, enabled = true): void {
  page.gateway.showStatus(status);
  if (page.settings.state.settings.gatewayEnabled !== enabled) {
    setSettings(page, { ...page.settings.state.settings, gatewayEnabled: enabled });
  }
}

/** A gateway operation the person started: the old failure texts go. */
export function beginGatewayOperation(page: Page): void {
  page.clearError();
  page.gateway.clearError();
}

/** A gateway failure shows in the banner and, until the gateway turns, in the gateway's section. */
export function gatewayFailed(page: Page, failure: unknown): void {
  page.showError(failure);
  page.gateway.fail(failure);
}
