// Process test of scripts/run.sh: it starts the signalling server on the address the
// configuration names and the program headless; the printed main window opens in
// headless Chromium and reaches that server; stopping the script ends both and leaves
// no file of theirs behind; a start right after a quit takes the same addresses again.
// Usage: node tests/e2e/run-script.e2e.mjs <build folder>
import assert from "node:assert/strict";
import { existsSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { createConnection } from "node:net";
import { join } from "node:path";
import { launchChromium } from "../browser/chromium.mjs";
import { freePort, makeProfile, repoRoot, startProcess } from "./processes.mjs";

const [buildDir] = process.argv.slice(2);
assert.ok(buildDir, "usage: run-script.e2e.mjs <build folder>");
const script = join(repoRoot, "scripts", "run.sh");
const builtInServer = "https://127.0.0.1:47800";
const builtInConfig = readFileSync(join(repoRoot, "config", "app.toml"), "utf8");
assert.match(builtInConfig, /^signaling_url = "https:\/\/127\.0\.0\.1:47800"$/m);

function portAnswers(port) {
  return new Promise((resolve) => {
    const c = createConnection({ host: "127.0.0.1", port }, () => { c.destroy(); resolve(true); });
    c.on("error", () => resolve(false));
  });
}

const ADDRESS = /^open this address in a browser: (http:\/\/127\.0\.0\.1:\d+\/index\.html\?t=[0-9a-f]+)$/;

// Starts run.sh and waits for its server line and the main window's address.
async function startRun(env, serverLine) {
  const run = startProcess("bash", [script, "--headless"], env);
  await run.waitFor("stderr", serverLine, 15000);
  const line = await run.waitFor("stdout", ADDRESS, 15000);
  return { run, address: ADDRESS.exec(line)[1] };
}

const profile = makeProfile("hv-run-");
let run;
let browser;
try {
  // The user's configuration names the server: run.sh starts it there.
  const port = await freePort();
  const url = `https://127.0.0.1:${port}`;
  profile.writeConfig(builtInConfig.replaceAll(builtInServer, url));
  const env = { ...profile.env, HV_BUILD_DIR: buildDir };
  const serverLine = new RegExp(`^run\\.sh: signalling server on ${url}$`);
  let address;
  ({ run, address } = await startRun(env, serverLine));

  browser = await launchChromium();
  const page = await browser.context.newPage();
  await page.goto(address);
  await page.waitForFunction(() => document.title.startsWith("Velmarot"), null, { timeout: 10000 });
  const presence = await page.evaluate(() =>
    window.velmarot.invokeCommand("recent_presence", { targetIds: ["000000001"] }));
  assert.deepEqual(presence, { "000000001": "offline" }, "the program reaches the server run.sh started");

  run.child.kill("SIGTERM");
  const exit = await run.waitExit(10000);
  assert.ok(exit, "run.sh did not end on SIGTERM");
  assert.equal(await portAnswers(port), false, "the signalling server outlived run.sh");
  assert.equal(await portAnswers(Number(new URL(address).port)), false, "the program outlived run.sh");
  // A clean quit leaves nothing of the run behind: no instance lock or socket, no CA.
  assert.deepEqual(readdirSync(profile.dirs.runtime), [], "files left in the runtime folder");
  assert.equal(existsSync(join(profile.dirs.home, ".local", "state", "velmarot-run")), false,
               "the server's CA outlived it");

  // Started again at once (the connections of the first run are still closing), the
  // server takes its address again.
  ({ run, address } = await startRun(env, serverLine));
  run.child.kill("SIGTERM");
  assert.ok(await run.waitExit(10000), "run.sh did not end on SIGTERM");

  // Without a configuration of the user's the built-in address is used.
  // Another process on this machine may hold that port, or take it as any socket's
  // ephemeral port at any moment: only the script's own answer tells.
  rmSync(join(profile.configFolder, "app.toml"));
  run = startProcess("bash", [script, "--headless"], { ...profile.env, HV_BUILD_DIR: buildDir });
  const said = await run.waitFor("stderr", /^run\.sh: (signalling server on|.*did not start|.*taken by a server)/, 15000);
  if (said.includes("signalling server on https://127.0.0.1:47800")) {
    await run.waitFor("stdout", ADDRESS, 15000);
    run.child.kill("SIGTERM");
    assert.ok(await run.waitExit(10000), "run.sh did not end on SIGTERM");
  } else {
    assert.ok(await run.waitExit(10000), "run.sh did not end when the built-in address was taken");
    const inUse = run.out.stderr.some((l) => /127\.0\.0\.1:47800: Address already in use|taken by a server/.test(l));
    assert.ok(inUse, `run.sh failed on the built-in address: ${run.out.stderr.join(" | ")}`);
    console.log("port 47800 is in use here: the built-in address is not started again");
  }
  console.log("run.sh e2e: ok");
} finally {
  await browser?.close();
  await run?.kill();
  profile.remove();
}
