import { describe, expect, it } from "vitest";

import {
  clampPosition,
  companionMood,
  companionOffset,
  companionPicture,
  generationOptions,
  greetingChance,
  greetingPartner,
  groupSize,
  parseStoredPosition,
} from "./companions";
import { defaultSettings, type SupplierConfig } from "./settings";
import type { CompanionView } from "../native/commands";

function supplier(overrides: Partial<SupplierConfig>): SupplierConfig {
  return {
    id: "s",
    name: "",
    baseUrl: "",
    token: "",
    hasToken: false,
    envKey: "",
    envValue: "",
    hasEnvValue: false,
    credentialMode: "token",
    organization: "",
    model: "",
    models: "",
    protocol: "openai-responses",
    ...overrides,
  };
}

describe("generation options", () => {
  it("offer the environment first, then the suppliers of connected kinds that speak OpenAI", () => {
    const settings = defaultSettings();
    settings.connectedProviders = ["cursor", "codex"];
    settings.providerConfigs.codex = [
      supplier({ id: "a", name: " Relay ", baseUrl: "https://relay/v1", token: "sk-a", organization: "org" }),
      supplier({ id: "claude", protocol: "anthropic-messages" }),
    ];
    settings.providerConfigs.cursor = [supplier({ id: "c", envValue: "sk-c" })];
    settings.providerConfigs.grok = [supplier({ id: "g" })]; // not connected
    const options = generationOptions(settings);
    expect(options.map((o) => [o.id, o.label, o.description])).toEqual([
      ["openai-environment", "OpenAI · gpt-image-2", "使用本机 OPENAI_API_KEY，生成请求不会经过前端保存密钥。"],
      ["cursor:c", "c · gpt-image-2", "使用 OpenAI 兼容图片生成接口"],
      ["codex:a", "Relay · gpt-image-2", "https://relay/v1"],
    ]);
    expect(options[0].credentials).toEqual({
      baseUrl: "",
      token: "",
      envValue: "",
      organization: "",
      model: "gpt-image-2",
    });
    expect(options[2].credentials).toEqual({
      baseUrl: "https://relay/v1",
      token: "sk-a",
      envValue: "",
      organization: "org",
      model: "gpt-image-2",
    });
  });
});

describe("mood", () => {
  it.each([
    ["attention wins", "systemError", true, "attention"],
    ["a failed turn", "systemError", false, "error"],
    ["a running turn", "active", false, "working"],
    ["nothing running", "idle", false, "idle"],
    ["no conversation", undefined, false, "idle"],
  ] as const)("%s", (_, status, attention, mood) => {
    expect(companionMood(status, attention)).toBe(mood);
  });

  it("a state without its own picture shows the idle one", () => {
    const companion = { imageDataUrl: "idle", assets: { success: "yay" } } as unknown as CompanionView;
    expect(companionPicture(companion, "success")).toBe("yay");
    expect(companionPicture(companion, "error")).toBe("idle");
  });
});

describe("group geometry", () => {
  it.each([
    [0, 126, 146],
    [1, 126, 146],
    [4, 438, 146],
    [5, 438, 258],
    [8, 438, 258],
    [9, 438, 370],
  ])("%i companions take %i × %i px", (count, width, height) => {
    expect(groupSize(count)).toEqual({ width, height });
  });

  it("places the fifth companion on the second row at the right", () => {
    expect(companionOffset(4)).toEqual({ right: 0, bottom: 112 });
    expect(companionOffset(3)).toEqual({ right: 312, bottom: 0 });
  });

  it.each([
    ["inside stays", { x: 100, y: 100 }, { width: 1000, height: 800 }, { x: 100, y: 100 }],
    ["beyond the right and bottom", { x: 5000, y: 5000 }, { width: 1000, height: 800 }, { x: 866, y: 646 }],
    ["beyond the left and top", { x: -50, y: 2 }, { width: 1000, height: 800 }, { x: 8, y: 8 }],
    ["window smaller than the group", { x: 50, y: 50 }, { width: 100, height: 100 }, { x: 8, y: 8 }],
  ])("clamping: %s", (_, position, window, expected) => {
    expect(clampPosition(position, { width: 126, height: 146 }, window)).toEqual(expected);
  });

  it("a greeting partner is never the companion itself", () => {
    for (const count of [2, 3, 5]) {
      for (let index = 0; index < count; index += 1) {
        for (const random of [0, 0.3, 0.5, 0.999]) {
          const partner = greetingPartner(index, count, random);
          expect(partner).not.toBe(index);
          expect(partner).toBeGreaterThanOrEqual(0);
          expect(partner).toBeLessThan(count);
        }
      }
    }
    expect(1 - Math.pow(1 - greetingChance(3), 3)).toBeCloseTo(0.3, 10);
  });

  it.each([
    ['{"x":10,"y":20}', { x: 10, y: 20 }],
    ['{"x":10}', null],
    ['{"x":"10","y":2}', null],
    ["[1,2]", null],
    ["not json", null],
    ["null", null],
    ["", null],
  ])("a stored position %s reads as %j", (text, expected) => {
    expect(parseStoredPosition(text)).toEqual(expected);
  });
});
