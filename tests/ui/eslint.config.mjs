// The interface's lint: the rules of hooks and the dependencies of effects, over every source file of ui/src. The
// packages are the test peers' (tests/npm); CTest runs it as ui_lint.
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
];
