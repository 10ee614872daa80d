import { describe, expect, it } from "vitest";

import {
  canonicalKeyName,
  formatShortcut,
  isEditableTarget,
  matchesShortcut,
  normalizeShortcut,
  shortcutFromEvent,
} from "./shortcuts";

describe("canonicalKeyName", () => {
  it.each([
    [" ", "Space"],
    ["Spacebar", "Space"],
    ["  ", undefined],
    ["ctrl", "Ctrl"],
    ["CTRL", "Ctrl"],
    ["Control", "Ctrl"],
    ["control", "Control"],
    ["Cmd", "Meta"],
    ["cmd", "Cmd"],
    ["Option", "Alt"],
    ["option", "Option"],
    ["alt", "Alt"],
    ["esc", "Escape"],
    ["arrowup", "ArrowUp"],
    ["f5", "F5"],
    ["F12", "F12"],
    ["k", "K"],
    ["7", "7"],
    ["/", "/"],
    ["enter", "Enter"],
    ["escape", "Escape"],
    ["Page_Down", "Page_Down"],
  ])("%j → %j", (key, expected) => {
    expect(canonicalKeyName(key)).toBe(expected);
  });
});

describe("normalizeShortcut", () => {
  it.each([
    ["alt + enter", "Alt+Enter"],
    ["Option+Enter", "Alt+Enter"],
    ["Enter+Alt", "Alt+Enter"],
    ["meta+k", "Meta+K"],
    ["shift+ctrl+ctrl+k", "Ctrl+Shift+K"],
    ["f12", "F12"],
    ["Ctrl+Shift", undefined],
    ["A+B", undefined],
    ["", undefined],
    ["+", undefined],
    [42, undefined],
  ])("%j → %j", (text, expected) => {
    expect(normalizeShortcut(text)).toBe(expected);
  });
});

describe("key events", () => {
  it.each([
    [{ key: "Shift", shiftKey: true }, undefined],
    [{ key: "Control", ctrlKey: true }, undefined],
    [{ key: "Enter", altKey: true }, "Alt+Enter"],
    [{ key: "k", metaKey: true, shiftKey: true, ctrlKey: true }, "Ctrl+Shift+Meta+K"],
    [{ key: "Tab" }, "Tab"],
  ])("%j → %j", (event, expected) => {
    expect(shortcutFromEvent(event)).toBe(expected);
  });

  it("matches only outside input method composition", () => {
    expect(matchesShortcut({ key: "Enter", altKey: true }, "alt+enter")).toBe(true);
    expect(matchesShortcut({ key: "Enter", altKey: true, isComposing: true }, "Alt+Enter")).toBe(false);
    expect(matchesShortcut({ key: "Enter" }, "Alt+Enter")).toBe(false);
    expect(matchesShortcut({ key: "Enter" }, "A+B")).toBe(false);
  });
});

describe("formatShortcut", () => {
  it.each([
    ["Alt+Enter", "macos", "⌥Enter"],
    ["Alt+Enter", "linux", "Alt + Enter"],
    ["meta+k", "macos", "⌘K"],
    ["meta+k", "windows", "Win + K"],
    ["ctrl+shift+escape", "ios", "⌃⇧Esc"],
    ["arrowleft", "linux", "←"],
    ["Space", "macos", "Space"],
    ["A+B", "macos", ""],
  ])("%s on %s → %s", (shortcut, os, expected) => {
    expect(formatShortcut(shortcut, os)).toBe(expected);
  });
});

describe("isEditableTarget", () => {
  const make = (html: string) => {
    document.body.innerHTML = html;
    return document.body.querySelector("[data-target]") ?? document.body.firstChild;
  };

  it.each([
    ['<input data-target type="text">', true],
    ['<input data-target type="checkbox">', false],
    ['<input data-target type="text" disabled>', false],
    ["<input data-target readonly>", false],
    ["<textarea data-target></textarea>", true],
    ["<select data-target><option>a</option></select>", true],
    ["<select data-target disabled></select>", false],
    ['<div contenteditable="true"><span data-target>x</span></div>', true],
    ["<label><span data-target>x</span></label>", false],
    ["<button data-target>x</button>", false],
  ])("%s → %s", (html, expected) => {
    expect(isEditableTarget(make(html))).toBe(expected);
  });

  it("an SVG element counts by its parent; nodes that are not elements never count", () => {
    document.body.innerHTML = '<div contenteditable="true"><svg><circle></circle></svg></div><textarea>abc</textarea>';
    expect(isEditableTarget(document.querySelector("circle"))).toBe(true);
    expect(isEditableTarget(document.querySelector("textarea")!.firstChild)).toBe(false);
    expect(isEditableTarget(null)).toBe(false);
    expect(isEditableTarget({ tagName: "INPUT" })).toBe(false);
  });
});
