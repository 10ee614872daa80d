// The built stylesheet's colours against the list the design gives: every
// listed colour is drawn with its exact value by a rule of the element it
// belongs to (a near colour does not count), and every token holds its value.

import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { describe, expect, inject, it } from "vitest";

import { classifyDist } from "../../scripts/dist-files.mjs";

interface Rule {
  selector: string;
  declarations: [string, string][];
}

/** The rules of a stylesheet, flattened out of at-rules and nesting. */
function parseRules(css: string): Rule[] {
  const rules: Rule[] = [];
  let i = 0;
  const text = css.replace(/\/\*[\s\S]*?\*\//g, "");
  function block(prelude: string, outer: string): void {
    // Reads up to the matching "}" of the block that starts after its "{".
    const selector = prelude.startsWith("@") && !prelude.startsWith("@keyframes") ? outer : prelude;
    const keyframes = prelude.startsWith("@keyframes") ? prelude : null;
    const declarations: [string, string][] = [];
    let buffer = "";
    while (i < text.length) {
      const c = text[i++];
      if (c === '"' || c === "'") {
        const end = text.indexOf(c, i);
        buffer += c + text.slice(i, end + 1);
        i = end + 1;
      } else if (c === "{") {
        const inner = buffer.trim();
        buffer = "";
        block(keyframes ? `${keyframes} ${inner}` : inner, selector);
      } else if (c === ";" || c === "}") {
        const colon = buffer.indexOf(":");
        if (colon > 0) declarations.push([buffer.slice(0, colon).trim(), buffer.slice(colon + 1).trim()]);
        buffer = "";
        if (c === "}") break;
      } else buffer += c;
    }
    if (declarations.length) rules.push({ selector, declarations });
  }
  while (i < text.length) {
    const start = text.indexOf("{", i);
    if (start < 0) break;
    const prelude = text.slice(i, start).trim();
    i = start + 1;
    block(prelude, "");
  }
  return rules;
}

/** A colour as eight lowercase hex digits, or null for anything else. */
function normalColour(value: string): string | null {
  const text = value.trim().toLowerCase();
  const hex = /^#([0-9a-f]{3,8})$/.exec(text);
  if (hex) {
    let digits = hex[1];
    if (digits.length === 3 || digits.length === 4) digits = [...digits].map((d) => d + d).join("");
    if (digits.length === 6) digits += "ff";
    return digits.length === 8 ? `#${digits}` : null;
  }
  const rgb = /^rgba?\(\s*([\d.]+)[\s,]+([\d.]+)[\s,]+([\d.]+)\s*(?:[/,]\s*([\d.]+)(%?))?\s*\)$/.exec(text);
  if (rgb) {
    const alpha = rgb[4] === undefined ? 255 : Math.round(Number(rgb[4]) * (rgb[5] ? 2.55 : 255));
    return `#${[rgb[1], rgb[2], rgb[3]]
      .map((n) => Number(n))
      .concat(alpha)
      .map((n) => n.toString(16).padStart(2, "0"))
      .join("")}`;
  }
  if (text === "white") return "#ffffffff";
  if (text === "black") return "#000000ff";
  return null;
}

const COLOUR = /#[0-9a-fA-F]{3,8}\b|rgba?\([^)]*\)|\b(?:white|black)\b/g;

/** The colours a declaration value draws, its tokens resolved. */
function coloursOf(value: string, tokens: Map<string, string>, depth = 0): string[] {
  const resolved = value.replace(
    /var\((--[\w-]+)\s*(?:,\s*([^()]*(?:\([^()]*\))?[^()]*))?\)/g,
    (_all, name: string, fallback?: string) => {
      const token = tokens.get(name);
      if (token !== undefined && depth < 8) return coloursOf(token, tokens, depth + 1).join(" ") || token;
      return fallback ?? "";
    },
  );
  return (resolved.match(COLOUR) ?? []).map(normalColour).filter((c): c is string => c !== null);
}

/** Where a listed colour belongs: a class ("task-row"), a class family ("task-"), a token ("--ink") or a selector fragment (":focus-visible"). */
function matches(selector: string, where: string): boolean {
  if (where.startsWith("--")) return false;
  if (/^[a-z][\w-]*$/.test(where)) {
    return new RegExp(where.endsWith("-") ? `\\.${where}` : `\\.${where}(?![\\w-])`).test(selector);
  }
  return selector.includes(where);
}

// Each entry: where the colours belong (empty: anywhere on the page), and the
// colours as the design writes them.
const fixture: [string[], string[]][] = JSON.parse(
  fs.readFileSync(path.join(path.dirname(fileURLToPath(import.meta.url)), "fixtures/colours.json"), "utf8"),
);

function builtStylesheet(): string {
  const dist = inject("pageDist");
  return fs.readFileSync(path.join(dist, classifyDist(dist).style), "utf8");
}

describe("the stylesheet's colours", () => {
  const rules = parseRules(builtStylesheet());
  const tokens = new Map<string, string>();
  for (const rule of rules)
    for (const [name, value] of rule.declarations) if (name.startsWith("--")) tokens.set(name, value);

  it("gives every token the value it is listed with", () => {
    const wrong: string[] = [];
    for (const [where, colours] of fixture)
      for (const name of where.filter((w) => w.startsWith("--"))) {
        const value = coloursOf(tokens.get(name) ?? "", tokens);
        for (const colour of colours)
          if (!value.includes(normalColour(colour)!)) wrong.push(`${name}: ${tokens.get(name)} is not ${colour}`);
      }
    expect(wrong).toEqual([]);
  });

  it("draws every listed colour exactly, in a rule of the element it is listed for", () => {
    const drawn = rules.map((rule) => ({
      selector: rule.selector,
      colours: new Set(
        rule.declarations.filter(([name]) => !name.startsWith("--")).flatMap(([, value]) => coloursOf(value, tokens)),
      ),
    }));
    const everywhere = new Set(drawn.flatMap((rule) => [...rule.colours]));
    const missing: string[] = [];
    for (const [where, colours] of fixture) {
      if (where.some((w) => w.startsWith("--"))) continue;
      for (const listed of colours) {
        const colour = normalColour(listed)!;
        const found =
          where.length === 0
            ? everywhere.has(colour)
            : drawn.some((rule) => rule.colours.has(colour) && where.some((w) => matches(rule.selector, w)));
        if (!found) missing.push(`${listed} for ${where.join(", ") || "the page"}`);
      }
    }
    expect(missing).toEqual([]);
  });
});
