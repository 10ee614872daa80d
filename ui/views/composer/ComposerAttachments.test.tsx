import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";

import type { StagedAttachment } from "../../native/commands";
import { loadLaterViews } from "../common/later";
import { Composer, type ComposerProps, type SendRequest } from "./Composer";
import { PICKER_FAILED_TEXT } from "./ComposerAttachments";
import { composerProps } from "./testing/composer-props";

let created: string[];
let revoked: string[];
// The menus and dialogs a person opens are in, as in the page once its first screen is up.
beforeAll(loadLaterViews);
beforeEach(() => {
  created = [];
  revoked = [];
  let next = 0;
  URL.createObjectURL = vi.fn(() => {
    const url = `blob:test/${++next}`;
    created.push(url);
    return url;
  });
  URL.revokeObjectURL = vi.fn((url: string) => void revoked.push(url));
});
afterEach(cleanup);

function draw(extra: Partial<ComposerProps> = {}) {
  const sent: SendRequest[] = [];
  let accept = true;
  const props = composerProps(async (request) => {
    sent.push(request);
    return accept;
  }, extra);
  const view = render(<Composer {...props} />);
  const area = screen.getByRole("combobox") as HTMLTextAreaElement;
  const form = view.container.querySelector("form.composer") as HTMLFormElement;
  return {
    view,
    area,
    form,
    sent,
    props,
    refuse: () => (accept = false),
    redraw: (more: Partial<ComposerProps>) => view.rerender(<Composer {...props} {...more} />),
  };
}

const flush = () => act(async () => undefined);
const attachButton = () => screen.getByRole("button", { name: "添加图片或文件" });
const menu = () => screen.queryByRole("dialog", { name: "添加附件" });
const menuChoices = () =>
  within(menu()!)
    .getAllByRole("button")
    .map((b) => b.textContent);
const chips = () =>
  [...document.querySelectorAll(".composer-attachment")].map((chip) => ({
    name: chip.querySelector(".composer-attachment-copy > :first-child")!.textContent,
    size: chip.querySelector("small")!.textContent,
  }));
const input = (label: string) => screen.getByLabelText(label, { selector: "input" }) as HTMLInputElement;
const choose = (element: HTMLInputElement, files: File[]) => fireEvent.change(element, { target: { files } });
const text = (name: string, body = "x", type = "text/plain") => new File([body], name, { type });
const staged = (name: string, mimeType: string, previewDataUrl = ""): StagedAttachment => ({
  name,
  mimeType,
  size: 2048,
  path: `/tmp/quellmar-attachments/${name}`,
  previewDataUrl,
});

describe("the attachment menu", () => {
  it.each([
    {
      where: "desktop",
      nativePicker: undefined,
      choices: ["从相册选择", "拍照", "选择文件", "取消"],
    },
    {
      where: "phone app",
      nativePicker: async () => [],
      choices: ["从相册选择", "选择文件", "取消"],
    },
  ])("offers its choices on the $where with 取消 focused", ({ nativePicker, choices }) => {
    const { redraw } = draw({ nativePicker });
    fireEvent.click(attachButton());
    expect(menu()!.id).toBe("attachment-action-menu");
    expect(menuChoices()).toEqual(choices);
    expect(document.activeElement?.textContent).toBe("取消");
    // The user moves on; a redraw of the composer (a streamed answer, say) leaves the focus there.
    within(menu()!).getByRole("button", { name: "选择文件" }).focus();
    redraw({ nativePicker, running: true });
    expect(document.activeElement?.textContent).toBe("选择文件");
  });

  it("closes on 取消, Escape and a pointer-down on the backdrop, and when the pane becomes disabled", () => {
    const { redraw } = draw();
    const closers = [
      () => fireEvent.click(within(menu()!).getByRole("button", { name: "取消" })),
      () => fireEvent.keyDown(window, { key: "Escape" }),
      () => fireEvent.pointerDown(document.querySelector(".attachment-menu-backdrop")!),
      () => redraw({ disabled: true }),
    ];
    for (const close of closers) {
      redraw({ disabled: false });
      fireEvent.click(attachButton());
      fireEvent.pointerDown(menu()!); // inside the sheet: stays open
      expect(menu()).not.toBeNull();
      close();
      expect(menu()).toBeNull();
    }
    expect((attachButton() as HTMLButtonElement).disabled).toBe(true);
  });

  it.each([
    { choice: "选择文件", label: "选择文件", accept: null, capture: null },
    { choice: "从相册选择", label: "从相册选择", accept: "image/*", capture: null },
    { choice: "拍照", label: "拍照", accept: "image/*", capture: "environment" },
  ])("$choice opens its hidden input's chooser and closes the menu", ({ choice, label, accept, capture }) => {
    draw();
    const element = input(label);
    expect([element.multiple, element.getAttribute("accept"), element.getAttribute("capture")]).toEqual([
      true,
      accept,
      capture,
    ]);
    const opened = vi.fn();
    element.addEventListener("click", opened);
    fireEvent.click(attachButton());
    fireEvent.click(within(menu()!).getByRole("button", { name: choice }));
    expect(opened).toHaveBeenCalledOnce();
    expect(menu()).toBeNull();
  });
});

describe("files chosen in the page", () => {
  it("are appended in order as chips, sent with the prompt, and cleared once the send is taken", async () => {
    const { area, sent } = draw();
    const notes = text("notes.txt", "n".repeat(3000));
    const shot = new File(["png"], "shot.png", { type: "image/png" });
    const files = input("选择文件");
    choose(files, [notes, shot]);
    expect(files.value).toBe(""); // the same file can be chosen again
    choose(input("从相册选择"), [shot]);
    expect(chips()).toEqual([
      { name: "notes.txt", size: "3 KB" },
      { name: "shot.png", size: "3 B" },
      { name: "shot.png", size: "3 B" },
    ]);
    // Attachments alone are content: the send button is enabled without text.
    expect((screen.getByRole("button", { name: "发送" }) as HTMLButtonElement).disabled).toBe(false);
    fireEvent.keyDown(area, { key: "Enter" });
    await flush();
    expect(sent).toHaveLength(1);
    expect(sent[0].text).toBe("");
    expect(sent[0].attachments.map(({ name, mimeType, size, file }) => ({ name, mimeType, size, file }))).toEqual([
      { name: "notes.txt", mimeType: "text/plain", size: 3000, file: notes },
      { name: "shot.png", mimeType: "image/png", size: 3, file: shot },
      { name: "shot.png", mimeType: "image/png", size: 3, file: shot },
    ]);
    expect(chips()).toEqual([]);
  });

  it("stay when the page state refuses the send", async () => {
    const { area, refuse } = draw();
    refuse();
    choose(input("选择文件"), [text("a.txt")]);
    fireEvent.keyDown(area, { key: "Enter" });
    await flush();
    expect(chips().map((c) => c.name)).toEqual(["a.txt"]);
  });

  it("show picture previews through object URLs released when the list changes and when the form goes away", () => {
    const { view } = draw();
    choose(input("选择文件"), [new File(["a"], "a.png", { type: "image/png" }), text("b.txt")]);
    expect(created).toEqual(["blob:test/1"]); // none for the text file
    const preview = screen.getByRole("button", { name: "预览图片 a.png" });
    expect(preview.querySelector("img")!.getAttribute("src")).toBe("blob:test/1");
    expect((screen.getByRole("button", { name: "b.txt" }) as HTMLButtonElement).disabled).toBe(true);

    fireEvent.click(preview);
    const dialog = screen.getByRole("dialog", { name: "图片预览" });
    expect(dialog.querySelector("img")!.getAttribute("alt")).toBe("a.png");
    fireEvent.click(screen.getByRole("button", { name: "关闭图片预览" }));

    fireEvent.click(screen.getByRole("button", { name: "移除附件 b.txt" }));
    expect(chips().map((c) => c.name)).toEqual(["a.png"]);
    expect(revoked).toEqual(["blob:test/1"]);
    expect(created).toEqual(["blob:test/1", "blob:test/2"]);
    view.unmount();
    expect(revoked).toEqual(["blob:test/1", "blob:test/2"]);
  });
});

describe("the native picker", () => {
  it("appends staged files: a PDF as a disabled file chip, a picture with its preview", async () => {
    const picker = vi.fn(async (mode: string) =>
      mode === "document"
        ? [staged("report.pdf", "application/pdf")]
        : [staged("cat.jpg", "image/jpeg", "data:image/jpeg;base64,AAAA"), staged("raw.heic", "image/heic")],
    );
    const { area, sent } = draw({ nativePicker: picker });
    fireEvent.click(attachButton());
    await act(async () => fireEvent.click(within(menu()!).getByRole("button", { name: "选择文件" })));
    fireEvent.click(attachButton());
    await act(async () => fireEvent.click(within(menu()!).getByRole("button", { name: "从相册选择" })));
    expect(picker.mock.calls).toEqual([["document"], ["image"]]);
    expect(chips()).toEqual([
      { name: "report.pdf", size: "2 KB" },
      { name: "cat.jpg", size: "2 KB" },
      { name: "raw.heic", size: "2 KB" },
    ]);
    const pdf = screen.getByRole("button", { name: "report.pdf" }) as HTMLButtonElement;
    expect(pdf.disabled).toBe(true);
    expect(pdf.querySelector("svg")!.getAttribute("class")).toMatch(/lucide-file\b/);
    expect(screen.getByRole("button", { name: "raw.heic" }).querySelector("svg")!.getAttribute("class")).toMatch(
      /lucide-image\b/,
    );
    expect(screen.getByRole("button", { name: "预览图片 cat.jpg" }).querySelector("img")!.getAttribute("src")).toBe(
      "data:image/jpeg;base64,AAAA",
    );
    expect(created).toEqual([]);

    fireEvent.keyDown(area, { key: "Enter" });
    await flush();
    expect(sent[0].attachments[0]).toEqual({
      name: "report.pdf",
      mimeType: "application/pdf",
      size: 2048,
      path: "/tmp/quellmar-attachments/report.pdf",
    });
    expect(sent[0].attachments[1]).toMatchObject({ path: "/tmp/quellmar-attachments/cat.jpg" });
  });

  it("runs one pick at a time, with the attach button disabled and turning its spinner meanwhile", async () => {
    let finish: (files: StagedAttachment[]) => void = () => undefined;
    const picker = vi.fn(() => new Promise<StagedAttachment[]>((resolve) => (finish = resolve)));
    draw({ nativePicker: picker });
    fireEvent.click(attachButton());
    const choice = within(menu()!).getByRole("button", { name: "选择文件" });
    fireEvent.click(choice);
    expect(picker).toHaveBeenCalledOnce();
    expect(menu()).toBeNull();
    expect((attachButton() as HTMLButtonElement).disabled).toBe(true);
    // The picking spinner is the drawn circle that turns, not an empty box.
    expect(attachButton().querySelector("svg.composer-spinner")).not.toBeNull();
    await act(async () => finish([staged("a.pdf", "application/pdf")]));
    expect((attachButton() as HTMLButtonElement).disabled).toBe(false);
    expect(attachButton().querySelector(".composer-spinner")).toBeNull();
    expect(chips().map((c) => c.name)).toEqual(["a.pdf"]);
  });

  it.each([
    { failure: new Error("系统附件选择器已关闭"), shown: "系统附件选择器已关闭" },
    { failure: new Error(""), shown: PICKER_FAILED_TEXT },
  ])("shows a failure as the composer error ($shown) and clears it on the next pick", async ({ failure, shown }) => {
    const picker = vi.fn().mockRejectedValueOnce(failure).mockResolvedValueOnce([]);
    draw({ nativePicker: picker });
    for (const expected of [shown, null]) {
      fireEvent.click(attachButton());
      await act(async () => fireEvent.click(within(menu()!).getByRole("button", { name: "从相册选择" })));
      expect(screen.queryByRole("alert")?.textContent ?? null).toBe(expected);
      expect((attachButton() as HTMLButtonElement).disabled).toBe(false);
    }
  });
});

describe("paste", () => {
  it("takes the clipboard's files, else its file items, instead of text", () => {
    const { area } = draw();
    const a = text("a.txt");
    const b = text("b.txt");
    const c = text("c.txt");
    const item = (kind: string, file: File | null) => ({ kind, getAsFile: () => file });
    expect(fireEvent.paste(area, { clipboardData: { files: [a], items: [item("file", b)] } })).toBe(false);
    expect(
      fireEvent.paste(area, { clipboardData: { files: [], items: [item("string", null), item("file", c)] } }),
    ).toBe(false);
    // Plain text pastes as usual.
    expect(fireEvent.paste(area, { clipboardData: { files: [], items: [item("string", null)] } })).toBe(true);
    expect(chips().map((chip) => chip.name)).toEqual(["a.txt", "c.txt"]);
  });
});

describe("drag and drop", () => {
  const files = (...list: File[]) => ({ dataTransfer: { types: ["Files"], files: list, dropEffect: "" } });
  const zone = () => document.querySelector(".composer-drop-zone");

  it("shows the drop zone for files only, steady over nested elements, and appends what is dropped", () => {
    const { form, area } = draw();
    expect(fireEvent.dragEnter(form, { dataTransfer: { types: ["text/plain"], files: [] } })).toBe(true);
    expect(zone()).toBeNull();

    expect(fireEvent.dragEnter(form, files())).toBe(false);
    fireEvent.dragEnter(area, files()); // into a child: enter there, then leave the form
    fireEvent.dragLeave(form, files());
    expect(zone()?.textContent).toBe("松开添加附件");
    expect(form.classList.contains("is-dragging-files")).toBe(true);
    const over = files();
    expect(fireEvent.dragOver(area, over)).toBe(false);
    expect(over.dataTransfer.dropEffect).toBe("copy");
    fireEvent.dragLeave(area, files());
    fireEvent.dragLeave(form, files()); // never below zero
    expect(zone()).toBeNull();

    fireEvent.dragEnter(form, files());
    expect(fireEvent.drop(area, files(text("dropped.txt")))).toBe(false);
    expect(zone()).toBeNull();
    expect(form.classList.contains("is-dragging-files")).toBe(false);
    expect(chips().map((c) => c.name)).toEqual(["dropped.txt"]);
  });

  it("refuses drops while disabled and forgets a drag when the pane becomes disabled", () => {
    const { form, redraw } = draw();
    fireEvent.dragEnter(form, files());
    redraw({ disabled: true });
    expect(zone()).toBeNull();
    fireEvent.dragEnter(form, files());
    expect(zone()).toBeNull();
    const over = files();
    fireEvent.dragOver(form, over);
    expect(over.dataTransfer.dropEffect).toBe("none");
    fireEvent.drop(form, files(text("late.txt")));
    expect(chips()).toEqual([]);
    redraw({ disabled: false });
    fireEvent.dragEnter(form, files());
    expect(zone()).not.toBeNull();
  });
});
