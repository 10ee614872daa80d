import { cleanup, render, screen } from "@testing-library/react";
import { afterEach, expect, it } from "vitest";

import App from "./App";

afterEach(cleanup);

it("shows the brand mark, the name and the start-up status until the platform is known", () => {
  const { container } = render(<App />);
  const launch = container.querySelector("main.launch-screen")!;
  expect(launch.querySelector(".brand-mark img")?.getAttribute("src")).toBeTruthy();
  expect(screen.getByText("Quellmar").tagName).toBe("STRONG");
  expect(screen.getByText("正在启动 Quellmar…")).toBeTruthy();
});
