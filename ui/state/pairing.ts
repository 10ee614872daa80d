// Phones asking to pair with this desktop: the gateway announces a request
// and its end; the page keeps them in arrival order and answers them.

import { isObject, isText } from "../lib/json";
import { respondGatewayPairing as respondCommand } from "../native/commands";
import { listen, type UnlistenFn } from "../native/shell";
import type { Page } from "./page";
import type { PairingRequest } from "./stores/gateway";

export const PAIRING_REQUESTED_EVENT = "gateway-pairing-requested";
export const PAIRING_FINISHED_EVENT = "gateway-pairing-finished";

export type { PairingRequest } from "./stores/gateway";

export function readPairingRequest(payload: unknown): PairingRequest | null {
  if (!isObject(payload) || !isText(payload.requestId) || payload.requestId === "") return null;
  const text = (key: string) => (isText(payload[key]) ? (payload[key] as string) : "");
  return {
    requestId: payload.requestId,
    deviceId: text("deviceId"),
    deviceName: text("deviceName"),
    platform: text("platform"),
  };
}

/** A request replaces one with the same id and goes to the end. */
export function pairingRequested(page: Page, payload: unknown): void {
  const request = readPairingRequest(payload);
  if (!request) return;
  const rest = page.gateway.state.gatewayPairingRequests.filter((r) => r.requestId !== request.requestId);
  page.gateway.set({ gatewayPairingRequests: [...rest, request] });
}

export function pairingFinished(page: Page, requestId: unknown): void {
  const id = isObject(requestId) && isText(requestId.requestId) ? requestId.requestId : requestId;
  const list = page.gateway.state.gatewayPairingRequests;
  if (!list.some((r) => r.requestId === id)) return;
  page.gateway.set({ gatewayPairingRequests: list.filter((r) => r.requestId !== id) });
}

/** Answers a request; whatever the outcome, the request leaves the list. A failure is shown. */
export async function respondGatewayPairing(page: Page, requestId: string, approved: boolean): Promise<void> {
  try {
    await respondCommand(requestId, approved);
  } catch (failure) {
    page.showError(failure);
  } finally {
    pairingFinished(page, requestId);
  }
}

/** Follows both events until the returned function is called. */
export async function followPairingRequests(page: Page): Promise<UnlistenFn> {
  const stops = await Promise.all([
    listen(PAIRING_REQUESTED_EVENT, (payload) => pairingRequested(page, payload)),
    listen(PAIRING_FINISHED_EVENT, (payload) => pairingFinished(page, payload)),
  ]);
  return () => stops.forEach((stop) => stop());
}
