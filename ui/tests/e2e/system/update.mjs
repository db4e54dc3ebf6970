// The update on the host: its program, installed (beside an uninstaller) and started on
// its own profile with a configuration that names a manifest on a loopback server,
// signed with a key made now. The silent check offers the newer version; a download
// whose bytes are not the signed digest is refused and nothing runs; the right one is
// downloaded, verified and started, the installer leaves its marker and the program
// ends. The host is then started again as it was, with the same identity.
import assert from "node:assert/strict";
import { existsSync, readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { hostCode, until } from "../remote_desktop.mjs";
import {
  installedCopy, manifestFields, markerInstaller, serveFiles, sha256Hex, signingKey, updateConfig,
} from "../update_manifest.mjs";
import { logLines, shot, startSideAgain, stopSide } from "./world.mjs";

// The back end's text, then the next step the page adds to it.
const REFUSED = "Güncelleme doğrulanamadı veya uygulanamadı. İnternet bağlantınızı denetleyip daha sonra yeniden " +
  "deneyin; sorun sürerse ayrıntılar günlük dosyasındadır.";
const VERSION = "99.0.0";
const VERIFIED_LOG = "güncelleme indirildi ve doğrulandı";

export async function run(world) {
  const code = await hostCode(world.host, world.operator);
  const profile = world.host.profile;
  const configPath = join(profile.configFolder, "app.toml");
  const ownConfig = readFileSync(configPath, "utf8");
  const staging = join(profile.dirs.data, "halvernis", "Velmarot", "data", "updates", "staging");
  // The installed program and the installer's marker live outside the profile.
  const outside = world.rig.profile("hv-e2e-installed-").root;
  const program = installedCopy(world.paths.program, join(outside, "install"));
  const marker = join(outside, "installer-ran");
  const installer = Buffer.from(markerInstaller(marker));
  // Same length, other bytes, and still a script that would leave a marker if it ran.
  const tampered = Buffer.from(installer.toString().replace('"ran', '"RAN'));
  assert.equal(tampered.length, installer.length);
  assert.notDeepEqual(tampered, installer);

  const files = await serveFiles();
  const problems = [];
  try {
    const key = signingKey();
    files.put("/update.json", key.manifest(manifestFields(
      { version: VERSION, url: files.url("/Velmarot-Setup.sh"), sha256Hex: sha256Hex(installer) },
      { notes: "Sistem testi sürümü" })));
    files.put("/Velmarot-Setup.sh", tampered);
    profile.writeConfig(updateConfig(ownConfig, files.url("/update.json"), key.publicHex));
    await stopSide(world, "host");
    const side = await startSideAgain(world, "host", { program, problems });
    const page = side.page;
    // The host's person looks at the host's window while it updates.
    await page.bringToFront();
    assert.equal(await hostCode(side, world.operator), code, "the same identity after the restart");

    // ---- the silent check offers the newer version of the installed copy ----
    await page.waitForSelector('.uni-modal[data-kind="update"] [data-update="install"]', { timeout: 20000 });
    assert.match(await page.textContent(".uni-modal .uni-status.warn"), new RegExp(VERSION.replaceAll(".", "\\.")));
    const offered = await side.invoke("get_update_status");
    assert.deepEqual([offered.value?.available, offered.value?.latest, offered.value?.installed], [true, VERSION, true],
                     JSON.stringify(offered));

    // ---- a download that is not what the manifest signed: refused, nothing runs ----
    await page.click('[data-update="install"]');
    await page.waitForSelector(".uni-modal .uni-notice.err", { timeout: 30000 });
    assert.equal(await page.textContent(".uni-modal .uni-notice.err"), REFUSED);
    await shot(world, page, "update-tampered-refused");
    assert.ok(files.requests.includes("/Velmarot-Setup.sh"), "the package was fetched");
    assert.equal(existsSync(marker), false, "the tampered installer did not run");
    assert.deepEqual(existsSync(staging) ? readdirSync(staging) : [], [], "no tampered file is kept");
    assert.equal(await side.run.waitExit(0), null, "the program keeps running");
    assert.equal(await page.isDisabled('[data-update="install"]'), false);
    assert.equal(logLines(profile, VERIFIED_LOG).length, 0);

    // ---- the signed download: verified, started, and the program ends ----
    files.put("/Velmarot-Setup.sh", installer);
    await page.click('[data-update="install"]');
    await page.waitForFunction(() => document.querySelector(".uni-update-progress progress")?.value === 100,
                               null, { timeout: 30000 });
    await until("installer run", () => existsSync(marker), (ok) => ok, 15000);
    // An installed copy starts its installer without arguments.
    assert.equal(readFileSync(marker, "utf8").trim(), "ran");
    const exit = await side.run.waitExit(15000);
    assert.deepEqual(exit, { code: 0, signal: null }, "the program ends after starting the installer");
    assert.deepEqual(readdirSync(staging), [`Velmarot-Setup-${VERSION}`]);
    assert.equal(logLines(profile, VERIFIED_LOG).length, 1);
    await page.close();
    // The page lost its program; nothing else may have gone wrong.
    const unexpected = problems.filter((p) => !/WebSocket|ERR_CONNECTION_REFUSED|net::/.test(p));
    assert.deepEqual(unexpected, [], "no console error");
  } finally {
    await files.close();
    profile.writeConfig(ownConfig);
  }

  // ---- the host as it was: the world's program, its own configuration, the same code ----
  const again = await startSideAgain(world, "host");
  assert.equal(await hostCode(again, world.operator), code, "the same identity after the update");
}
