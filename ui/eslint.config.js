// Lint rules for the page. `npm test` runs ESLint with --max-warnings 0, so a
// warning fails like an error.
import js from "@eslint/js";
import reactHooks from "eslint-plugin-react-hooks";
import globals from "globals";
import tseslint from "typescript-eslint";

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
    // Build scripts, configs and the browser tests run in Node.
    files: ["scripts/**", "tests/**", "*.config.{js,ts}", "**/*.mjs"],
    languageOptions: { globals: { ...globals.node } },
  },
);
