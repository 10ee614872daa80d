import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { afterEach, describe, expect, it } from "vitest";

import { defaultForkDraft, forkServices, type ForkDraft } from "../../lib/fork-choices";
import type { ModelEntry } from "../../lib/provider-rules";
import { defaultSettings, normaliseSupplierConfigs, type AppSettings } from "../../lib/settings";
import type { ThreadState } from "../../lib/thread-model";
import { ForkDialog } from "./ForkDialog";

afterEach(cleanup);

const config = (id: string, name: string, protocol: string) => ({
  id,
  name,
  protocol,
  baseUrl: "http://127.0.0.1:1/v1",
  model: `${id}-model`,
});
const entry = (model: string, modelProvider: string, isDefault = false): ModelEntry => ({
  id: model,
  model,
  displayName: model.toUpperCase(),
  description: "",
  isDefault,
  supportedReasoningEfforts: [],
  modelProvider,
  provider: "codex",
});

const settings: AppSettings = {
  ...defaultSettings(),
  providerConfigs: normaliseSupplierConfigs({
    codex: [config("fake", "Fake", "openai-responses"), config("chat", "Chat only", "openai-chat-completions")],
  }),
};
const models = [entry("m-1", "fake", true), entry("m-2", "fake")];
const thread: ThreadState = { id: "t", turns: [], modelProvider: "fake", runtimeSettings: { model: "m-2" } };

describe("fork choices", () => {
  it("offers only the Codex services that speak the responses protocol, and proposes the thread's own", () => {
    expect(forkServices(settings.providerConfigs, "codex")).toEqual([{ id: "fake", name: "Fake" }]);
    expect(defaultForkDraft(thread, "codex", settings, models)).toEqual({
      provider: "codex",
      modelProvider: "fake",
      model: "m-2",
    });
  });
});

function Harness({ onSubmit, forking = false }: { onSubmit: (d: ForkDraft) => void; forking?: boolean }) {
  const [draft, setDraft] = useState(defaultForkDraft(thread, "codex", settings, models));
  return (
    <ForkDialog
      draft={draft}
      threadKind="codex"
      connected={["codex", "grok"]}
      configs={settings.providerConfigs}
      models={() => models}
      forking={forking}
      onChange={setDraft}
      onSubmit={onSubmit}
      onClose={() => undefined}
    />
  );
}

describe("the fork dialog", () => {
  it("submits the chosen model; choosing Grok disables service and model and refuses the fork", () => {
    const submitted: ForkDraft[] = [];
    render(<Harness onSubmit={(d) => submitted.push(d)} />);
    fireEvent.click(screen.getByRole("combobox", { name: "分叉会话模型" }));
    fireEvent.click(screen.getByRole("option", { name: "M-1" }));
    fireEvent.click(screen.getByRole("button", { name: "确认分叉" }));
    expect(submitted).toEqual([{ provider: "codex", modelProvider: "fake", model: "m-1" }]);

    fireEvent.click(screen.getByRole("combobox", { name: "分叉会话运行客户端" }));
    fireEvent.click(screen.getByRole("option", { name: "Grok" }));
    expect(screen.getByRole("alert").textContent).toBe("Grok 场景不支持编辑 Provider / Model，且当前无法基于历史分叉");
    const confirm = screen.getByRole("button", { name: "确认分叉" }) as HTMLButtonElement;
    expect(confirm.disabled).toBe(true);
    expect(confirm.title).toBe("当前 Grok ACP 不支持会话分叉");
    expect((screen.getByRole("combobox", { name: "分叉会话模型服务" }) as HTMLButtonElement).disabled).toBe(true);
  });

  it("while a fork runs it reads 正在分叉… and refuses a second submit", () => {
    const submitted: ForkDraft[] = [];
    render(<Harness forking onSubmit={(d) => submitted.push(d)} />);
    const confirm = screen.getByRole("button", { name: /正在分叉…/ }) as HTMLButtonElement;
    expect(confirm.disabled).toBe(true);
    expect(confirm.querySelector("svg.composer-spinner")).not.toBeNull();
    fireEvent.submit(confirm.closest("form")!);
    expect(submitted).toEqual([]);
  });
});
