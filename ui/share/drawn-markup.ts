// What a reader sees of markup, for tests that compare the share page's
// markup with the conversation view's.

/**
 * The elements of `root` as the reader sees them: tags, attributes (sorted;
 * URLs decoded, a cell's alignment as its style) and texts, without the white
 * space between blocks that no browser draws.
 */
export function drawn(root: Element): unknown[] {
  const out: unknown[] = [];
  for (const node of root.childNodes) {
    if (node.nodeType === node.TEXT_NODE) {
      if (node.textContent!.trim() !== "" || node.parentElement?.closest("pre, code")) out.push(node.textContent);
      continue;
    }
    if (!(node instanceof Element)) continue;
    const attributes = [...node.attributes].map(({ name, value }) =>
      ["href", "src", "data-link-target"].includes(name)
        ? `${name}=${decodeURI(value)}`
        : name === "align"
          ? `style=text-align:${value}`
          : `${name}=${value}`,
    );
    out.push([node.tagName.toLowerCase(), attributes.sort(), drawn(node)]);
  }
  return out;
}

/** What a reader sees of the markup `html`. */
export function drawnMarkup(html: string): unknown[] {
  const root = document.createElement("div");
  root.innerHTML = html;
  return drawn(root);
}
