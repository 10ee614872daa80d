import { afterEach, expect, it } from "vitest";

import { setShell } from "../native/shell";
import {
  PAIRING_FINISHED_EVENT,
  PAIRING_REQUESTED_EVENT,
  followPairingRequests,
  respondGatewayPairing,
} from "./pairing";
import { fakePage } from "./testing/fake-page";

afterEach(() => setShell(undefined));

it("keeps requests in arrival order, replaces a repeated id and drops finished ones", async () => {
  const { page, bridge } = fakePage();
  const stop = await followPairingRequests(page);
  const ids = () => page.state.gatewayPairingRequests.map((r) => `${r.requestId}:${r.deviceName}`);
  bridge.emit(PAIRING_REQUESTED_EVENT, { requestId: "a", deviceId: "1", deviceName: "A", platform: "ios" });
  bridge.emit(PAIRING_REQUESTED_EVENT, { requestId: "b", deviceId: "2", deviceName: "B", platform: "ios" });
  bridge.emit(PAIRING_REQUESTED_EVENT, { requestId: "a", deviceId: "1", deviceName: "A2", platform: "ios" });
  bridge.emit(PAIRING_REQUESTED_EVENT, { deviceId: "no id" });
  expect(ids()).toEqual(["b:B", "a:A2"]);
  bridge.emit(PAIRING_FINISHED_EVENT, "b");
  expect(ids()).toEqual(["a:A2"]);
  stop();
  bridge.emit(PAIRING_FINISHED_EVENT, "a");
  expect(ids()).toEqual(["a:A2"]);
});

it("a failed answer is shown and the request still leaves the list", async () => {
  const { page, bridge } = fakePage();
  bridge.handle("respond_gateway_pairing", () => {
    throw new Error("配对请求已过期");
  });
  const stop = await followPairingRequests(page);
  bridge.emit(PAIRING_REQUESTED_EVENT, { requestId: "a", deviceId: "1", deviceName: "A", platform: "ios" });
  await respondGatewayPairing(page, "a", true);
  expect(page.state.gatewayPairingRequests).toEqual([]);
  expect(page.state.error).toBe("配对请求已过期");
  stop();
});
