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
import { createServer } from "node:http";
import { request as httpsRequest } from "node:https";
import { join } from "node:path";
import { repoRoot } from "./processes.mjs";
import { hostCode, Rig, until } from "./remote_desktop.mjs";

const [programPath, serverPath] = process.argv.slice(2);
assert.ok(programPath && serverPath, "usage: host-identity.e2e.mjs <velmarot> <hv-signal-server>");

const builtInConfig = readFileSync(join(repoRoot, "config", "app.toml"), "utf8");
const builtInServer = "https://127.0.0.1:47800";

const rig = new Rig();
let proxy;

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

try {
  const { ca, base } = await rig.startServer(serverPath);
  proxy = await startProxy(base, ca);
  await rig.startBrowser();
  const host = await rig.startSide(programPath, "host");
  // The operator reaches the server only through the proxy.
  const operatorProfile = rig.profile("hv-e2e-operator-");
  operatorProfile.env.HV_TLS_CERT = ca;
  operatorProfile.writeConfig(builtInConfig.replaceAll(builtInServer, proxy.base));
  const operator = await rig.startSide(programPath, "operator", { profile: operatorProfile });

  const hostStatus = async () => (await host.invoke("get_client_status")).value;
  const viewerState = async () => (await operator.invoke("get_viewer_state")).value;
  const code = await hostCode(host, operator);
  const { fingerprint } = await hostStatus();
  assert.match(fingerprint, /^[0-9a-f]{16}$/);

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
  // The state the command answers says idle between attempts; the entry keeps why the
  // attempt ended, and the status event told the front end.
  const refused = await until("operator refuses the host key", viewerState,
                              (s) => s?.recent?.[0]?.lastStatus === "hostKeyRefused");
  assert.equal(refused.channelEncrypted, false);
  assert.equal(refused.hostFingerprint, fingerprint, "the pin still holds the host's own key");
  assert.ok(proxy.state.substituted > 0, "the proxy substituted the key");
  await operator.page.waitForFunction(
    () => document.body.textContent.includes("Cihazın kimliği doğrulanamadı"), null, { timeout: 10000 });
  await until("host session ended", hostStatus, (s) => s?.status === "waiting");
  console.log("host identity e2e: ok");
} finally {
  await rig.close();
  proxy?.server.close();
}
