// Process test of a whole session: two `velmarot` processes under their own throw-away
// profiles and the test signalling server. The operator connects by the host's code,
// the host accepts through its command, both report the running session, the operator
// disconnects and both report its end. Every process it starts is killed before it ends.
// Usage: node tests/e2e/session.e2e.mjs <velmarot> <hv-signal-server>
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { launchChromium } from "../browser/chromium.mjs";
import { makeProfile, repoRoot, startProcess, startSignalServer } from "./processes.mjs";

const [programPath, serverPath] = process.argv.slice(2);
assert.ok(programPath && serverPath, "usage: session.e2e.mjs <velmarot> <hv-signal-server>");

const builtInConfig = readFileSync(join(repoRoot, "config", "app.toml"), "utf8");
const builtInServer = "https://127.0.0.1:47800";
const STEP_LIMIT_MS = 30000;  // a few worker-loop pauses (5 s while idle) and a margin
const QUIT_LIMIT_MS = 3000 + 2000;  // the session-end notifier's limit and a margin

const started = [];
const profiles = [];
let browser;

// Polls `read` until `done` holds for its value; fails after `ms`.
async function until(what, read, done, ms = STEP_LIMIT_MS) {
  const end = Date.now() + ms;
  let last;
  while (Date.now() < end) {
    last = await read();
    if (done(last)) return last;
    await new Promise((r) => setTimeout(r, 200));
  }
  assert.fail(`${what} not reached within ${ms} ms; last answer ${JSON.stringify(last)}`);
}

// One program under its own profile, its main window opened in the browser.
async function startSide(name, ca, base) {
  const profile = makeProfile(`hv-e2e-${name}-`);
  profiles.push(profile);
  profile.env.HV_TLS_CERT = ca;
  profile.writeConfig(builtInConfig.replaceAll(builtInServer, base));
  const run = startProcess(programPath, ["--headless"], profile.env);
  started.push(run);
  const address = await run.waitFor("stdout", /^http:\/\/127\.0\.0\.1:\d+\/index\.html\?t=[0-9a-f]+$/, 10000);
  const page = await browser.context.newPage();
  await page.goto(address);
  await page.waitForFunction(() => document.title.startsWith("Velmarot"), null, { timeout: 10000 });
  const invoke = (cmd, args = {}) => page.evaluate(([c, a]) =>
    window.velmarot.invokeCommand(c, a).then((value) => ({ value }), (error) => ({ error })), [cmd, args]);
  return { run, invoke };
}

try {
  const serverProfile = makeProfile("hv-e2e-server-");
  profiles.push(serverProfile);
  const { server, ca, base } = await startSignalServer(serverPath, serverProfile);
  started.push(server);
  browser = await launchChromium();
  const host = await startSide("host", ca, base);
  const operator = await startSide("operator", ca, base);

  const hostStatus = async () => (await host.invoke("get_client_status")).value;
  const viewerState = async () => (await operator.invoke("get_viewer_state")).value;
  const code = (await hostStatus()).displayId;
  assert.match(code, /^\d{3} \d{3} \d{3}$/);
  // The host is known to the directory once its loop has reported its presence.
  await until("host online", () => operator.invoke("recent_presence", { targetIds: [code] }),
              (r) => r.value?.[code.replaceAll(" ", "")] === "online");

  async function runSession() {
    const requested = await operator.invoke("connect_to_device", { targetId: code });
    assert.equal(requested.value?.status, "requestPending", JSON.stringify(requested));
    await until("request at the host", hostStatus, (s) => s?.pendingRequest);
    const accepted = await host.invoke("accept_connection", { permissions: null });
    assert.equal(accepted.value?.status, "accepted", JSON.stringify(accepted));
    await until("operator session running", viewerState,
                (s) => s?.status === "sessionOpen" && s.channelEncrypted);
    await until("host session running", hostStatus, (s) => s?.channelEncrypted);
  }

  // ---- a session, ended by the operator ----
  await runSession();
  const closed = await operator.invoke("disconnect_viewer_session");
  assert.equal(closed.value?.status, "requestClosed", JSON.stringify(closed));
  await until("host back to waiting", hostStatus, (s) => s?.status === "waiting" && !s.secureSessionId);

  // ---- quitting while the session's end report cannot reach the server ----
  await runSession();
  server.child.kill("SIGSTOP");
  try {
    operator.run.child.kill("SIGTERM");
    const exit = await operator.run.waitExit(QUIT_LIMIT_MS);
    assert.ok(exit, `the operator did not end within ${QUIT_LIMIT_MS} ms while its report hung`);
    assert.equal(exit.code, 0);
  } finally {
    server.child.kill("SIGCONT");
  }
  console.log("session e2e: ok");
} finally {
  await browser?.close();
  for (const p of started) await p.kill();
  for (const p of profiles) p.remove();
}
