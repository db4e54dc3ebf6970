// Process test of the program: starts `velmarot` headless under a throw-away HOME
// against the test signalling server, opens its main window in headless Chromium and
// calls commands through the real bridge; then second starts (one prints the running
// copy's address, one in the background says that the copy runs, one beside the copy
// stopped says that it did not answer, one while a stopped process holds the account's
// record of layouts says that it could not record), a broken configuration and quitting on SIGTERM
// while a command waits
// for the server, after which the open page says that the program has ended. The version
// it reports (get_app_info, the menu bar, the update checks) is the build's one version.
// Every process it starts is killed before it ends.
// Usage: node tests/e2e/program.e2e.mjs <velmarot> <hv-signal-server> <version>
import assert from "node:assert/strict";
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { userInfo } from "node:os";
import { join } from "node:path";
import { launchChromium } from "../browser/chromium.mjs";
import { makeProfile, repoRoot, startProcess, startSignalServer, testHook } from "./processes.mjs";
import { manifestFields, sha256Hex, signingKey, updateConfig } from "./update_manifest.mjs";

const [programPath, serverPath, version] = process.argv.slice(2);
assert.ok(programPath && serverPath && version, "usage: program.e2e.mjs <velmarot> <hv-signal-server> <version>");

const builtInConfig = readFileSync(join(repoRoot, "config", "app.toml"), "utf8");
const builtInServer = "https://127.0.0.1:47800";
assert.ok(builtInConfig.includes(builtInServer));
const QUIT_LIMIT_MS = 3000 + 2000;  // the session-end notifier's limit and a margin

const started = [];
const profiles = [];
let browser;
function program(profile, args = ["--headless"]) {
  const p = startProcess(programPath, args, profile.env);
  started.push(p);
  return p;
}
function profile() {
  const p = makeProfile();
  profiles.push(p);
  return p;
}

try {
  // ---- a broken configuration stops the start with exit code 101 ----
  {
    const broken = profile();
    broken.writeConfig("[app\nphase = 36\n");
    const run = program(broken);
    const exit = await run.waitExit(10000);
    assert.ok(exit, "a broken app.toml must end the start");
    assert.equal(exit.code, 101);
    const fatal = run.out.stderr.find((l) => l.startsWith("uygulama başlatılamadı: config: "));
    assert.ok(fatal, `fatal text missing from stderr:\n${run.out.stderr.join("\n")}`);
    assert.deepEqual(run.out.stdout.filter(Boolean), [], "nothing is served after a fatal start");
    // Nobody sees a desktop program's stderr: the text is kept in the logs folder too.
    const kept = readFileSync(join(broken.logsFolder, "startup-error.log"), "utf8");
    assert.ok(kept.includes(fatal), kept);
  }

  // ---- the program against the test server ----
  const host = profile();
  const signal = await startSignalServer(serverPath, host, { testHooks: true });
  const { server, ca, base } = signal;
  started.push(server);
  host.env.HV_TLS_CERT = ca;
  // A signed manifest that offers this very version: no update is newer.
  const key = signingKey();
  const manifest = join(host.root, "update.json");
  writeFileSync(manifest, key.manifest(manifestFields(
    { version, kind: "exe", url: join(host.root, "same.bin"), sha256Hex: sha256Hex("") }, { notes: "aynı sürüm" })));
  const configPath = host.writeConfig(
    updateConfig(builtInConfig.replaceAll(builtInServer, base), manifest, key.publicHex));

  const first = program(host);
  const bootstrap = await first.waitFor("stderr", /application bootstrap complete/, 10000);
  assert.ok(bootstrap.includes(`config=${configPath}`), bootstrap);
  const address = await first.waitFor("stdout", /^http:\/\/127\.0\.0\.1:\d+\/index\.html\?t=[0-9a-f]+$/, 10000);

  browser = await launchChromium();
  const page = await browser.context.newPage();
  const problems = [];
  page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
  await page.goto(address);
  await page.waitForFunction(() => document.title.startsWith("Velmarot"), null, { timeout: 10000 });
  const invoke = (cmd, args = {}) => page.evaluate(([c, a]) =>
    window.velmarot.invokeCommand(c, a).then((value) => ({ value }), (error) => ({ error })), [cmd, args]);

  const info = await invoke("get_app_info");
  assert.ok(info.value, JSON.stringify(info));
  assert.equal(info.value.phase, 36);
  assert.match(JSON.stringify(info.value), /velmarot/i);
  // ---- one version everywhere: the program's, the menu bar's and both update checks' ----
  assert.equal(info.value.version, version);
  await page.waitForSelector(".uni-menubar-version");
  assert.equal(await page.textContent(".uni-menubar-version"), `Sürüm ${version}`);
  const status = await invoke("get_update_status");
  assert.deepEqual(status.value,
                   { available: false, current: version, latest: version, notes: "aynı sürüm", published: "2026-01-05", installed: false },
                   JSON.stringify(status));
  const checked = (await invoke("check_for_updates")).value;
  assert.equal(checked?.currentVersion, version, JSON.stringify(checked));
  assert.equal(checked.updateAvailable, false);
  const pong = (await invoke("ping_backend")).value;
  assert.equal(pong?.ok, true);
  assert.equal(pong.message, "pong");
  assert.ok(Math.abs(pong.unixMs - Date.now()) < 60000);
  // The configured server answers through TLS with the throw-away CA: an unknown ID is
  // offline there (an unreachable server would answer "unknown").
  assert.deepEqual(await invoke("recent_presence", { targetIds: ["000000001"] }),
                   { value: { "000000001": "offline" } });
  assert.equal((await invoke("recent_presence", { targetIds: "000" })).error,
               "invalid args `targetIds` for command `recent_presence`: invalid type: string, expected a sequence");
  await page.screenshot({ path: join(process.env.HV_E2E_SHOTS ?? host.root, "velmarot-main.png") });
  assert.deepEqual(problems, []);

  // ---- the window commands: in a browser the page has no title bar of its own (the
  // browser's frame is there); closing `main` only hides it (its page stays served) ----
  assert.equal(await page.locator(".titlebar, [data-win]").count(), 0);
  assert.deepEqual(await invoke("get_browser_windows"), { value: [] });
  assert.deepEqual(await invoke("window_is_maximized"), { value: false });
  assert.deepEqual(await invoke("window_close"), { value: null });
  await first.waitFor("stderr", /window hidden label=main/, 5000);
  assert.equal((await invoke("ping_backend")).value?.ok, true);

  // ---- a second start shows the first one's (hidden) window and ends with code 0; the
  // first has no window of its own, so the second prints its address instead of saying
  // that a window was brought forward ----
  const before = first.out.stderr.length;
  const second = program(host, []);
  const secondExit = await second.waitExit(10000);
  assert.ok(secondExit, "the second start must end");
  assert.equal(secondExit.code, 0);
  assert.ok(second.out.stderr.some((l) => l.includes("Velmarot is already running without a window")),
            second.out.stderr.join("\n"));
  assert.ok(!second.out.stderr.some((l) => l.includes("öne getirildi")), second.out.stderr.join("\n"));
  assert.deepEqual(second.out.stdout.filter(Boolean), [address]);
  await first.waitFor("stderr", /window shown label=main/, 5000, before);

  // ---- a start in the background asks the running copy nothing and says that it runs ----
  const quiet = program(host, ["--background"]);
  const quietExit = await quiet.waitExit(10000);
  assert.equal(quietExit?.code, 0, quiet.out.stderr.join("\n"));
  assert.ok(quiet.out.stderr.some((l) => l.includes("Velmarot zaten açık; çalışan kopyanın penceresi öne getirildi")),
            quiet.out.stderr.join("\n"));
  assert.deepEqual(quiet.out.stdout.filter(Boolean), []);

  // ---- a process stopped while it holds the lock of the account's record of layouts (here
  // the throw-away account of tests/own-account.sh): a second start waits for it only
  // briefly, says that it could not record, and answers as before ----
  {
    const record = join(userInfo().homedir, ".local", "state", "velmarot-layouts");
    assert.ok(existsSync(join(record, "layouts.json")), `the first start recorded itself in ${record}`);
    const holder = startProcess("flock", [join(record, "lock"), "sh", "-c", "echo held; kill -STOP $$"], host.env);
    started.push(holder);
    await holder.waitFor("stdout", /^held$/, 10000);
    process.kill(holder.child.pid, "SIGSTOP");
    const blocked = program(host, []);
    const blockedExit = await blocked.waitExit(10000);
    await holder.kill();
    assert.equal(blockedExit?.code, 0, `a start beside a held record must end:\n${blocked.out.stderr.join("\n")}`);
    assert.ok(blocked.out.stderr.some((l) => l.startsWith("velmarot: this start's folders are not in the account's record")),
              blocked.out.stderr.join("\n"));
    assert.deepEqual(blocked.out.stdout.filter(Boolean), [address]);
  }

  // ---- a running copy that answers nothing (stopped): a second start ends by its wait, and
  // says so; the copy shows its window once it goes on ----
  const shownBefore = first.out.stderr.length;
  process.kill(first.child.pid, "SIGSTOP");
  const unanswered = program(host, []);
  const unansweredExit = await unanswered.waitExit(10000);
  process.kill(first.child.pid, "SIGCONT");
  assert.equal(unansweredExit?.code, 0, "a start beside a stopped copy must end");
  assert.ok(unanswered.out.stderr.some((l) => l.includes("Velmarot zaten açık, ancak çalışan kopya 2 saniye içinde yanıt vermedi")),
            unanswered.out.stderr.join("\n"));
  assert.deepEqual(unanswered.out.stdout.filter(Boolean), []);
  await first.waitFor("stderr", /window shown label=main/, 5000, shownBefore);

  // ---- a command stuck in a server call does not hold the quit up ----
  // The directory lookup of `connect_to_device` is answered only after a minute (the
  // program's own read time-out ends the call long before that, but after the quit's).
  const lookups = async () =>
    (await testHook(signal, "calls", { endpoint: "/v1/devices/lookup" })).calls;
  const lookupsBefore = await lookups();
  await testHook(signal, "faults", { endpoint: "/v1/devices/lookup", mode: "delay", delayMs: 60000 });
  invoke("connect_to_device", { targetId: "123 456 789" }).catch(() => {});
  const lookupBy = Date.now() + 10000;
  while (await lookups() === lookupsBefore) {
    assert.ok(Date.now() < lookupBy, "connect_to_device never asked the server");
    await new Promise((resolve) => setTimeout(resolve, 20));
  }

  // ---- SIGTERM quits as the tray's "quit" does, within the notifier's limit ----
  const asked = Date.now();
  first.child.kill("SIGTERM");
  const firstExit = await first.waitExit(QUIT_LIMIT_MS);
  assert.ok(firstExit, `the program did not end within ${QUIT_LIMIT_MS} ms of SIGTERM`);
  assert.equal(firstExit.code, 0);
  console.log(`quit took ${Date.now() - asked} ms`);
  // Its page address is dead with it.
  await assert.rejects(page.evaluate(() => window.velmarot.invokeCommand("ping_backend")));
  // ... and the page says so, what to do, and turns its controls off.
  await page.waitForSelector(".program-gone-note", { timeout: 5000 });
  assert.match(await page.textContent(".program-gone-note"), /Velmarot artık çalışmıyor.*yazdığı yeni adresi açın/s);
  assert.equal(await page.locator(".uni-menu-item:not([disabled])").count(), 0);
  await page.screenshot({ path: join(process.env.HV_E2E_SHOTS ?? host.root, "velmarot-ended.png") });
  assert.ok(!existsSync(join(host.dirs.runtime, "velmarot")) ||
            first.out.stderr.every((l) => !/panicked|terminate called/.test(l)));
  console.log("program e2e: ok");
} finally {
  await browser?.close();
  for (const p of started) await p.kill();
  for (const p of profiles) p.remove();
}
