import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";

import { CustomSelect, type SelectOption } from "./CustomSelect";

afterEach(cleanup);

const FRUIT: SelectOption[] = [
  { value: "a", label: "苹果" },
  { value: "b", label: "香蕉", disabled: true },
  { value: "c", label: "橙子" },
  { value: "d", label: "葡萄" },
];

function Harness(props: {
  options?: SelectOption[];
  initial?: string;
  onChange?: (v: string) => void;
  disabled?: boolean;
}) {
  const [value, setValue] = useState(props.initial ?? "a");
  return (
    <CustomSelect
      ariaLabel="水果"
      options={props.options ?? FRUIT}
      value={value}
      disabled={props.disabled}
      onChange={(next) => {
        setValue(next);
        props.onChange?.(next);
      }}
    />
  );
}

const trigger = () => screen.getByRole("combobox", { name: "水果" });
const key = (name: string) => fireEvent.keyDown(trigger(), { key: name });
const highlighted = () => document.querySelector(".custom-select-menu .is-highlighted")?.textContent ?? null;

describe("the shared select", () => {
  it("is a combobox naming its list and the highlighted option; the list hangs off the body", () => {
    const { container } = render(<Harness />);
    expect(trigger().getAttribute("aria-expanded")).toBe("false");
    expect(trigger().getAttribute("aria-controls")).toBeNull();
    key("ArrowDown");
    const list = screen.getByRole("listbox", { name: "水果" });
    expect(container.contains(list)).toBe(false);
    expect(list.parentElement).toBe(document.body);
    expect(list.id).toMatch(/^custom-select-[^:]+$/);
    expect(trigger().getAttribute("aria-controls")).toBe(list.id);
    expect(trigger().getAttribute("aria-activedescendant")).toBe(`${list.id}-option-0`);
    const options = screen.getAllByRole("option");
    expect(options.map((o) => o.getAttribute("aria-selected"))).toEqual(["true", "false", "false", "false"]);
    expect((options[1] as HTMLButtonElement).disabled).toBe(true);
    expect(container.firstElementChild?.className).toBe("custom-select is-open");
  });

  it("moves over disabled options with the arrows, Home and End, and chooses with Enter", () => {
    const chosen = vi.fn();
    render(<Harness onChange={chosen} />);
    key("ArrowDown");
    expect(highlighted()).toBe("苹果");
    key("ArrowDown");
    expect(highlighted()).toBe("橙子");
    key("End");
    expect(highlighted()).toBe("葡萄");
    key("ArrowDown");
    expect(highlighted()).toBe("苹果");
    key("ArrowUp");
    expect(highlighted()).toBe("葡萄");
    key("Home");
    expect(highlighted()).toBe("苹果");
    key("ArrowDown");
    key("Enter");
    expect(chosen).toHaveBeenCalledWith("c");
    expect(screen.queryByRole("listbox")).toBeNull();
    expect(trigger().textContent).toBe("橙子");
    expect(document.activeElement).toBe(trigger());
  });

  it("opens with Up at the last option and with Space at the chosen one", () => {
    render(<Harness initial="c" />);
    key("ArrowUp");
    expect(highlighted()).toBe("葡萄");
    key("Escape");
    expect(screen.queryByRole("listbox")).toBeNull();
    key(" ");
    expect(highlighted()).toBe("橙子");
  });

  it("does not open when every option is disabled; with only the last enabled, Down highlights it", () => {
    const off = FRUIT.map((o) => ({ ...o, disabled: true }));
    const { unmount } = render(<Harness options={off} />);
    key("ArrowDown");
    fireEvent.click(trigger());
    expect(screen.queryByRole("listbox")).toBeNull();
    unmount();
    render(<Harness options={off.map((o, i) => (i === 3 ? { ...o, disabled: false } : o))} />);
    key("ArrowDown");
    expect(highlighted()).toBe("葡萄");
  });

  it("shows the placeholder when the value matches no option", () => {
    render(<Harness initial="gone" />);
    const shown = trigger().querySelector(".custom-select-value")!;
    expect(shown.textContent).toBe("请选择");
    expect(shown.classList.contains("is-placeholder")).toBe(true);
  });

  it("Escape closes only the list, not the form around it", () => {
    const formKey = vi.fn();
    render(
      <form onKeyDown={formKey}>
        <Harness />
      </form>,
    );
    key("ArrowDown");
    key("Escape");
    expect(screen.queryByRole("listbox")).toBeNull();
    expect(formKey.mock.calls.map(([event]) => event.key)).toEqual(["ArrowDown"]);
  });

  it("closes on a press outside and when the control becomes disabled; a click chooses", () => {
    const { rerender } = render(
      <>
        <button type="button">外面</button>
        <Harness />
      </>,
    );
    fireEvent.click(trigger());
    fireEvent.pointerDown(screen.getByRole("option", { name: "葡萄" }));
    fireEvent.click(screen.getByRole("option", { name: "葡萄" }));
    expect(trigger().textContent).toBe("葡萄");
    fireEvent.click(trigger());
    fireEvent.pointerDown(screen.getByRole("button", { name: "外面" }));
    expect(screen.queryByRole("listbox")).toBeNull();

    rerender(<Harness />);
    fireEvent.click(trigger());
    expect(screen.getByRole("listbox")).toBeTruthy();
    rerender(<Harness disabled />);
    expect(screen.queryByRole("listbox")).toBeNull();
  });

  it("follows a scroll of the pane that holds it, ignores a sibling panel's, closes once the trigger is gone", () => {
    render(
      <>
        <div data-testid="sibling" />
        <div data-testid="pane">
          <Harness />
        </div>
      </>,
    );
    let top = 100;
    vi.spyOn(trigger(), "getBoundingClientRect").mockImplementation(
      () => ({ left: 10, top, bottom: top + 38, right: 290, width: 280, height: 38 }) as DOMRect,
    );
    fireEvent.click(trigger());
    const list = () => screen.queryByRole("listbox");
    expect(list()!.style.top).toBe("143px");
    top = 50;
    fireEvent.scroll(screen.getByTestId("sibling"));
    expect(list()!.style.top).toBe("143px");
    fireEvent.scroll(screen.getByTestId("pane"));
    expect(list()!.style.top).toBe("93px");
    top = -100;
    act(() => void window.dispatchEvent(new Event("scroll")));
    expect(list()).toBeNull();
  });
});
