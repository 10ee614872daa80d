// An answer as a coding agent streams it: prose with inline code, headings,
// bullet and numbered lists, code fences and quotes, in pieces of a few
// characters each (about a model's token). The same count gives the same
// pieces, so a bench can tell when all of them are in.

const sections = [
  (n) => `### Step ${n}: what changed\n\n`,
  (n) =>
    `I read \`src/store.ts\` and \`src/view.tsx\` before touching anything. The loader in step ${n} checked the ` +
    `version only after parsing the whole file, so an old file failed halfway through with a confusing error. ` +
    `Now it reads the header first, upgrades through the migration table, and writes the result back once.\n\n`,
  (n) =>
    `- \`src/store.ts\`: validate the version before reading, upgrade old formats (${n} migrations so far);\n` +
    `- \`src/view.tsx\`: render only the rows near the viewport and place them by measured height;\n` +
    `- \`tests/store.test.ts\`: cover the old format, an empty file and a damaged one.\n\n`,
  (n) =>
    "```ts\n" +
    "export function upgrade(raw: unknown): Store {\n" +
    "  const version = typeof raw === 'object' && raw && 'version' in raw ? Number(raw.version) : 0;\n" +
    `  let store = raw as Store; // step ${n}\n` +
    "  for (let v = version; v < CURRENT; v++) store = MIGRATIONS[v](store);\n" +
    "  return { ...store, version: CURRENT };\n" +
    "}\n" +
    "```\n\n",
  (n) =>
    `All ${n * 3} tests pass. The migration happens once, when the file is read; every later write uses the new ` +
    `format. A damaged file is kept as it was and the user is told, instead of its content being dropped.\n\n`,
  () =>
    "1. Check that the old data reads back completely;\n" +
    "2. check that what is written back matches the new format;\n" +
    "3. open it once in the real window and try scrolling and selection.\n\n",
  () => "> Note: do not write the same file from two processes while it migrates.\n\n",
];

/** The first `count` pieces of the answer. */
export function agentAnswerPieces(count) {
  const pieces = [];
  for (let n = 1; pieces.length < count; n++) {
    for (const section of sections) {
      for (const [piece] of section(n).matchAll(/\s*[^\s]{1,5}|\s+/g)) {
        if (pieces.length === count) break;
        pieces.push(piece);
      }
    }
  }
  return pieces;
}
