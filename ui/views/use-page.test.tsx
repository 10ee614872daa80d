import { act, render, screen } from "@testing-library/react";
import { afterEach, expect, it } from "vitest";

import { setShell } from "../native/shell";
import { fakePage } from "../state/testing/fake-page";
import { usePage } from "./use-page";

afterEach(() => setShell(undefined));

it("a view re-renders when the field it reads changes, and only then", async () => {
  const { page } = fakePage();
  let renders = 0;
  function Banner() {
    renders += 1;
    return <p>{usePage(page, (fields) => fields.error) || "no error"}</p>;
  }
  render(<Banner />);
  expect(screen.getByText("no error")).toBeTruthy();
  act(() => page.connection.set({ skills: [] }));
  act(() => page.connection.set({ models: [] }));
  act(() => page.showError(new Error("连接失败")));
  expect(screen.getByText("连接失败")).toBeTruthy();
  expect(renders).toBe(2);
});
