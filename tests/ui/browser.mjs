// What every browser test of the interface starts with: the browser driver and Chromium (or exit 77, skipped, when
// either or the built interface is missing), a home of its own with XDG folders for the program, the program behind
// the test bridge with Chromium on it, and the run of the test's body with the report of a failure (a screenshot and
// the text of each page, the end of the program's standard error) and the clean-up.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { THEMES } from "./accessibility.mjs";
import { rememberPin, startBridge } from "./bridge.mjs";

const CHROMIUM = process.env.MORVANE_CHROMIUM ?? "/usr/bin/chromium";

// Chromium's driver, after checking that the test can run at all.
export function browserDriver(root, dist) {
  const driver = join(root, "tests/npm/node_modules/playwright-core");
  if (!existsSync(CHROMIUM) || !existsSync(driver)) {
    console.log(`skipped: ${existsSync(CHROMIUM) ? "playwright-core is not installed" : CHROMIUM + " is missing"}`);
    process.exit(77);
  }
  if (!existsSync(join(dist, "index.html"))) {
    console.log(`skipped: the interface is not built in ${dist}`);
    process.exit(77);
  }
  return createRequire(import.meta.url)(driver).chromium;
}

// Options of `launch` and `launchPersistentContext`: headless, and nothing that reaches out on its own.
export const launchOptions = {
  executablePath: CHROMIUM,
  headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update", "--no-first-run", "--disable-sync"],
};

// The longest one step waits for what a person would see. On a loaded two-core machine a first answer can take tens
// of seconds; the limit only decides how soon a test that is failing anyway says so.
export const patience = 120000;

// Waits until `check()` (which may be async) gives a true value, and returns it; fails naming `what` (a text, or a
// function giving it when the wait fails) after `limit`.
export async function until(check, what, limit = patience) {
  const end = Date.now() + limit;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`gave up waiting for ${typeof what === "function" ? what() : what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// Waits until the element named `label` (its aria-label) holds the focus of `page`.
export const focusOn = (page, label) =>
  until(() => page.evaluate((name) => document.activeElement?.getAttribute("aria-label") === name, label), `the focus on "${label}"`);

// Waits until `page` carries the title `title`: a panel names itself once it has drawn, which on a loaded machine can
// come after the page has loaded.
export async function titled(page, title) {
  let seen = "";
  await until(async () => (seen = await page.title()) === title, () => `the title "${title}" (the page is titled "${seen}")`);
}

// With MORVANE_UI_SCREENSHOTS naming a folder: `page` as it is now, in every theme, as <folder>/<name>_<theme>.png,
// for a person to look at; nothing otherwise. The page's own theme is put back.
export async function screenshots(page, name) {
  const folder = process.env.MORVANE_UI_SCREENSHOTS;
  if (!folder) return;
  const before = await page.evaluate(() => document.documentElement.dataset.theme ?? "");
  for (const theme of THEMES) {
    await page.evaluate(async (theme) => {
      document.documentElement.dataset.theme = theme;
      await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    }, theme);
    await page.screenshot({ path: join(folder, `${name}_${theme}.png`) });
  }
  await page.evaluate((theme) => {
    if (theme) document.documentElement.dataset.theme = theme;
    else delete document.documentElement.dataset.theme;
  }, before);
}

// A fresh home (or the given one) and the program's whole environment in it, probing only loopback.
export function testHome(prefix, home = mkdtempSync(join(tmpdir(), prefix))) {
  const env = {
    PATH: process.env.PATH ?? "/usr/bin:/bin",
    HOME: home,
    XDG_DATA_HOME: join(home, "data"),
    XDG_STATE_HOME: join(home, "state"),
    XDG_CONFIG_HOME: join(home, "config"),
    MORVANE_CONNECTIVITY_TARGETS: "127.0.0.1:9",
    // Requests the core makes on its own (link previews of an answer's addresses) go to a closed loopback port
    // instead of the address's host; loopback stand-ins are reached directly.
    http_proxy: "http://127.0.0.1:9",
    https_proxy: "http://127.0.0.1:9",
    no_proxy: "127.0.0.1,localhost",
  };
  if (process.env.MORVANE_VEC0_PATH) env.MORVANE_VEC0_PATH = process.env.MORVANE_VEC0_PATH;
  return { home, env };
}

// Screenshots (`<prefix>_<name>_failure.png` in the working folder) and texts of the pages, then the program's log.
async function reportFailure(prefix, pages, bridge) {
  for (const [name, page] of pages) {
    try {
      await page.screenshot({ path: join(process.cwd(), `${prefix}_${name}_failure.png`) });
      console.error(`${name} page text:\n` + (await page.locator("body").innerText()).slice(0, 4000));
    } catch {
      // the page is gone
    }
  }
  console.error("--- program standard error (end) ---\n" + bridge.errors().slice(-6000));
}

// Starts the program behind the test bridge with `env` and Chromium beside it: a context that remembers the PIN
// (`persistent`: with a profile folder in `home`, for tests that reload their page), with `contextOptions`. Every
// page made by `page(name)` records its errors and is in the failure report under that name. `run(body)` runs the
// test, wants no page error, then closes the browser and the program, runs `after` and removes `home` (when given), and
// ends the process with the test's status.
export async function startBrowserTest({ name, chromium, morvane, dist, home, env, persistent = false, contextOptions = {} }) {
  const bridge = await startBridge({ morvane, dist, env });
  const browser = persistent ? null : await chromium.launch(launchOptions);
  const newContext = async (options = {}) => {
    const made = await browser.newContext(options);
    made.setDefaultTimeout(patience);
    return made;
  };
  const context = persistent
    ? await chromium.launchPersistentContext(join(home, "browser"), { ...launchOptions, ...contextOptions })
    : await newContext(contextOptions);
  context.setDefaultTimeout(patience);
  await rememberPin(context);
  const pages = new Map();
  const pageErrors = [];
  return {
    bridge,
    context,
    // Another context (no PIN remembered), for a second person's view.
    newContext,
    async page(label = "page", where = context) {
      const made = persistent && where === context && pages.size === 0 && context.pages()[0] ? context.pages()[0] : await where.newPage();
      made.on("pageerror", (error) => pageErrors.push(String(error)));
      pages.set(label, made);
      return made;
    },
    async run(body, { after = [] } = {}) {
      let failed = false;
      try {
        await body();
        assert.deepEqual(pageErrors, []);
        console.log(`${name}: passed`);
      } catch (error) {
        failed = true;
        console.error(error);
        await reportFailure(name, pages, bridge);
      } finally {
        await (browser ?? context).close();
        await bridge.close();
        for (const step of after) await step();
        if (home) rmSync(home, { recursive: true, force: true });
      }
      process.exit(failed ? 1 : 0);
    },
  };
}

// The open chat's part of the page: the last chat left is kept beside it, hidden.
export const SHOWN = ".conversation-kept:not([inert])";

// The conversation of the main window's page as a person reaches it: the composer, the last answer, the state of
// being ready for the next message (the Send button is back), and asking with Enter.
export function chatView(page) {
  const composer = () => page.getByLabel("Message", { exact: true });
  const answers = () => page.locator(`${SHOWN} [data-testid="message-model"]`);
  return {
    composer,
    answers,
    lastAnswer: () => answers().last(),
    waitIdle: () => page.getByRole("button", { name: "Send" }).waitFor(),
    ask: async (text) => {
      await composer().fill(text);
      await composer().press("Enter");
    },
  };
}

// The choices of the message box (`composerBox`) whose chosen text does not fit its field in one of the themes, each
// with the theme and the room it has; with `untitled`, only those whose tooltip does not name the choice whole.
export const cutChoices = (composerBox, { untitled = false } = {}) => composerBox.locator("select").evaluateAll((selects, { themes, untitled }) => {
  const root = document.documentElement;
  const before = root.dataset.theme;
  const context = document.createElement("canvas").getContext("2d");
  const cut = [];
  for (const theme of themes) {
    root.dataset.theme = theme;
    for (const select of selects) {
      const style = getComputedStyle(select);
      context.font = style.font;
      const text = select.selectedOptions[0]?.text ?? "";
      const room = select.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
      if (context.measureText(text).width > room + 0.5 && !(untitled && select.title.includes(text)))
        cut.push(`[${theme}] ${select.getAttribute("aria-label")}: "${text}" in ${room} px`);
    }
  }
  if (before === undefined) delete root.dataset.theme;
  else root.dataset.theme = before;
  return cut;
}, { themes: THEMES, untitled });

// A temporary git repository on branch main with one commit of README.md, for tests whose model or panel works in a
// repository; `git` runs in it under the test's home.
export function gitRepository(prefix, home) {
  const repo = mkdtempSync(join(tmpdir(), prefix));
  const git = (...args) =>
    execFileSync("git", ["-C", repo, ...args], { env: { ...process.env, HOME: home, LC_ALL: "C" } });
  git("init", "-q", "-b", "main");
  writeFileSync(join(repo, "README.md"), "# Repo\n");
  git("add", "README.md");
  git("-c", "user.name=Test", "-c", "user.email=test@example.invalid", "commit", "-q", "-m", "first");
  return { repo, git };
}

// What a person sees of a view, for looking at it: with MORVANE_UI_SHOTS set to a folder, `<name>_<theme>_<size>.png`
// in it for each theme at 1024×700 and 1440×900, the page's theme and size put back after. Nothing otherwise.
export async function lookAt(page, name) {
  const folder = process.env.MORVANE_UI_SHOTS;
  if (!folder) return;
  const size = page.viewportSize();
  const theme = await page.evaluate(() => document.documentElement.dataset.theme ?? "");
  try {
    for (const [width, height] of [[1024, 700], [1440, 900]]) {
      await page.setViewportSize({ width, height });
      for (const each of THEMES) {
        await page.evaluate((value) => (document.documentElement.dataset.theme = value), each);
        await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
        await page.screenshot({ path: join(folder, `${name}_${each}_${width}x${height}.png`) });
      }
    }
  } finally {
    if (size) await page.setViewportSize(size);
    await page.evaluate((value) => {
      if (value) document.documentElement.dataset.theme = value;
      else delete document.documentElement.dataset.theme;
    }, theme);
  }
}
