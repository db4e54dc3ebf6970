// Process test of the host's views in the real program: the program runs headless under
// throw-away user folders against the test signalling server and its main window opens
// in headless Chromium. An operator's connection request, made on the server as an
// operator's program makes it, appears with its label as text (no script runs, no policy
// violation), is accepted with chosen permissions, ended from the host, and a second one
// rejected; unattended access is turned on and off through the back end. In the browser
// the page has no title bar of its own, says why it offers no Send file, and shows the
// chat window in itself when asked for it. Screenshots go to the folder given.
// Usage: node tests/e2e/host.e2e.mjs <velmarot> <hv-signal-server> <screenshot folder>
import assert from "node:assert/strict";
import { mkdirSync, readFileSync } from "node:fs";
import { request } from "node:https";
import { join } from "node:path";
import { launchChromium, openWatchedPage } from "../browser/chromium.mjs";
import { answerAdminPrompt, makeProfile, repoRoot, startProcess, startSignalServer } from "./processes.mjs";

const [programPath, serverPath, shotDir] = process.argv.slice(2);
assert.ok(programPath && serverPath && shotDir, "usage: host.e2e.mjs <velmarot> <hv-signal-server> <shots>");
mkdirSync(shotDir, { recursive: true });

const builtInConfig = readFileSync(join(repoRoot, "config", "app.toml"), "utf8");
const builtInServer = "https://127.0.0.1:47800";
const LABEL = `<img src=x onerror="window.__pwned=1">'Ayşe · Masa "üstü" & <b>ofis</b>`;

// POSTs a JSON body to the signalling server; resolves to the status and the answer.
function post(base, ca, path, body) {
  return new Promise((resolve, reject) => {
    const text = JSON.stringify(body);
    const req = request(`${base}${path}`, {
      method: "POST", ca, headers: { "content-type": "application/json", "content-length": Buffer.byteLength(text) },
    }, (res) => {
      let answer = "";
      res.on("data", (chunk) => (answer += chunk));
      res.on("end", () => resolve({ status: res.statusCode, answer }));
    });
    req.on("error", reject);
    req.end(text);
  });
}

const started = [];
const profiles = [];
let browser;
try {
  const hostProfile = makeProfile();
  profiles.push(hostProfile);
  const { server, ca, base } = await startSignalServer(serverPath, hostProfile);
  started.push(server);
  hostProfile.env.HV_TLS_CERT = ca;
  hostProfile.writeConfig(builtInConfig.replaceAll(builtInServer, base));
  const program = startProcess(programPath, ["--headless"], hostProfile.env);
  started.push(program);
  const address = await program.waitFor("stdout", /^http:\/\/127\.0\.0\.1:\d+\/index\.html\?t=[0-9a-f]+$/, 15000);
  const caText = readFileSync(ca);

  browser = await launchChromium();
  const problems = [];
  await browser.context.addInitScript(() => {
    window.__cspViolations = [];
    document.addEventListener("securitypolicyviolation", (e) =>
      window.__cspViolations.push(`${e.violatedDirective} ${e.blockedURI}`));
  });
  const { page: host } = await openWatchedPage(browser.context, problems, "host", address, { width: 1200, height: 780 });
  await answerAdminPrompt(host);
  const invoke = (cmd, args = {}) => host.evaluate(([c, a]) =>
    window.velmarot.invokeCommand(c, a).then((value) => ({ value }), (error) => ({ error })), [cmd, args]);

  // ---- the host panel: the device's code in groups and the directory status ----
  await host.waitForSelector(".code-card .connection-code", { timeout: 15000 });
  const code = await host.textContent(".code-card .connection-code");
  assert.match(code, /^[1-9]\d{2} \d{3} \d{3}$/);
  await host.waitForSelector(".nv-server .nv-dot.ok", { timeout: 20000 });
  assert.equal(await host.getAttribute(".code-card .badge", "class"), "badge idle");
  await host.screenshot({ path: join(shotDir, "program-host-waiting.png") });

  // ---- a request from the operator: the label as text, accepted with chosen permissions ----
  const connect = async () => {
    const made = await post(base, caText, "/v1/signaling/requests", { displayId: code.replaceAll(" ", ""), viewerLabel: LABEL });
    assert.equal(made.status, 200, made.answer);
  };
  await connect();
  await host.waitForSelector(".req-modal:not(.leaving) .req-modal-label", { timeout: 20000 });
  assert.equal(await host.textContent(".req-modal-label"), LABEL);
  assert.equal(await host.locator(".req-modal img, .req-modal-label b").count(), 0);
  assert.equal(await host.getAttribute(".code-card .badge", "class"), "badge pending");
  // The screenshot once the dialog's entrance has ended. (Only key presses wait out the
  // dialog's first second; a pointer's click decides at once.)
  await host.waitForFunction(() => document.getAnimations().every((a) => a.playState !== "running"),
                             null, { timeout: 10000 });
  await host.screenshot({ path: join(shotDir, "program-host-request.png") });
  for (const name of ["keyboard", "admin"]) await host.uncheck(`.req-modal [data-perm="${name}"]`);
  await host.click('.req-modal [data-decision="accept"]');
  await host.waitForSelector(".request-card", { timeout: 15000 });
  await host.waitForSelector(".req-modal", { state: "detached" });
  assert.equal(await host.getAttribute(".code-card .badge", "class"), "badge");
  assert.equal(await host.isChecked('.request-card [data-perm="keyboard"]'), false);
  assert.equal(await host.isChecked('.request-card [data-perm="mouse"]'), true);
  await host.screenshot({ path: join(shotDir, "program-host-accepted.png") });

  // ---- in a browser: only what works there ----
  // No window buttons (the browser's own frame closes the tab) and no file chooser.
  assert.equal(await host.locator(".titlebar, [data-win]").count(), 0);
  assert.equal(await host.locator("#sendFileBtn").count(), 0);
  assert.equal(await host.textContent("#filePanel .file-send-note"),
               "Tarayıcıda bu bilgisayarın dosya seçicisi açılamaz. Operatör, bu bilgisayardaki dosyaları oturumun dosya yöneticisiyle alabilir.");
  // The chat window opens in the page, bottom right; closed, it hides; compact, it shrinks.
  const chatFrame = host.locator('.page-windows iframe[data-window="chat"]');
  await host.click('[data-host="chat"]');
  await chatFrame.waitFor({ state: "visible", timeout: 10000 });
  const chat = host.frameLocator('.page-windows iframe[data-window="chat"]');
  await chat.locator(".chat-input").waitFor({ timeout: 10000 });
  const placed = await chatFrame.boundingBox();
  assert.deepEqual([placed.width, placed.height, 1200 - placed.x - placed.width, 780 - placed.y - placed.height], [360, 480, 12, 12]);
  await host.screenshot({ path: join(shotDir, "program-host-browser-chat.png") });
  await chat.locator('[data-chat="minimize"]').click();
  await host.waitForFunction(() => document.querySelector('.page-windows iframe[data-window="chat"]')?.height === "84",
                             null, { timeout: 10000 });
  await chat.locator(".chat-bubble-mini").waitFor();
  await host.screenshot({ path: join(shotDir, "program-host-browser-chat-compact.png") });
  await chat.locator('[data-bubble="close"]').click();
  await chatFrame.waitFor({ state: "hidden", timeout: 10000 });
  await host.click('[data-host="chat"]');
  await chatFrame.waitFor({ state: "visible", timeout: 10000 });

  // ---- the host ends the session; a second request is rejected ----
  await host.click('.request-card [data-host="disconnect"]');
  await host.waitForSelector(".code-card .badge.idle", { timeout: 15000 });
  await connect();
  await host.waitForSelector(".req-modal:not(.leaving)", { timeout: 20000 });
  await host.click('.req-modal [data-decision="reject"]');
  await host.waitForSelector(".req-modal", { state: "detached" });
  await host.waitForSelector(".code-card .badge.idle");

  // ---- unattended access on and off through the back end ----
  await host.click('[data-menu="settings"]');
  await host.waitForSelector(".uni-modal .ua-form");
  await host.fill('.ua-form input[name="username"]', "destek");
  await host.fill('.ua-form input[name="password"]', "gizli-parola");
  await host.fill('.ua-form input[name="passwordRepeat"]', "gizli-parola");
  await host.check('.ua-form input[name="consent"]');
  await host.click('.ua-form button[type="submit"]');
  await host.waitForSelector(".ua-on-note strong", { timeout: 10000 });
  assert.equal(await host.textContent(".ua-on-note strong"), "destek");
  assert.deepEqual((await invoke("get_unattended_status")).value?.enabled, true);
  await host.screenshot({ path: join(shotDir, "program-host-unattended-on.png") });
  await host.click('[data-host="ua-disable"]');
  await host.waitForSelector(".uni-modal .ua-form");
  assert.deepEqual((await invoke("get_unattended_status")).value?.enabled, false);

  problems.push(...(await host.evaluate(() => window.__cspViolations)).map((v) => `policy violation: ${v}`));
  assert.equal(await host.evaluate(() => window.__pwned), undefined);
  assert.deepEqual(problems, [], "no page error and no policy violation");
  console.log("host e2e: ok");
} finally {
  await browser?.close();
  for (const p of started) await p.kill();
  for (const p of profiles) p.remove();
}
