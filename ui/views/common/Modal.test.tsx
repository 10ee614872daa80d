import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { useRef, useState } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";

import { CustomSelect } from "./CustomSelect";
import { Modal, type BackdropPress } from "./Modal";

afterEach(cleanup);

function Confirm({ onDismiss, press }: { onDismiss?: () => void; press?: BackdropPress }) {
  const cancel = useRef<HTMLButtonElement>(null);
  return (
    <Modal
      backdropClassName="modal-backdrop test-backdrop"
      className="test-dialog"
      labelledBy="test-title"
      initialFocus={cancel}
      onDismiss={onDismiss}
      backdropPress={press}
      footer={
        <>
          <button ref={cancel}>取消</button>
          <button>确认</button>
        </>
      }
    >
      <h2 id="test-title">确认？</h2>
      <input aria-label="名称" />
    </Modal>
  );
}

const backdrop = () => document.querySelector(".test-backdrop")!;

describe("a modal dialog", () => {
  it("is named by its title, takes the focus where asked and gives it back when it closes", () => {
    function Opener() {
      const [open, setOpen] = useState(false);
      return (
        <>
          <button onClick={() => setOpen(true)}>打开</button>
          {open && <Confirm onDismiss={() => setOpen(false)} />}
        </>
      );
    }
    render(<Opener />);
    const opener = screen.getByRole("button", { name: "打开" });
    opener.focus();
    fireEvent.click(opener);
    const dialog = screen.getByRole("dialog", { name: "确认？" });
    expect(dialog.getAttribute("aria-modal")).toBe("true");
    expect(dialog.querySelector(".dialog-footer")?.textContent).toBe("取消确认");
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "取消" }));
    fireEvent.keyDown(document.activeElement!, { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.activeElement).toBe(opener);
  });

  it("keeps Tab and Shift+Tab among its own controls", () => {
    render(
      <>
        <button>页面按钮</button>
        <Confirm onDismiss={() => undefined} />
      </>,
    );
    const [name, cancel, ok] = [
      screen.getByRole("textbox", { name: "名称" }),
      screen.getByRole("button", { name: "取消" }),
      screen.getByRole("button", { name: "确认" }),
    ];
    ok.focus();
    fireEvent.keyDown(ok, { key: "Tab" });
    expect(document.activeElement).toBe(name);
    fireEvent.keyDown(name, { key: "Tab", shiftKey: true });
    expect(document.activeElement).toBe(ok);
    // A Tab in the middle is left to the browser.
    cancel.focus();
    expect(fireEvent.keyDown(cancel, { key: "Tab" })).toBe(true);
    // Focus that escaped to the page comes back in.
    screen.getByRole("button", { name: "页面按钮" }).focus();
    fireEvent.keyDown(document.activeElement!, { key: "Tab" });
    expect(document.activeElement).toBe(name);
  });

  it.each<[string, BackdropPress | undefined, (target: Element) => void, boolean]>([
    ["pointer down by default", undefined, (t) => fireEvent.pointerDown(t), true],
    ["a click when asked", "click", (t) => fireEvent.click(t), true],
    ["not a pointer down when clicks dismiss", "click", (t) => fireEvent.pointerDown(t), false],
    ["mouse down when asked", "mousedown", (t) => fireEvent.mouseDown(t), true],
    ["no press when none dismisses", "none", (t) => fireEvent.pointerDown(t), false],
  ])("on the backdrop dismisses with %s", (_name, press, act, dismissed) => {
    const onDismiss = vi.fn();
    render(<Confirm onDismiss={onDismiss} press={press} />);
    act(backdrop());
    expect(onDismiss).toHaveBeenCalledTimes(dismissed ? 1 : 0);
    // A press inside the panel never dismisses.
    act(screen.getByRole("textbox"));
    expect(onDismiss).toHaveBeenCalledTimes(dismissed ? 1 : 0);
  });

  it("without a dismissal must be answered: Escape and the backdrop do nothing", () => {
    render(<Confirm />);
    fireEvent.keyDown(window, { key: "Escape" });
    fireEvent.pointerDown(backdrop());
    expect(screen.getByRole("dialog")).toBeTruthy();
  });

  it("closes only the dialog on top with Escape, and not while an open list takes the key", () => {
    const outer = vi.fn();
    const inner = vi.fn();
    render(
      <Modal
        backdropClassName="modal-backdrop"
        className="outer"
        label="外层"
        onDismiss={outer}
        beside={
          <Modal backdropClassName="modal-backdrop" className="inner" label="内层" onDismiss={inner}>
            <CustomSelect
              ariaLabel="协议"
              value="a"
              options={[{ value: "a", label: "A" }]}
              onChange={() => undefined}
            />
          </Modal>
        }
      />,
    );
    fireEvent.click(screen.getByRole("combobox", { name: "协议" }));
    fireEvent.keyDown(document, { key: "Escape" });
    expect(inner).not.toHaveBeenCalled();
    fireEvent.keyDown(document, { key: "Escape" });
    expect(inner).toHaveBeenCalledTimes(1);
    expect(outer).not.toHaveBeenCalled();
  });
});
