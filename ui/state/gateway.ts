// The page's side of the local-network gateway: it mirrors the gateway's
// status into the page state, starts, stops and refreshes it, and follows
// the status the gateway publishes on its own.

import {
  createPairingCode,
  refreshGateway as refreshGatewayCommand,
  refreshPairingTicket,
  removeGatewayDevice,
  renameGatewayDevice,
  startGateway,
  stopGateway,
  type GatewayStatus,
} from "../native/commands";
import { onGatewayStatusChanged } from "../native/gateway";
import type { UnlistenFn } from "../native/shell";
import type { Page } from "./page";
import { beginGatewayOperation, gatewayFailed, setGateway } from "./gateway-status";
import { setSettings } from "./settings";
import { refreshShares } from "./shares";

export { gatewayFailed, setGateway };

/** A one-time code (and its QR picture) a phone pairs with. */
export { createPairingCode };

// Shares are served by the gateway: they are read again whenever it changes.

/**
 * A status the gateway published: shown, and its `running` becomes the
 * setting, so a gateway that stopped on its own is not started again at the
 * next launch.
 */
export function gatewayStatusChanged(page: Page, status: GatewayStatus): void {
  setGateway(page, status, status.running === true);
  void refreshShares(page, undefined);
}

/** Stops a running gateway, else starts it with the page's settings. */
export async function toggleGateway(page: Page): Promise<void> {
  beginGatewayOperation(page);
  try {
    if (page.gateway.state.gateway.running) {
      await stopGateway();
      page.gateway.showStatus({ running: false });
      page.shares.set({ threadShares: [] });
      if (page.settings.state.settings.gatewayEnabled)
        setSettings(page, { ...page.settings.state.settings, gatewayEnabled: false });
      return;
    }
    const { provider, preventSystemSleep } = page.settings.state.settings;
    const status = await startGateway(provider, preventSystemSleep);
    setGateway(page, status, true);
    await refreshShares(page, undefined);
  } catch (failure) {
    gatewayFailed(page, failure);
  }
}

/** New token, ticket and port: every device must pair again. */
export async function refreshGateway(page: Page): Promise<void> {
  beginGatewayOperation(page);
  try {
    const status = await refreshGatewayCommand();
    setGateway(page, status, true);
    await refreshShares(page, undefined);
  } catch (failure) {
    gatewayFailed(page, failure);
  }
}

/** A new pairing ticket (the token stays): the status it answers makes a new pairing code. */
export async function renewPairingTicket(page: Page): Promise<void> {
  try {
    setGateway(page, await refreshPairingTicket(), true);
  } catch (failure) {
    gatewayFailed(page, failure);
  }
}

/** Gives a device a name of the user's; an empty name clears it. True when it was stored. */
export async function renameDevice(page: Page, deviceId: string, name: string): Promise<boolean> {
  beginGatewayOperation(page);
  try {
    setGateway(page, await renameGatewayDevice(deviceId, name), true);
    return true;
  } catch (failure) {
    gatewayFailed(page, failure);
    return false;
  }
}

/** Withdraws a device's authorisation; its sessions end. True when it was removed. */
export async function removeDevice(page: Page, deviceId: string): Promise<boolean> {
  beginGatewayOperation(page);
  try {
    setGateway(page, await removeGatewayDevice(deviceId), true);
    return true;
  } catch (failure) {
    gatewayFailed(page, failure);
    return false;
  }
}

/** Follows "gateway-status-changed" until the returned function is called. */
export function followGatewayStatus(page: Page): Promise<UnlistenFn> {
  return onGatewayStatusChanged((status) => gatewayStatusChanged(page, status));
}
