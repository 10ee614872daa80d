import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";

import { defaultSettings } from "../../lib/settings";
import type { SettingsDraft } from "../../lib/settings-edits";
import { APPLY_DELAY_MS, SettingsDialog } from "./SettingsDialog";

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const { providerConfigs: _omitted, ...initial } = defaultSettings();

describe("the settings dialog's working copy", () => {
  it("keeps an edit not applied yet when the settings are written meanwhile, and applies both", () => {
    vi.useFakeTimers();
    const applied: SettingsDraft[] = [];
    const dialog = (settings: SettingsDraft) => (
      <SettingsDialog
        open
        settings={settings}
        models={[]}
        providers={[]}
        platform={{ os: "linux", family: "unix", isMobile: false, version: "1.1.0" }}
        onChange={(next) => void applied.push(next)}
        onClose={() => undefined}
        defaultAvatar=""
      />
    );
    const { rerender } = render(dialog(initial));
    fireEvent.change(screen.getByPlaceholderText("Provider 默认目录"), { target: { value: "/work/app" } });
    act(() => vi.advanceTimersByTime(APPLY_DELAY_MS - 100));
    // Another part of the page writes a setting before the edit is applied.
    rerender(dialog({ ...initial, approvalPopupForOtherSessions: true }));
    expect((screen.getByPlaceholderText("Provider 默认目录") as HTMLInputElement).value).toBe("/work/app");
    expect((screen.getByRole("checkbox", { name: /其他会话审批弹窗/, hidden: true }) as HTMLInputElement).checked).toBe(
      true,
    );
    act(() => vi.advanceTimersByTime(APPLY_DELAY_MS));
    expect(applied).toEqual([{ ...initial, workspace: "/work/app", approvalPopupForOtherSessions: true }]);
  });
});
