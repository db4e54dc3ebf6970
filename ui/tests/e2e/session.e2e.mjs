// Process test of a whole session: `velmarot` processes under their own throw-away
// profiles and the test signalling server. The operator connects by the host's code,
// the host accepts through its command, both report the running session, the operator
// disconnects and both report its end. While a session runs, another operator's request
// is declined by the host at once, in words on that operator's page in both languages,
// without a dialog at the host. An operator program killed during its session and started
// again asks anew: its request ends the old session at the host and is shown there, not
// declined as busy. A program quit by SIGTERM or SIGINT during a session says bye on the
// link first: the other side ends the session without a warning about the link, and a
// host that quits is offline for operators at once. Every process it starts is killed
// before it ends.
// Usage: node tests/e2e/session.e2e.mjs <velmarot> <hv-signal-server> [screenshot folder]
import assert from "node:assert/strict";
import { mkdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { launchChromium } from "../browser/chromium.mjs";
import { answerAdminPrompt, makeProfile, repoRoot, startProcess, startSignalServer } from "./processes.mjs";

const [programPath, serverPath, shotsDir] = process.argv.slice(2);
assert.ok(programPath && serverPath, "usage: session.e2e.mjs <velmarot> <hv-signal-server>");

const builtInConfig = readFileSync(join(repoRoot, "config", "app.toml"), "utf8");
const builtInServer = "https://127.0.0.1:47800";
const STEP_LIMIT_MS = 30000;  // a few worker-loop pauses (5 s while idle) and a margin
const QUIT_LIMIT_MS = 3000 + 2000;  // the session-end notifier's limit and a margin
// What a program logs when its session's link ends without the bye that announces it.
const LINK_END_WARNING = /\bWARN\s+hv_desktop::relaybridge: doğrudan\/relay (alımı|bağlantısı) koptu/;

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

// One program under its own profile (a new one unless `profile` is given: the same device
// started again), its main window opened in the browser.
async function startSide(name, ca, base, profile = null) {
  if (!profile) {
    profile = makeProfile(`hv-e2e-${name}-`);
    profiles.push(profile);
    profile.env.HV_TLS_CERT = ca;
    profile.writeConfig(builtInConfig.replaceAll(builtInServer, base));
  }
  const run = startProcess(programPath, ["--headless"], profile.env);
  started.push(run);
  const address = await run.waitFor("stdout", /^http:\/\/127\.0\.0\.1:\d+\/index\.html\?t=[0-9a-f]+$/, 10000);
  const page = await browser.context.newPage();
  await page.goto(address);
  await page.waitForFunction(() => document.title.startsWith("Velmarot"), null, { timeout: 10000 });
  await answerAdminPrompt(page);
  const invoke = (cmd, args = {}) => page.evaluate(([c, a]) =>
    window.velmarot.invokeCommand(c, a).then((value) => ({ value }), (error) => ({ error })), [cmd, args]);
  return { run, page, invoke, profile };
}

// Lines of a program's standard error from `from` on that warn of the link's end.
function linkEndWarnings(side, from) {
  return side.run.out.stderr.slice(from).filter((line) => LINK_END_WARNING.test(line));
}

if (shotsDir) mkdirSync(shotsDir, { recursive: true });
try {
  const serverProfile = makeProfile("hv-e2e-server-");
  profiles.push(serverProfile);
  const { server, ca, base } = await startSignalServer(serverPath, serverProfile);
  started.push(server);
  browser = await launchChromium();
  const host = await startSide("host", ca, base);

  let operator = await startSide("operator", ca, base);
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

  // ---- another operator's request while the session runs: declined at once as busy ----
  await runSession();
  const acceptedRequest = (await hostStatus()).pendingRequest?.requestId;
  const second = await startSide("second", ca, base);
  const asked = await second.invoke("connect_to_device", { targetId: code });
  assert.equal(asked.value?.status, "requestPending", JSON.stringify(asked));
  // A few cycles of both loops; the server would hold the request for a minute.
  await until("the second operator told that the host is busy", async () => (await second.invoke("get_viewer_state")).value,
              (s) => s?.recent?.[0]?.lastStatus === "requestBusy");
  const busyTexts = {
    tr: ["Durum: Bilgisayar başka bir oturumda", "Bilgisayar şu anda başka bir oturumda olduğu için istek geri çevrildi."],
    en: ["Status: Computer is in another session", "The computer is in another session right now, so the request was declined."],
  };
  for (const [locale, [status, note]] of Object.entries(busyTexts)) {
    if (locale !== "tr") {
      await second.page.click('[data-menu="settings"]');
      await second.page.click('[data-tab="language"]');
      await second.page.click(`[data-locale-choice="${locale}"]`);
      await second.page.keyboard.press("Escape");
    }
    await second.page.waitForFunction(([s, n]) => document.body.innerText.includes(s) && document.body.innerText.includes(n),
                                      [status, note], { timeout: STEP_LIMIT_MS });
    if (shotsDir) await second.page.screenshot({ path: join(shotsDir, `operator-host-busy-${locale}.png`) });
  }
  // The host's user was shown nothing: its request state is the running session's.
  const during = await hostStatus();
  assert.equal(during.status, "accepted", JSON.stringify(during));
  assert.equal(during.pendingRequest?.requestId, acceptedRequest, JSON.stringify(during));
  assert.ok(during.channelEncrypted, "the running session went on");

  // ---- the operator's program is killed (SIGKILL) during the session and started again on
  // its profile: its new request ends the old session at once and is shown to the host's
  // user, long before the host would notice the dead program's silence ----
  const hostBeforeKill = host.run.out.stderr.length;
  operator.run.child.kill("SIGKILL");
  assert.ok(await operator.run.waitExit(QUIT_LIMIT_MS), "the killed operator did not end");
  await operator.page.close();
  operator = await startSide("operator", ca, base, operator.profile);
  const again = await operator.invoke("connect_to_device", { targetId: code });
  assert.equal(again.value?.status, "requestPending", JSON.stringify(again));
  const offered = await until("the new request shown at the host", hostStatus,
                              (s) => s?.status === "incoming" && s.pendingRequest?.requestId !== acceptedRequest);
  const hostSawIt = host.run.out.stderr.slice(hostBeforeKill);
  assert.ok(hostSawIt.some((l) => /the session's operator asks again/.test(l)), hostSawIt.join("\n"));
  assert.ok(hostSawIt.some((l) => /oturum sonlandı reason=lost/.test(l)), hostSawIt.join("\n"));
  assert.ok(!hostSawIt.some((l) => /operator silent/.test(l)), hostSawIt.join("\n"));
  assert.notEqual((await viewerState())?.recent?.[0]?.lastStatus, "requestBusy");
  const readmitted = await host.invoke("accept_connection", { permissions: null });
  assert.equal(readmitted.value?.status, "accepted", JSON.stringify(readmitted));
  assert.equal(readmitted.value?.pendingRequest?.requestId, offered.pendingRequest.requestId);
  await until("operator session running again", viewerState,
              (s) => s?.status === "sessionOpen" && s.channelEncrypted);
  await until("host session running again", hostStatus, (s) => s?.channelEncrypted);

  // ---- the operator quits (SIGTERM) while the session's end report cannot reach the
  // server: only its bye tells the host ----
  const hostSaid = host.run.out.stderr.length;
  server.child.kill("SIGSTOP");
  try {
    operator.run.child.kill("SIGTERM");
    const exit = await operator.run.waitExit(QUIT_LIMIT_MS);
    assert.ok(exit, `the operator did not end within ${QUIT_LIMIT_MS} ms while its report hung`);
    assert.equal(exit.code, 0);
  } finally {
    server.child.kill("SIGCONT");
  }
  // The server never heard of the end: the bye ended the host's session, not its silence.
  const hostLines = await until("the host's session ended", () => host.run.out.stderr.slice(hostSaid),
                                (lines) => lines.some((l) => /oturum sonlandı reason=remote/.test(l)));
  assert.ok(!hostLines.some((l) => /operator silent/.test(l)), hostLines.join("\n"));
  assert.deepEqual(linkEndWarnings(host, hostSaid), [], "the host warned of the link's end after the operator's quit");

  // ---- the host quits (SIGINT, as Ctrl-C) during a session ----
  operator = await startSide("operator-again", ca, base);
  await until("host online again", () => operator.invoke("recent_presence", { targetIds: [code] }),
              (r) => r.value?.[code.replaceAll(" ", "")] === "online");
  await runSession();
  const operatorSaid = operator.run.out.stderr.length;
  host.run.child.kill("SIGINT");
  const hostExit = await host.run.waitExit(QUIT_LIMIT_MS);
  assert.equal(hostExit?.code, 0, `the host did not end cleanly within ${QUIT_LIMIT_MS} ms`);
  // It told the server that it went: the operator finds it offline at once.
  assert.deepEqual((await operator.invoke("recent_presence", { targetIds: [code] })).value,
                   { [code.replaceAll(" ", "")]: "offline" });
  await until("the operator's session ended", viewerState, (s) => s && !s.sessionId && s.recent?.[0]?.lastStatus === "requestClosed");
  assert.deepEqual(linkEndWarnings(operator, operatorSaid), [], "the operator warned of the link's end after the host's quit");
  console.log("session e2e: ok");
} finally {
  await browser?.close();
  for (const p of started) await p.kill();
  for (const p of profiles) p.remove();
}
