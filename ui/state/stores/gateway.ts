// The local-network gateway as the desktop reports it, and the phones
// waiting for the person's answer to pair.

import type { JsonObject } from "../../lib/json";
import type { GatewayStatus } from "../../native/commands";
import { Store } from "./store";

export interface PairingRequest {
  requestId: string;
  deviceId: string;
  deviceName: string;
  platform: string;
}

export interface GatewayFields {
  gateway: GatewayStatus;
  gatewayPairingRequest: JsonObject | null;
  /** Phones waiting for the user's answer, oldest first. */
  gatewayPairingRequests: PairingRequest[];
}

export class GatewayStore extends Store<GatewayFields> {
  constructor() {
    super({ gateway: { running: false }, gatewayPairingRequest: null, gatewayPairingRequests: [] });
  }
}
