import { describe, expect, it } from "vitest";

import { scanFailureText } from "./PairingScreen";

describe("scan failures", () => {
  it.each([
    ["User CANCELLED the scan", ""],
    ["Camera permission was denied", "无法使用相机，请允许 Quellmar 访问相机"],
    ["No camera available", "当前设备没有可用相机"],
    ["not supported on the simulator", "当前设备没有可用相机"],
    ["scanner busy", "scanner busy"],
    ["", "无法启动二维码扫描"],
  ])("%j shows %j", (message, shown) => expect(scanFailureText(message)).toBe(shown));
});
