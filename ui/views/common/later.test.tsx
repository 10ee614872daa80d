import { cleanup, render, screen } from "@testing-library/react";
import { afterEach, expect, it } from "vitest";

import { later, loadLaterViews } from "./later";

afterEach(cleanup);

const ExternalLinkMenu = later("ExternalLinkMenu");
const props = { url: "https://example.com/a", onClose: () => undefined };

it("a view drawn before its chunk is in shows with its props when the chunk lands, and at once after", async () => {
  render(<ExternalLinkMenu {...props} />);
  expect(screen.queryByRole("dialog")).toBeNull();
  // The chunk's first import compiles the views, which takes a while on a loaded machine.
  const menu = await screen.findByRole("dialog", { name: "打开外部链接" }, { timeout: 15_000 });
  expect(menu.textContent).toContain("https://example.com/a");
  cleanup();

  await loadLaterViews();
  render(<ExternalLinkMenu {...props} url="https://example.com/b" />);
  expect(screen.getByRole("dialog", { name: "打开外部链接" }).textContent).toContain("https://example.com/b");
});
