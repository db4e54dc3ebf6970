// Process test of scripts/run.sh: it starts the signalling server on the address the
// configuration names and the program headless; the printed main window opens in
// headless Chromium and reaches that server; stopping the script ends both.
// Usage: node tests/e2e/run-script.e2e.mjs <build folder>
import assert from "node:assert/strict";
import { readFileSync, rmSync } from "node:fs";
import { createConnection, createServer } from "node:net";
import { join } from "node:path";
import { launchChromium } from "../browser/chromium.mjs";
import { makeProfile, repoRoot, startProcess } from "./processes.mjs";

const [buildDir] = process.argv.slice(2);
assert.ok(buildDir, "usage: run-script.e2e.mjs <build folder>");
const script = join(repoRoot, "scripts", "run.sh");
const builtInServer = "https://127.0.0.1:47800";
const builtInConfig = readFileSync(join(repoRoot, "config", "app.toml"), "utf8");
assert.match(builtInConfig, /^signaling_url = "https:\/\/127\.0\.0\.1:47800"$/m);

function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer().listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    }).on("error", reject);
  });
}
function portAnswers(port) {
  return new Promise((resolve) => {
    const c = createConnection({ host: "127.0.0.1", port }, () => { c.destroy(); resolve(true); });
    c.on("error", () => resolve(false));
  });
}

const profile = makeProfile("hv-run-");
let run;
let browser;
try {
  // The user's configuration names the server: run.sh starts it there.
  const port = await freePort();
  const url = `https://127.0.0.1:${port}`;
  profile.writeConfig(builtInConfig.replaceAll(builtInServer, url));
  run = startProcess("bash", [script, "--headless"], { ...profile.env, HV_BUILD_DIR: buildDir });
  await run.waitFor("stderr", new RegExp(`^run\\.sh: signalling server on ${url}$`), 15000);
  const address = await run.waitFor("stdout", /^http:\/\/127\.0\.0\.1:\d+\/index\.html\?t=[0-9a-f]+$/, 15000);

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

  // Without a configuration of the user's the built-in address is used.
  rmSync(join(profile.configFolder, "app.toml"));
  if (await portAnswers(47800)) {
    console.log("port 47800 is in use here: the built-in address is not started again");
  } else {
    run = startProcess("bash", [script, "--headless"], { ...profile.env, HV_BUILD_DIR: buildDir });
    await run.waitFor("stderr", /^run\.sh: signalling server on https:\/\/127\.0\.0\.1:47800$/, 15000);
    await run.waitFor("stdout", /^http:\/\/127\.0\.0\.1:\d+\//, 15000);
    run.child.kill("SIGTERM");
    assert.ok(await run.waitExit(10000), "run.sh did not end on SIGTERM");
  }
  console.log("run.sh e2e: ok");
} finally {
  await browser?.close();
  await run?.kill();
  profile.remove();
}
