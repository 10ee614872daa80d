// The React floor's page script: draws the screen the program drew (its HTML,
// taken from the program's own page) as React elements, with React alone, and
// sets the mark "bare:ready" once the first commit's effects run, as the
// program's main screen sets its own.
import { createElement, useEffect } from "react";
import { createRoot } from "react-dom/client";

const renamed = { class: "className", for: "htmlFor" };
// React takes these as booleans: the attribute's empty text would read false.
const booleans = new Set(["checked", "disabled", "hidden", "multiple", "readonly", "required", "selected"]);

function styleObject(text) {
  const style = {};
  for (const declaration of text.split(";")) {
    const colon = declaration.indexOf(":");
    if (colon < 0) continue;
    const name = declaration.slice(0, colon).trim();
    const key = name.startsWith("--") ? name : name.replace(/-([a-z])/g, (_, c) => c.toUpperCase());
    style[key] = declaration.slice(colon + 1).trim();
  }
  return style;
}

function toElement(node, key) {
  if (node.nodeType === Node.TEXT_NODE) return node.textContent;
  if (node.nodeType !== Node.ELEMENT_NODE) return null;
  const props = { key };
  for (const { name, value } of node.attributes) {
    if (name === "style") props.style = styleObject(value);
    else if (booleans.has(name)) props[name === "readonly" ? "readOnly" : name] = true;
    else if (name === "value") props.defaultValue = value;
    else props[renamed[name] ?? name] = value;
  }
  if (node.localName === "textarea") return createElement("textarea", { ...props, defaultValue: node.value });
  return createElement(node.localName, props, ...[...node.childNodes].map(toElement));
}

function Screen({ children }) {
  useEffect(() => {
    performance.mark("bare:ready");
  }, []);
  return children;
}

const template = document.createElement("template");
template.innerHTML = window.FLOOR_SCREEN;
const children = [...template.content.childNodes].map(toElement);
createRoot(document.getElementById("root")).render(createElement(Screen, null, ...children));
