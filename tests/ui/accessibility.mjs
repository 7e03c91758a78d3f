// The accessibility check of a page in every theme: axe-core (tests/npm) run in the page on what is on screen now,
// for the WCAG 2 A and AA rules (text contrast among them). A test calls it once the view it checks is drawn.

import { readFileSync } from "node:fs";
import { join } from "node:path";

export const THEMES = ["dark", "light", "parchment"];

// One line per failing element: the theme, the rule, the element, and axe's own account (for contrast, the two
// colours and their ratio).
function describe(theme, violations) {
  const lines = [];
  for (const violation of violations)
    for (const node of violation.nodes)
      lines.push(`[${theme}] ${violation.id}: ${node.target.join(" ")}\n    ${node.failureSummary?.replace(/\n/g, "\n    ")}`);
  return lines;
}

// Runs the check on `include` (a selector; the whole page by default) in each theme, then puts the page's own theme
// back. Throws one error listing every failure of every theme.
export async function checkAccessibility(page, root, { include = "body", themes = THEMES } = {}) {
  // Evaluated through the driver: the page's own policy allows no script of another origin or inline.
  if (!(await page.evaluate(() => typeof window.axe === "object")))
    await page.evaluate(readFileSync(join(root, "tests/npm/node_modules/axe-core/axe.min.js"), "utf8"));
  const before = await page.evaluate(() => document.documentElement.dataset.theme ?? "");
  const failures = [];
  try {
    for (const theme of themes) {
      const violations = await page.evaluate(async ({ theme, include }) => {
        document.documentElement.dataset.theme = theme;
        await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
        const result = await window.axe.run(include, { runOnly: { type: "tag", values: ["wcag2a", "wcag2aa"] }, resultTypes: ["violations"] });
        return result.violations.map((v) => ({ id: v.id, nodes: v.nodes.map((n) => ({ target: n.target, failureSummary: n.failureSummary })) }));
      }, { theme, include });
      failures.push(...describe(theme, violations));
    }
  } finally {
    await page.evaluate((theme) => {
      if (theme) document.documentElement.dataset.theme = theme;
      else delete document.documentElement.dataset.theme;
    }, before);
  }
  if (failures.length) throw new Error(`accessibility check failed on ${include}:\n` + failures.join("\n"));
}
