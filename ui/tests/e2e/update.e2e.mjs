// Process test of the update view in the real program: an installed copy of the program
// (a copy beside an uninstaller) reads an update manifest from a local file, signed at
// test time with a key of the test's own and naming a newer version with notes that carry
// markup. The silent check offers it with the notes as text; installing copies the staged
// test installer, shows the progress up to the restart, runs the installer and ends the
// program. Every process it starts is ended before it ends.
// Usage: node tests/e2e/update.e2e.mjs <velmarot> <hv-signal-server> [screenshot folder]
import assert from "node:assert/strict";
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { repoRoot } from "./processes.mjs";
import { Rig, until } from "./remote_desktop.mjs";
import {
  installedCopy, manifestFields, markerInstaller, sha256Hex, signingKey, updateConfig,
} from "./update_manifest.mjs";

const [programPath, serverPath, shotDir] = process.argv.slice(2);
assert.ok(programPath && serverPath, "usage: update.e2e.mjs <velmarot> <hv-signal-server> [screenshot folder]");
if (shotDir) mkdirSync(shotDir, { recursive: true });

const NOTES = `New <b onclick="window.__pwned=1">"fast"</b> & 'safe' build <img src=x onerror="window.__pwned=1">`;

const rig = new Rig();
const problems = [];
try {
  await rig.startServer(serverPath);
  await rig.startBrowser();
  const profile = rig.profile("hv-e2e-update-");

  // An installed copy: the program with an uninstaller beside it.
  const program = installedCopy(programPath, join(profile.root, "install"));

  // The test installer records that it ran.
  const marker = join(profile.root, "installer-ran");
  const installer = join(profile.root, "setup.sh");
  writeFileSync(installer, markerInstaller(marker), { mode: 0o755 });

  const key = signingKey();
  const manifest = join(profile.root, "update.json");
  writeFileSync(manifest, key.manifest(manifestFields(
    { version: "99.0.0", url: installer, sha256Hex: sha256Hex(readFileSync(installer)) }, { notes: NOTES })));

  const config = updateConfig(readFileSync(join(repoRoot, "config", "app.toml"), "utf8")
    .replaceAll("https://127.0.0.1:47800", rig.server.base), manifest, key.publicHex);
  profile.env.HV_TLS_CERT = rig.server.ca;
  profile.writeConfig(config);

  const side = await rig.startSide(program, "update", { profile, problems });
  const page = side.page;

  // ---- the silent check offers the update; its notes are text ----
  await page.waitForSelector('.uni-modal[data-kind="update"] .upd-notes', { timeout: 20000 });
  assert.equal(await page.textContent(".upd-notes"), NOTES);
  assert.match(await page.textContent(".uni-status.warn"), /99\.0\.0/);
  assert.equal(await page.locator(".uni-modal img, .uni-modal .upd-notes b").count(), 0);
  if (shotDir) await page.screenshot({ path: join(shotDir, "update-e2e-offer.png") });

  // ---- installing: progress up to the restart, the installer runs, the program ends ----
  await page.click('[data-update="install"]');
  await page.waitForSelector(".uni-update-progress");
  await page.waitForFunction(() => document.querySelector(".uni-update-progress progress")?.value === 100,
                             null, { timeout: 30000 });
  assert.equal(await page.isDisabled('[data-update="install"]'), true);
  await until("installer run", () => existsSync(marker), (ok) => ok);
  const exit = await side.run.waitExit(15000);
  assert.ok(exit, "the program ends after starting the installer");
  if (shotDir) await page.screenshot({ path: join(shotDir, "update-e2e-installing.png") });
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  // The connection to the ended program is lost; nothing else may have gone wrong.
  const unexpected = problems.filter((p) => !/WebSocket|ERR_CONNECTION_REFUSED|net::/.test(p));
  assert.deepEqual(unexpected, [], "no console error");
  console.log("update e2e: ok");
} catch (error) {
  const shown = await rig.browser?.context.pages().at(-1)?.evaluate(() => document.querySelector(".uni-modal")?.innerText)
    .catch(() => "");
  if (shown) console.error("update modal:\n" + shown);
  if (problems.length) console.error("page problems:\n" + problems.join("\n"));
  throw error;
} finally {
  await rig.close();
}
