import { act, cleanup, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";

import { ImagePreviewDialog } from "./previews";

afterEach(cleanup);

describe("the picture viewer", () => {
  it("zooms with the wheel and keeps the wheel's own scrolling from happening", () => {
    render(<ImagePreviewDialog request={{ url: "data:image/png;base64,", alt: "图" }} onClose={() => undefined} />);
    const viewport = document.querySelector(".image-preview-viewport")!;
    const wheel = new WheelEvent("wheel", { deltaY: -300, bubbles: true, cancelable: true });
    act(() => void viewport.dispatchEvent(wheel));
    expect(wheel.defaultPrevented).toBe(true);
    expect(screen.getByText("182%")).toBeTruthy();
  });
});
