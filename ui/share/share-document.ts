// Renders a conversation as a static share page. Placeholder until the share
// renderer lands: a page without script, as every share page must be.

export function renderShareDocument(title: string): string {
  const escaped = title.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
  return `<!doctype html><html lang="zh-CN"><head><meta charset="utf-8"><title>${escaped}</title></head><body></body></html>`;
}
