import { describe, expect, it } from "vitest";

import { clampView, dataUrlBlob, pinchStart, pinchView, zoomAt } from "./previews";

describe("the picture viewer's view", () => {
  it("cannot pan a picture that fits, and stops panning at the picture's edge", () => {
    const picture = { w: 400, h: 300 };
    const viewport = { w: 800, h: 600 };
    expect(clampView({ scale: 1, x: 50, y: -50 }, picture, viewport)).toEqual({ scale: 1, x: 0, y: 0 });
    expect(clampView({ scale: 4, x: 900, y: -900 }, picture, viewport)).toEqual({ scale: 4, x: 400, y: -300 });
    expect(clampView({ scale: 9, x: 0, y: 0 }, picture, viewport).scale).toBe(4);
  });

  it("zooming keeps the picture point under the pointer in place", () => {
    const before = { scale: 1, x: 0, y: 0 };
    const after = zoomAt(before, 2, 300, 0);
    // The point 300 px right of the centre showed picture point 300; it still does.
    expect((300 - after.x) / after.scale).toBe((300 - before.x) / before.scale);
  });

  it("a pinch follows the fingers' distance and keeps the pinched point under their midpoint", () => {
    const start = pinchStart({ scale: 1, x: 0, y: 0 }, 100, 50, -20);
    const wider = pinchView(start, 250, 70, -10);
    expect(wider.scale).toBe(2.5);
    expect((70 - wider.x) / wider.scale).toBeCloseTo(50);
    expect((-10 - wider.y) / wider.scale).toBeCloseTo(-20);
    expect(pinchView(start, 10, 50, -20).scale).toBe(1);
  });

  it("a data address without a comma is refused", () => {
    expect(() => dataUrlBlob("data:text/plain;base64", "text/plain")).toThrow("文件内容格式无效");
    expect(dataUrlBlob("data:text/plain;base64,aGk=", "text/plain").size).toBe(2);
  });
});
