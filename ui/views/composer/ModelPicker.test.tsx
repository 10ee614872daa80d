import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";

import { setShell } from "../../native/shell";
import { FakeQueue } from "../../state/testing/fake-queue";
import { fakePage, settle, type FakePage } from "../../state/testing/fake-page";
import { toasts } from "../../state/toasts";
import { PageContext } from "../page-context";
import { usePage } from "../use-page";
import { ConversationComposer } from "./ConversationComposer";
import { stubResizeObserver } from "../testing/resize-observer";

const OPEN = "t1";
const conversation = {
  id: OPEN,
  preview: "p",
  modelProvider: "openai",
  cwd: "/work/app",
  createdAt: 1,
  updatedAt: 2,
  status: { type: "idle" },
  turns: [{ id: "done", status: "completed", error: null, items: [] }],
};
const MODELS = [
  { id: "m1", model: "m1", displayName: "Model One", description: "fast", isDefault: true },
  { id: "m2", model: "m2", displayName: "Model Two", description: "", isDefault: false },
];

let harness: FakePage;

beforeAll(stubResizeObserver);
beforeEach(() => localStorage.clear());
afterEach(async () => {
  cleanup();
  await harness?.page.teardown();
  setShell(undefined);
});

async function openConversation(models: unknown[]) {
  harness = fakePage({
    settings: { effort: "high", model: "m1", modelProvider: "openai" },
    setup: (t) => {
      t.answer("thread/list", { data: [{ ...conversation, turns: [] }] })
        .answer("thread/resume", { thread: conversation, model: "m1" })
        .answer("thread/read", { thread: conversation })
        .answer("thread/turns/list", { data: conversation.turns, nextCursor: null })
        .answer("model/list", { data: models })
        .answer("turn/start", { turn: { id: "new", status: "inProgress", error: null, items: [] } });
      new FakeQueue(t);
    },
  });
  await harness.page.start();
  await settle(60);
  expect(harness.page.state.activeThread?.id).toBe(OPEN);
  function Dock() {
    const thread = usePage(harness.page, (f) => f.activeThread);
    return (
      <ConversationComposer
        thread={thread}
        loading={false}
        isMobile={false}
        focusRequest={0}
        onRequestNewThread={() => undefined}
        onFork={() => undefined}
        userEdit={null}
        onEndUserEdit={() => undefined}
      />
    );
  }
  render(
    <PageContext.Provider value={{ page: harness.page, toasts }}>
      <Dock />
    </PageContext.Provider>,
  );
  return harness.transport;
}

const modelButton = () => document.querySelector<HTMLButtonElement>(".model-action")!;

describe("the model picker", () => {
  it("opening refreshes the list; the chosen model and the settings' effort go out with the next turn", async () => {
    const t = await openConversation(MODELS);
    expect(modelButton().getAttribute("aria-label")).toBe("当前配置：Model One · 高");
    expect(document.querySelector(".composer-meta-runtime-provider")!.textContent).toBe("OpenAI");
    // Hold-to-talk belongs to the phone app: the desktop's composer has no speech button.
    expect(document.querySelector(".speech-action")).toBeNull();

    const refresh = t.hold("model/list");
    const before = t.requestsOf("model/list").length;
    fireEvent.click(modelButton());
    expect(screen.getByRole("status", { name: "正在刷新模型" })).toBeTruthy();
    // A second opening while the refresh runs starts no other.
    fireEvent.click(modelButton());
    fireEvent.click(modelButton());
    expect(t.requestsOf("model/list")).toHaveLength(before + 1);
    await act(async () => {
      refresh.resolve(undefined);
      await settle();
    });
    expect(document.querySelector(".model-menu-count")!.textContent).toBe("2 个");
    const options = within(screen.getByRole("listbox", { name: "选择模型" })).getAllByRole("option");
    expect(options.map((o) => [o.textContent, o.getAttribute("aria-selected")])).toEqual([
      ["Model Onefast", "true"],
      ["Model Twom2", "false"],
    ]);

    fireEvent.click(options[1]);
    expect(screen.queryByRole("listbox", { name: "选择模型" })).toBeNull();
    expect(modelButton().getAttribute("aria-label")).toBe("当前配置：Model Two · 高");

    const area = screen.getByRole("combobox") as HTMLTextAreaElement;
    fireEvent.change(area, { target: { value: "hi" } });
    await act(async () => {
      fireEvent.keyDown(area, { key: "Enter" });
      await settle(60);
    });
    expect(t.requestsOf("turn/start")[0]).toMatchObject({ model: "m2", effort: "high" });
  });

  it("/model opens it; Escape closes it and gives the focus back; with no models it says so", async () => {
    await openConversation([]);
    expect(modelButton().textContent).toContain("m1");
    const area = screen.getByRole("combobox") as HTMLTextAreaElement;
    fireEvent.change(area, { target: { value: "/model" } });
    await act(async () => {
      fireEvent.keyDown(area, { key: "Enter" });
      await settle();
    });
    expect(screen.getByRole("listbox", { name: "选择模型" }).textContent).toBe("当前 Provider 没有可用模型");
    expect(modelButton().getAttribute("aria-expanded")).toBe("true");
    fireEvent.keyDown(document, { key: "Escape" });
    expect(screen.queryByRole("listbox", { name: "选择模型" })).toBeNull();
    expect(document.activeElement).toBe(modelButton());

    // A pointer-down outside closes it too.
    fireEvent.click(modelButton());
    expect(screen.getByRole("listbox", { name: "选择模型" })).toBeTruthy();
    fireEvent.pointerDown(document.body);
    expect(screen.queryByRole("listbox", { name: "选择模型" })).toBeNull();
  });
});
