// Process test of the update view in the real program: an installed copy of the program
// (a copy beside an uninstaller) reads an update manifest from a local file, signed at
// test time with a key of the test's own and naming a newer version with notes that carry
// markup. The silent check offers it with the notes as text; installing copies the staged
// test installer, shows the progress up to the restart, runs the installer and ends the
// program. Every process it starts is ended before it ends.
// Usage: node tests/e2e/update.e2e.mjs <velmarot> <hv-signal-server> [screenshot folder]
import assert from "node:assert/strict";
import { createHash, generateKeyPairSync, sign } from "node:crypto";
import { chmodSync, copyFileSync, existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { repoRoot } from "./processes.mjs";
import { Rig, until } from "./remote_desktop.mjs";

const [programPath, serverPath, shotDir] = process.argv.slice(2);
assert.ok(programPath && serverPath, "usage: update.e2e.mjs <velmarot> <hv-signal-server> [screenshot folder]");
if (shotDir) mkdirSync(shotDir, { recursive: true });

const NOTES = `New <b onclick="window.__pwned=1">"fast"</b> & 'safe' build <img src=x onerror="window.__pwned=1">`;

/** Sorted keys, no spaces: the form the program verifies the signature over. */
function canonical(value) {
  if (Array.isArray(value)) return `[${value.map(canonical).join(",")}]`;
  if (value && typeof value === "object") {
    return `{${Object.keys(value).sort().map((k) => `${JSON.stringify(k)}:${canonical(value[k])}`).join(",")}}`;
  }
  return JSON.stringify(value);
}

const rig = new Rig();
const problems = [];
try {
  await rig.startServer(serverPath);
  await rig.startBrowser();
  const profile = rig.profile("hv-e2e-update-");

  // An installed copy: the program with an uninstaller beside it.
  const installDir = join(profile.root, "install");
  mkdirSync(installDir);
  const program = join(installDir, "velmarot");
  copyFileSync(programPath, program);
  chmodSync(program, 0o755);
  writeFileSync(join(installDir, "uninstall"), "#!/bin/sh\nexit 0\n", { mode: 0o755 });

  // The test installer records that it ran.
  const marker = join(profile.root, "installer-ran");
  const installer = join(profile.root, "setup.sh");
  writeFileSync(installer, `#!/bin/sh\necho ran > '${marker}'\n`, { mode: 0o755 });
  const digest = createHash("sha256").update(readFileSync(installer)).digest("hex");

  const { publicKey, privateKey } = generateKeyPairSync("ed25519");
  const publicHex = publicKey.export({ format: "der", type: "spki" }).subarray(-32).toString("hex");
  const signed = {
    schema: 1, channel: "stable", app: "velmarot", notes: NOTES, published: "2026-01-05",
    packages: [{ platform: "linux", version: "99.0.0", kind: "nsis", url: installer, sha256Hex: digest }],
  };
  const signatureHex = sign(null, Buffer.from(canonical(signed)), privateKey).toString("hex");
  const manifest = join(profile.root, "update.json");
  writeFileSync(manifest, JSON.stringify({ ...signed, signatureHex }));

  const config = readFileSync(join(repoRoot, "config", "app.toml"), "utf8")
    .replaceAll("https://127.0.0.1:47800", rig.server.base)
    .replace(/^manifest_url = .*$/m, `manifest_url = "${manifest}"`)
    .replace(/^public_key_hex = .*$/m, `public_key_hex = "${publicHex}"`);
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
