// Starts Debian's Chromium through playwright-core: headless, no sandbox (CI runs as
// root), nothing fetched in the background, a fresh profile removed on close, which is also
// its home (its crash reports and settings cache stay out of the user's); every page
// records the content-security-policy violations it meets in `window.__cspViolations`.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";

export const chromiumPath = process.env.HV_CHROMIUM ?? "/usr/bin/chromium";

export async function launchChromium({ env = process.env, ...options } = {}) {
  const profile = mkdtempSync(join(tmpdir(), "hv-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking",
           "--disable-component-update", "--disable-sync", "--no-first-run"],
    env: { ...env, HOME: profile, XDG_CONFIG_HOME: join(profile, "config"), XDG_CACHE_HOME: join(profile, "cache") },
    ...options,
  });
  await recordPolicyViolations(context);
  return {
    context,
    profile,
    async close() {
      await context.close().catch(() => {});
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

/** Collects the content-security-policy violations of every page in `window.__cspViolations`. */
function recordPolicyViolations(context) {
  return context.addInitScript(() => {
    window.__cspViolations = [];
    document.addEventListener("securitypolicyviolation", (e) =>
      window.__cspViolations.push(`${e.violatedDirective} ${e.blockedURI}`));
  });
}

/**
 * Opens `url` in a new page of `context` at `viewport`; console errors and page errors are
 * added to `problems` under `name`. Answers the page and the navigation's response.
 */
export async function openWatchedPage(context, problems, name, url, viewport) {
  const page = await context.newPage();
  await page.setViewportSize(viewport);
  page.on("console", (m) => { if (m.type() === "error") problems.push(`${name} console: ${m.text()}`); });
  page.on("pageerror", (e) => problems.push(`${name} page error: ${e.message}`));
  const response = await page.goto(url);
  return { page, response };
}

/**
 * Resolves once every animation of `page` that ends (opening and closing ones, not a
 * spinner's endless turn) has ended: the page then shows its state at rest.
 */
export function animationsDone(page) {
  return page.evaluate(() => Promise.all(document.getAnimations()
    .filter((a) => a.effect?.getComputedTiming().endTime !== Infinity)
    .map((a) => a.finished.catch(() => {}))));
}
