// The interface's lint over every source file of ui/src: the rules of hooks and the dependencies of effects, and no
// call of the core past the typed commands. The packages are the test peers' (tests/npm); CTest runs it as ui_lint.
import { createRequire } from "node:module";
import { fileURLToPath } from "node:url";
import { dirname, join } from "node:path";

const here = dirname(fileURLToPath(import.meta.url));
const peers = createRequire(join(here, "../npm/package.json"));
const parser = peers("@typescript-eslint/parser");
const hooks = peers("eslint-plugin-react-hooks");

export default [
  {
    files: ["**/*.ts", "**/*.tsx"],
    languageOptions: { parser, parserOptions: { ecmaFeatures: { jsx: true }, sourceType: "module" } },
    plugins: { "react-hooks": hooks },
    rules: {
      "react-hooks/rules-of-hooks": "error",
      "react-hooks/exhaustive-deps": "error",
    },
  },
  // The core is called through `call` (ui/src/commands.ts), whose arguments the command table types; only the
  // transport itself and the relay, which passes a browser's calls on by name, invoke directly.
  {
    files: ["**/*.ts", "**/*.tsx"],
    ignores: ["**/src/transport.ts", "**/src/relay.ts", "**/src/commands.ts", "**/*.test.ts", "**/*.test.tsx"],
    rules: {
      "no-restricted-syntax": ["error", {
        selector: "CallExpression[callee.property.name='invoke']",
        message: "Call the core through call() in commands.ts, whose arguments are checked against the command table.",
      }],
    },
  },
];
