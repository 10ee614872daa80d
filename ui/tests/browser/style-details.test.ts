// Details of the stylesheet that a rule of another element, or a later rule,
// once drew otherwise than the design gives them, read from the built
// stylesheet on a fixture page of the elements as the views mark them up:
// the launch screen's brand mark, the hover of disabled buttons, the
// composer's notices, the task filters, the start-up status list, the
// gateway section and the provider dialog's one-line texts.

import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";

import { builtPageBrowser, computed } from "./harness";

const openPage = builtPageBrowser();

const details = (): Promise<Page> => openPage({ path: "/fixtures/details.html", width: 1280, height: 900 });

describe("the style details", () => {
  it.each([
    // The brand mark keeps its own colours on the launch screen; the line below the name is the muted one.
    [
      ".launch-brand-mark",
      { color: "rgb(247, 250, 248)", "background-color": "rgb(38, 59, 52)", "border-radius": "7px", width: "34px" },
    ],
    [".launch-screen strong + span", { color: "rgb(116, 119, 111)", "font-size": "11px" }],
    [".composer-connection-notice", { "backdrop-filter": "blur(10px)" }],
    [".composer-error-notice", { "backdrop-filter": "blur(10px)", "border-radius": "999px" }],
    // min(620px, 100vw − 40px) over an input area wider than that.
    [".composer-notice-stack", { width: "620px" }],
    // Two equal columns of the 276 px pane less its border, its 14 px sides and the 7 px gap.
    [".task-filter-row", { display: "grid", "grid-template-columns": "120px 120px" }],
    [".startup-status-list", { "border-top-color": "rgb(225, 226, 221)", "background-color": "rgb(225, 226, 221)" }],
    [".gateway-section h3", { "font-size": "11px", "text-transform": "uppercase" }],
    [".gateway-section .section-heading-row", { "column-gap": "8px", "flex-wrap": "wrap" }],
    // A wrapping flex row 8 apart, spaced from the text above only by the copy's own gap.
    [
      ".gateway-section .gateway-pairing-actions",
      { display: "flex", "flex-wrap": "wrap", "column-gap": "8px", "row-gap": "8px", "margin-top": "0px" },
    ],
    [
      "#pairing-copy",
      {
        "column-gap": "7px",
        "padding-left": "11px",
        "padding-right": "11px",
        "min-height": "34px",
        "border-top-color": "rgb(201, 203, 195)",
        "font-weight": "600",
      },
    ],
    ["#pairing-refresh", { opacity: "0.58" }],
    [".provider-target-copy small", { "white-space": "nowrap", "text-overflow": "ellipsis" }],
    [".provider-supplier-fields label > span", { "white-space": "nowrap", "text-overflow": "ellipsis" }],
  ])("%s", async (selector, expected) => {
    const page = await details();
    expect(await computed(page, selector, Object.keys(expected))).toEqual(expected);
    await page.context().close();
  });

  it("a disabled primary or secondary button changes on hover, a disabled danger button does not", async () => {
    const page = await details();
    const look = ["color", "background-color", "border-top-color"];
    const before = {
      primary: await computed(page, "#primary-off", look),
      danger: await computed(page, "#danger-off", look),
    };
    await page.hover("#primary-off", { force: true });
    expect(await computed(page, "#primary-off", look)).toEqual({
      ...before.primary,
      "background-color": "rgb(18, 93, 70)",
    });
    await page.hover("#secondary-off", { force: true });
    expect(await computed(page, "#secondary-off", ["color", "border-top-color"])).toEqual({
      color: "rgb(34, 35, 33)",
      "border-top-color": "rgb(201, 203, 195)",
    });
    await page.hover("#danger-off", { force: true });
    expect(await computed(page, "#danger-off", look)).toEqual(before.danger);
    await page.context().close();
  });
});
