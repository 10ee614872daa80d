// Which link texts name local files, and which URLs an agent's Markdown may
// keep.

/** The local path a link names (line and column suffixes removed), or undefined. */
export function localLinkTarget(link: string): string | undefined {
  const text = link
    .trim()
    .replace(/#L\d+(C\d+)?$/i, "")
    .replace(/:\d+(:\d+)?$/, "");
  if (text === "" || text.startsWith("#")) return undefined;
  if (/^file:/i.test(text)) return text;
  if (!/^([a-zA-Z]:[/\\]|\/|\.\/|\.\.\/)/.test(text)) return undefined;
  try {
    return decodeURI(text);
  } catch {
    return text;
  }
}

const SAFE_SCHEMES = new Set(["http", "https", "irc", "ircs", "mailto", "xmpp"]);

/** Keeps local targets, relative URLs and the safe schemes; anything else becomes "". */
export function safeUrl(url: string): string {
  if (localLinkTarget(url) !== undefined) return url;
  const colon = url.indexOf(":");
  if (colon < 0) return url;
  const slash = url.indexOf("/");
  const question = url.indexOf("?");
  const hash = url.indexOf("#");
  // A colon after a path, query or fragment start belongs to a relative URL.
  if ((slash >= 0 && colon > slash) || (question >= 0 && colon > question) || (hash >= 0 && colon > hash)) return url;
  return SAFE_SCHEMES.has(url.slice(0, colon).toLowerCase()) ? url : "";
}
