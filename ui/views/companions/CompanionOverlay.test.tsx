import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import type { CompanionMood } from "../../lib/companions";
import type { CompanionView } from "../../native/commands";
import { FakeShell } from "../../native/fake";
import { setShell } from "../../native/shell";
import { STORAGE_KEYS } from "../../state/settings-store";
import { defaultSettings } from "../../lib/settings";
import { CompanionFeatureProvider } from "./companion-feature";
import { CompanionOverlay, FloatingCompanions } from "./CompanionOverlay";

beforeEach(() => {
  vi.useFakeTimers();
  window.localStorage.clear();
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  setShell(undefined);
});

function companion(id: string): CompanionView {
  return {
    id,
    name: id,
    kind: "pet",
    requirements: "",
    imageDataUrl: `${id}-idle`,
    assets: { idle: `${id}-idle`, working: `${id}-working`, success: `${id}-success`, error: `${id}-error` },
    referenceDataUrl: null,
    createdAt: 1,
    enabled: true,
    model: "m",
  };
}

const group = () => document.querySelector(".floating-companion-group") as HTMLElement;
const member = (i: number) => document.querySelectorAll(".floating-companion")[i] as HTMLElement;
const picture = (i: number) => member(i).querySelector("img")?.getAttribute("src");
const bubble = (i: number) => member(i).querySelector(".floating-companion-bubble")?.textContent ?? null;
const advance = (ms: number) => act(() => vi.advanceTimersByTime(ms));

function show(companions: CompanionView[], mood: CompanionMood = "idle") {
  const result = render(<CompanionOverlay companions={companions} mood={mood} />);
  return (next: CompanionMood) => result.rerender(<CompanionOverlay companions={companions} mood={next} />);
}

describe("floating companions", () => {
  it("one companion reacts to a click and never greets", () => {
    show([companion("a")]);
    expect(group().style.width).toBe("126px");
    expect(group().style.height).toBe("146px");
    expect(group().getAttribute("aria-label")).toBe("1 个桌面陪伴角色");
    fireEvent.click(screen.getByRole("button", { name: "和 a 互动" }));
    advance(20); // the next animation frame
    expect(member(0).className).toBe("floating-companion is-idle is-reacting");
    expect(picture(0)).toBe("a-success");
    expect(bubble(0)).toBe("我在这里陪你");
    advance(900);
    expect(member(0).className).toBe("floating-companion is-idle");
    expect(picture(0)).toBe("a-idle");
    advance(1700);
    expect(bubble(0)).toBeNull();
  });

  it("five companions stand in two rows", () => {
    show(["a", "b", "c", "d", "e"].map(companion));
    expect(group().style.width).toBe("438px");
    expect(group().style.height).toBe("258px");
    expect(member(4).style.getPropertyValue("--companion-right")).toBe("0px");
    expect(member(4).style.getPropertyValue("--companion-bottom")).toBe("112px");
    expect(member(3).style.getPropertyValue("--companion-right")).toBe("312px");
  });

  it("a finished turn is celebrated and a failed one shown for 4.5 seconds", () => {
    const setMood = show([companion("a")], "working");
    expect(picture(0)).toBe("a-working");
    setMood("idle");
    expect(member(0).className).toBe("floating-companion is-success");
    expect(picture(0)).toBe("a-success");
    expect(bubble(0)).toBe("任务完成啦");
    advance(2200);
    expect(member(0).className).toBe("floating-companion is-idle");
    advance(400);
    expect(bubble(0)).toBeNull();

    setMood("error");
    expect(picture(0)).toBe("a-error");
    expect(bubble(0)).toBe("好像遇到一点问题");
    advance(4499);
    expect(bubble(0)).toBe("好像遇到一点问题");
    advance(1);
    expect(bubble(0)).toBeNull();

    setMood("attention");
    expect(picture(0)).toBe("a-idle"); // no attention picture: the idle one
    expect(bubble(0)).toBe("有事情需要你看看");
  });

  it("a click with two companions starts a greeting between them", () => {
    show([companion("a"), companion("b")]);
    fireEvent.click(screen.getByRole("button", { name: "和 a 互动" }));
    expect(member(0).className).toBe("floating-companion is-success is-group-interacting is-toward-left");
    expect(member(1).className).toBe("floating-companion is-success is-group-interacting is-toward-right");
    expect(bubble(0)).toBe("和 b 打个招呼");
    expect(bubble(1)).toBeNull();
    expect(picture(1)).toBe("b-success");
    advance(2800);
    expect(member(0).className).toBe("floating-companion is-idle");
  });

  it("a drag of 4 px is a click; one of 5 px moves the group and is remembered", () => {
    show([companion("a")]);
    const press = (x: number, y: number) =>
      fireEvent.pointerDown(group(), { isPrimary: true, button: 0, pointerId: 1, clientX: x, clientY: y });
    const move = (x: number, y: number) => fireEvent.pointerMove(group(), { pointerId: 1, clientX: x, clientY: y });
    const release = () => fireEvent.pointerUp(group(), { pointerId: 1 });
    const button = screen.getByRole("button", { name: "和 a 互动" });

    press(100, 100);
    move(104, 100);
    release();
    fireEvent.click(button);
    expect(bubble(0)).toBe("我在这里陪你");
    expect(group().style.left).toBe("");
    advance(3000);

    press(100, 100);
    move(130, 140);
    expect(group().className).toBe("floating-companion-group is-dragging");
    release();
    fireEvent.click(button);
    expect(bubble(0)).toBeNull();
    expect(group().style.left).toBe("30px");
    expect(group().style.top).toBe("40px");
    expect(group().style.right).toBe("auto");
    expect(JSON.parse(window.localStorage.getItem(STORAGE_KEYS.companionPosition) ?? "null")).toEqual({ x: 30, y: 40 });
  });

  it("a remembered place outside the window is pulled back inside at start", () => {
    window.localStorage.setItem(STORAGE_KEYS.companionPosition, JSON.stringify({ x: 5000, y: -20 }));
    show([companion("a")]);
    expect(group().style.left).toBe(`${window.innerWidth - 126 - 8}px`);
    expect(group().style.top).toBe("8px");
  });

  it("the page shows only enabled companions, and none on the phone", async () => {
    const shell = new FakeShell().handle("companion_list", () => [
      companion("a"),
      { ...companion("b"), enabled: false },
    ]);
    setShell(shell);
    const platform = { os: "linux", family: "unix", isMobile: false, version: "1" };
    const { rerender } = render(
      <CompanionFeatureProvider platform={platform} settings={defaultSettings()} shellPresent>
        <FloatingCompanions statusType="active" needsAttention={false} />
      </CompanionFeatureProvider>,
    );
    await act(async () => {
      await vi.runAllTimersAsync();
    });
    expect(group().getAttribute("aria-label")).toBe("1 个桌面陪伴角色");
    expect(picture(0)).toBe("a-working");
    rerender(
      <CompanionFeatureProvider platform={{ ...platform, isMobile: true }} settings={defaultSettings()} shellPresent>
        <FloatingCompanions statusType="active" needsAttention={false} />
      </CompanionFeatureProvider>,
    );
    expect(group()).toBeNull();
  });
});
