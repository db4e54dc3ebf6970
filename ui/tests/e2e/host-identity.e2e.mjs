// Process test of the operator's trust in a host's identity, with a substituting proxy
// between the operator and the test signalling server. Two `velmarot` processes under
// throw-away profiles: the host talks to the server directly, the operator through a
// plain-HTTP proxy on loopback that passes every call on unchanged until it is told to
// substitute the host's channel key in the handshake it hands over, as a hostile server
// would. An honest session shows the same fingerprint on both sides and marks the first
// contact; the substituted key ends the attempt with the status the front end tells in
// words, and the pin file keeps the host's key. Every process it starts is killed.
// Usage: node tests/e2e/host-identity.e2e.mjs <velmarot> <hv-signal-server>
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { createServer, request as httpRequest } from "node:http";
import { request as httpsRequest } from "node:https";
import { join } from "node:path";
import { launchChromium } from "../browser/chromium.mjs";
import { makeProfile, repoRoot, startProcess, startSignalServer } from "./processes.mjs";

const [programPath, serverPath] = process.argv.slice(2);
assert.ok(programPath && serverPath, "usage: host-identity.e2e.mjs <velmarot> <hv-signal-server>");

const builtInConfig = readFileSync(join(repoRoot, "config", "app.toml"), "utf8");
const builtInServer = "https://127.0.0.1:47800";
const STEP_LIMIT_MS = 30000;  // a few worker-loop pauses (5 s while idle) and a margin

const started = [];
const profiles = [];
let browser;
let proxy;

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

// A plain-HTTP proxy on loopback in front of the HTTPS server. While `substitute` is on,
// the handshake it hands over carries another channel key than the one the host signed.
function startProxy(base, ca) {
  const state = { substitute: false, substituted: 0 };
  const target = new URL(base);
  const server = createServer((req, res) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => {
      const headers = { ...req.headers, host: target.host };
      const upstream = httpsRequest({
        hostname: target.hostname, port: target.port, path: req.url, method: req.method, headers,
        ca: readFileSync(ca),
      }, (up) => {
        const body = [];
        up.on("data", (c) => body.push(c));
        up.on("end", () => {
          let text = Buffer.concat(body);
          if (state.substitute && req.method === "GET" && /\/v1\/sessions\/[^/]+\/handshake$/.test(req.url)
              && up.statusCode === 200) {
            const doc = JSON.parse(text.toString("utf8"));
            if (doc.clientPublicHex) {
              doc.clientPublicHex = "5".repeat(64);
              state.substituted += 1;
            }
            text = Buffer.from(JSON.stringify(doc));
          }
          const out = { ...up.headers, "content-length": String(text.length) };
          delete out["transfer-encoding"];
          res.writeHead(up.statusCode, out);
          res.end(text);
        });
      });
      upstream.on("error", () => { res.writeHead(502); res.end(); });
      upstream.end(Buffer.concat(chunks));
    });
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => {
    resolve({ server, state, base: `http://127.0.0.1:${server.address().port}` });
  }));
}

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
  return { run, invoke, page, profile };
}

try {
  const serverProfile = makeProfile("hv-e2e-server-");
  profiles.push(serverProfile);
  const { server, ca, base } = await startSignalServer(serverPath, serverProfile);
  started.push(server);
  proxy = await startProxy(base, ca);
  browser = await launchChromium();
  const host = await startSide("host", ca, base);
  const operator = await startSide("operator", ca, proxy.base);

  const hostStatus = async () => (await host.invoke("get_client_status")).value;
  const viewerState = async () => (await operator.invoke("get_viewer_state")).value;
  const { displayId: code, fingerprint } = await hostStatus();
  assert.match(fingerprint, /^[0-9a-f]{16}$/);
  await until("host online", () => operator.invoke("recent_presence", { targetIds: [code] }),
              (r) => r.value?.[code.replaceAll(" ", "")] === "online");

  async function requestAndAccept() {
    const requested = await operator.invoke("connect_to_device", { targetId: code });
    assert.equal(requested.value?.status, "requestPending", JSON.stringify(requested));
    await until("request at the host", hostStatus, (s) => s?.pendingRequest);
    const accepted = await host.invoke("accept_connection", { permissions: null });
    assert.equal(accepted.value?.status, "accepted", JSON.stringify(accepted));
  }

  // ---- honest: one fingerprint on both sides, the first contact marked ----
  await requestAndAccept();
  const open = await until("operator session running", viewerState,
                           (s) => s?.status === "sessionOpen" && s.channelEncrypted);
  assert.equal(open.hostFingerprint, fingerprint);
  assert.equal(open.hostFirstContact, true);
  const pins = JSON.parse(readFileSync(
    join(operator.profile.dirs.data, "halvernis", "Velmarot", "data", "host-pins.json"), "utf8"));
  assert.deepEqual(pins.pins.map((p) => p.displayId), [code.replaceAll(" ", "")]);
  const closed = await operator.invoke("disconnect_viewer_session");
  assert.equal(closed.value?.status, "requestClosed", JSON.stringify(closed));
  await until("host back to waiting", hostStatus, (s) => s?.status === "waiting" && !s.secureSessionId);

  // ---- substituted channel key: refused, and said so ----
  proxy.state.substitute = true;
  await requestAndAccept();
  const refused = await until("operator refuses the host key", viewerState,
                              (s) => s?.status === "hostKeyRefused");
  assert.equal(refused.channelEncrypted, false);
  assert.ok(proxy.state.substituted > 0, "the proxy substituted the key");
  await operator.page.waitForFunction(
    () => document.body.textContent.includes("Cihazın kimliği doğrulanamadı"), null, { timeout: 10000 });
  await until("host session ended", hostStatus, (s) => s?.status === "waiting", STEP_LIMIT_MS * 2);
  console.log("host identity e2e: ok");
} finally {
  await browser?.close();
  proxy?.server.close();
  for (const p of started) await p.kill();
  for (const p of profiles) p.remove();
}
