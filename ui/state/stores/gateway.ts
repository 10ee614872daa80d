// The local-network gateway as the desktop reports it, the failure of the
// last gateway operation, and the phones waiting for the person's answer to
// pair.

import { errorText, type JsonObject } from "../../lib/json";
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
  /**
   * The text of the gateway's last refusal, shown in its own section. It is
   * the gateway's alone: the agents' connection writes the page's banner and
   * never this, so a reconnect cannot wipe a refusal the person is reading.
   */
  gatewayError: string;
  gatewayPairingRequest: JsonObject | null;
  /** Phones waiting for the user's answer, oldest first. */
  gatewayPairingRequests: PairingRequest[];
}

export class GatewayStore extends Store<GatewayFields> {
  constructor() {
    super({ gateway: { running: false }, gatewayError: "", gatewayPairingRequest: null, gatewayPairingRequests: [] });
  }

  /** Shows a status; the refusal shown stays until the gateway starts or stops. */
  showStatus(gateway: GatewayStatus): void {
    const turned = (gateway.running === true) !== (this.state.gateway.running === true);
    this.set(turned ? { gateway, gatewayError: "" } : { gateway });
  }

  fail(failure: unknown): void {
    this.set({ gatewayError: errorText(failure) });
  }

  clearError(): void {
    this.set({ gatewayError: "" });
  }
}
