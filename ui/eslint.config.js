// Lint rules for the page. `npm test` runs ESLint with --max-warnings 0, so a
// warning fails like an error.
import js from "@eslint/js";
import { createNodeResolver, importX } from "eslint-plugin-import-x";
import reactHooks from "eslint-plugin-react-hooks";
import globals from "globals";
import tseslint from "typescript-eslint";

const LAYER = {
  lib: "lib holds pure rules and imports nothing of the page's other folders.",
  native: "native is the shell bridge: it may use lib, nothing above it.",
  state: "state may use lib and native; views, share and boot build on it, not the other way.",
  views: "views reach the shell, the share renderer and boot only through state actions.",
  share: "the share page renders views over lib records; it never reaches state, native or boot.",
};

export default tseslint.config(
  { ignores: ["dist/**", "node_modules/**", "tests/e2e/artifacts/**"] },
  js.configs.recommended,
  ...tseslint.configs.recommended,
  reactHooks.configs.flat.recommended,
  {
    languageOptions: {
      ecmaVersion: 2022,
      sourceType: "module",
      globals: { ...globals.browser },
    },
    rules: {
      // Rejections and throws carry Error objects, so every catch can read
      // `.message` and a stack.
      "no-throw-literal": "error",
      "prefer-promise-reject-errors": "error",
      "@typescript-eslint/no-unused-vars": ["error", { argsIgnorePattern: "^_", varsIgnorePattern: "^_" }],
      eqeqeq: ["error", "always", { null: "ignore" }],
    },
  },
  {
    // The page's layers, as CMake checks the native folders' includes:
    // lib is pure; native knows only the shell; state owns the page and is
    // the views' one road to the shell; views draw; share renders views
    // into a static page; boot starts everything. Tests may reach across
    // layers to set up their fakes.
    files: ["{boot,lib,native,share,state,views}/**/*.{ts,tsx}"],
    ignores: ["**/*.test.{ts,tsx}"],
    plugins: { "import-x": importX },
    settings: {
      "import-x/extensions": [".ts", ".tsx", ".js", ".mjs"],
      "import-x/parsers": { "@typescript-eslint/parser": [".ts", ".tsx"] },
      "import-x/resolver-next": [createNodeResolver({ extensions: [".ts", ".tsx", ".js", ".mjs", ".json"] })],
    },
    rules: {
      "import-x/no-cycle": ["error", { ignoreExternal: true, includeTypes: true }],
      "import-x/no-restricted-paths": [
        "error",
        {
          basePath: import.meta.dirname,
          zones: [
            { target: "./lib", from: ["./boot", "./native", "./share", "./state", "./views"], message: LAYER.lib },
            { target: "./native", from: ["./boot", "./share", "./state", "./views"], message: LAYER.native },
            { target: "./state", from: ["./boot", "./share", "./views"], message: LAYER.state },
            { target: "./views", from: ["./boot", "./native", "./share"], message: LAYER.views },
            { target: "./share", from: ["./boot", "./native", "./state"], message: LAYER.share },
          ],
        },
      ],
    },
  },
  {
    // A component or hook stays small enough to read in one sitting: past 150
    // lines it is split into parts (sub-components, hooks that own one piece
    // of state, pure helpers in lib). Comments do not count.
    files: ["views/**/*.{ts,tsx}"],
    ignores: ["**/*.test.{ts,tsx}"],
    rules: {
      "max-lines-per-function": ["error", { max: 150, skipComments: true }],
    },
  },
  {
    // Build scripts, configs and the browser tests run in Node.
    files: ["scripts/**", "tests/**", "*.config.{js,ts}", "**/*.mjs"],
    languageOptions: { globals: { ...globals.node } },
  },
);
