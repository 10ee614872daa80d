// The shell's grid and drawers at the edges of the three layouts (desktop above
// 1,120 px, compact desktop, phone at 820 px and below), read back as computed
// styles from the built stylesheet in Chromium.

import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";

import { builtPageBrowser, computed, keepScreenshot } from "./harness";

const openPage = builtPageBrowser();

async function shellAt(width: number, options: { height?: number; reducedMotion?: "reduce" } = {}): Promise<Page> {
  return openPage({ path: "/fixtures/shell.html", width, height: options.height ?? 760, ...options });
}

/** Adds classes and custom properties to the shell. */
async function setShell(page: Page, classes: string[], properties: Record<string, string> = {}): Promise<void> {
  await page.evaluate(
    ({ classes, properties }) => {
      const shell = document.getElementById("shell")!;
      shell.classList.add(...classes);
      for (const [name, value] of Object.entries(properties)) shell.style.setProperty(name, value);
    },
    { classes, properties },
  );
}

async function columns(page: Page): Promise<string> {
  return (await computed(page, ".app-shell", ["grid-template-columns"]))["grid-template-columns"];
}

const box = async (page: Page, selector: string) => (await page.locator(selector).boundingBox())!;

describe("desktop grid", () => {
  it.each([
    // width, columns: fallbacks 276/344 above 1,120 px, 238/290 from 1,120 px
    // down; the middle column never goes below 460 (compact: 430), and the
    // shell never below 920 px, so at 821 px it is clipped.
    [1121, "276px 501px 344px"],
    [1120, "238px 592px 290px"],
    [821, "238px 430px 290px"],
  ])("at %i px the columns are %s", async (width, expected) => {
    const page = await shellAt(width);
    expect(await columns(page)).toBe(expected);
    expect(await computed(page, ".app-shell", ["display", "min-width"])).toEqual({
      display: "grid",
      "min-width": "920px",
    });
    await page.context().close();
  });

  it.each([
    [1400, [], { "--task-sidebar-width": "300px", "--activity-panel-width": "400px" }, "300px 700px 400px"],
    [1121, ["activity-panel-collapsed"], {}, "276px 845px 0px"],
    [1000, ["activity-panel-collapsed"], {}, "238px 762px 0px"],
  ] as const)("at %i px with %j %j the columns are %s", async (width, classes, properties, expected) => {
    const page = await shellAt(width);
    await setShell(page, [...classes], properties);
    expect(await columns(page)).toBe(expected);
    await page.context().close();
  });

  it("puts each resizer strip across its pane border, and none for a collapsed activity pane", async () => {
    const page = await shellAt(1121);
    expect(await box(page, ".panel-resizer-tasks")).toMatchObject({ x: 272, width: 9, height: 760 });
    // The activity pane starts at 1121 − 344 = 777; the strip's right edge is 340 from the window's.
    expect(await box(page, ".panel-resizer-activity")).toMatchObject({ x: 1121 - 340 - 9, width: 9 });
    await setShell(page, ["activity-panel-collapsed"]);
    expect(await page.locator(".panel-resizer-activity").isVisible()).toBe(false);
    expect(await page.locator(".panel-resizer-tasks").isVisible()).toBe(true);
    await page.context().close();
  });

  it("lets presses through the resizers while a modal is open, and hides the phone-only parts", async () => {
    const page = await shellAt(1280);
    await keepScreenshot(page, "shell-desktop");
    expect((await computed(page, ".panel-resizer-tasks", ["pointer-events"]))["pointer-events"]).toBe("auto");
    await page.evaluate(() => {
      const backdrop = document.createElement("div");
      backdrop.className = "modal-backdrop";
      document.getElementById("shell")!.append(backdrop);
    });
    for (const selector of [".panel-resizer-tasks", ".panel-resizer-activity"]) {
      expect((await computed(page, selector, ["pointer-events"]))["pointer-events"]).toBe("none");
    }
    for (const selector of [".mobile-drawer-backdrop", ".mobile-header-action", ".composer-connection-notice"]) {
      expect((await computed(page, selector, ["display"])).display).toBe("none");
    }
    await page.context().close();
  });
});

describe("phone layout", () => {
  it("at 820 px makes the shell a flex row and both side panes hidden drawers", async () => {
    const page = await shellAt(820, { height: 900 });
    expect(await computed(page, ".app-shell", ["display", "flex-direction", "min-width"])).toEqual({
      display: "flex",
      "flex-direction": "row",
      "min-width": "0px",
    });
    // The drawer is min(88vw, 340px) wide and pushed out by its own width.
    expect(await computed(page, ".task-sidebar", ["position", "width", "visibility", "transform"])).toEqual({
      position: "absolute",
      width: "340px",
      visibility: "hidden",
      transform: "matrix(1, 0, 0, 1, -340, 0)",
    });
    expect(await computed(page, ".activity-panel", ["visibility", "transform"])).toEqual({
      visibility: "hidden",
      transform: "matrix(1, 0, 0, 1, 340, 0)",
    });
    expect(await page.locator(".panel-resizer-tasks").isVisible()).toBe(false);
    expect((await computed(page, ".composer-connection-notice", ["display"])).display).toBe("block");
    await keepScreenshot(page, "shell-phone");
    await page.context().close();
  });

  it.each([
    ["mobile-pane-tasks", ".task-sidebar", 340],
    ["mobile-pane-activity", ".activity-panel", -340],
  ])("with %s opens %s and shifts the conversation by %i px", async (paneClass, drawer, shift) => {
    const page = await shellAt(390, { height: 844 });
    await setShell(page, [paneClass]);
    // Let the 0.18 s transitions settle before reading the end state.
    await page.evaluate(() =>
      Promise.all(document.getAnimations().flatMap((a) => (a instanceof CSSTransition ? [a.finished] : []))),
    );
    expect(await computed(page, drawer, ["visibility", "pointer-events", "transform"])).toEqual({
      visibility: "visible",
      "pointer-events": "auto",
      transform: "matrix(1, 0, 0, 1, 0, 0)",
    });
    expect((await computed(page, ".conversation-pane", ["transform"])).transform).toBe(
      `matrix(1, 0, 0, 1, ${shift}, 0)`,
    );
    expect(await computed(page, ".mobile-drawer-backdrop", ["opacity", "pointer-events"])).toEqual({
      opacity: "1",
      "pointer-events": "auto",
    });
    if (paneClass === "mobile-pane-tasks") await keepScreenshot(page, "shell-phone-tasks-open");
    await page.context().close();
  });

  it("follows a swipe without transitions and takes no taps until it ends", async () => {
    const page = await shellAt(390, { height: 844 });
    await setShell(page, ["mobile-swipe-active", "mobile-swipe-tasks"], {
      "--mobile-drawer-progress": "0.5",
      "--mobile-task-drawer-x": "-170px",
      "--mobile-activity-drawer-x": "-170px",
      "--mobile-content-x": "170px",
    });
    expect(
      await computed(page, ".task-sidebar", ["visibility", "pointer-events", "transform", "transition-duration"]),
    ).toEqual({
      visibility: "visible",
      "pointer-events": "none",
      transform: "matrix(1, 0, 0, 1, -170, 0)",
      "transition-duration": "0s",
    });
    expect(await computed(page, ".mobile-drawer-backdrop", ["opacity", "visibility", "pointer-events"])).toEqual({
      opacity: "0.5",
      visibility: "visible",
      "pointer-events": "none",
    });
    expect((await computed(page, ".conversation-pane", ["transform"])).transform).toBe("matrix(1, 0, 0, 1, 170, 0)");
    // The activity drawer is not the one being swiped.
    expect((await computed(page, ".activity-panel", ["visibility"])).visibility).toBe("hidden");
    await page.context().close();
  });

  it("shows every text field at 16 px so focusing does not zoom, except the runtime select", async () => {
    const page = await shellAt(820);
    expect((await computed(page, ".composer textarea", ["font-size"]))["font-size"]).toBe("16px");
    expect((await computed(page, ".activity-runtime-select .custom-select-trigger", ["font-size"]))["font-size"]).toBe(
      "10px",
    );
    await page.context().close();
  });
});

describe("reduced motion", () => {
  it.each([
    ["no-preference", "conversation-skeleton-shimmer", "conversation-skeleton-appear"],
    ["reduce", "none", "none"],
  ] as const)("with %s the skeleton runs %s / %s and spinners keep turning", async (reducedMotion, bars, appear) => {
    const page = await openPage({ path: "/fixtures/shell.html", width: 1280, reducedMotion });
    expect((await computed(page, ".conversation-skeleton-lines i", ["animation-name"]))["animation-name"]).toBe(bars);
    expect((await computed(page, ".conversation-skeleton", ["animation-name"]))["animation-name"]).toBe(appear);
    expect((await computed(page, ".activity-skeleton-number", ["animation-name"]))["animation-name"]).toBe(
      reducedMotion === "reduce" ? "none" : "conversation-skeleton-shimmer",
    );
    expect((await computed(page, ".spin", ["animation-name"]))["animation-name"]).toBe("activity-spin");
    // The companion's picture and shadow stop; its mood would otherwise run.
    const still = reducedMotion === "reduce";
    expect((await computed(page, ".floating-companion img", ["animation-name"]))["animation-name"]).toBe(
      still ? "none" : "companion-working",
    );
    expect((await computed(page, ".floating-companion-shadow", ["animation-name"]))["animation-name"]).toBe(
      still ? "none" : "companion-shadow",
    );
    // Transitions stay.
    expect(await computed(page, ".panel-resizer-tasks", ["transition-duration"], "::after")).toEqual({
      "transition-duration": "0.12s",
    });
    await page.context().close();
  });
});
