// The gateway's status as the native side publishes it, and its event.

import type { GatewayStatus } from "./commands";
import { listen, type UnlistenFn } from "./shell";

export const GATEWAY_STATUS_EVENT = "gateway-status-changed";

/** One authorised device as the status shows it. */
export interface GatewayDeviceView {
  id: string;
  name: string;
  customName: string | null;
  platform: string;
  authorizedAt: number;
  lastSeenAt: number;
  connected: boolean;
  foreground: boolean;
  pushIdentifier: string | null;
  pushAvailable: boolean;
}

/** The whole status of a gateway that has answered at least once. */
export interface GatewayStatusRecord extends GatewayStatus {
  running: boolean;
  sleepPreventionActive: boolean;
  connectedClients: number;
  port: number | null;
  address: string | null;
  pairingAddress: string | null;
  pairingTicket: string | null;
  pairingExpiresAt: number | null;
  certificateSha256: string | null;
  devices: GatewayDeviceView[];
}

/** Calls `handler` with every status the gateway publishes. */
export function onGatewayStatusChanged(handler: (status: GatewayStatus) => void): Promise<UnlistenFn> {
  return listen<GatewayStatus>(GATEWAY_STATUS_EVENT, handler);
}
