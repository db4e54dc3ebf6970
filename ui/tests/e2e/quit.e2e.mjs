// Quitting under trouble: both programs (host and operator, headless, under throw-away
// profiles) are ended by SIGINT or SIGTERM while the signalling server fails (5xx
// answers), answers slowly, is stopped (SIGSTOP) or is gone, in each state a session
// passes through: a connect under way, a request outstanding, an accepted session, a file
// transfer. Every quit must end the program with exit code 0 within the quit limit, and
// with nothing from a sanitizer on its standard error (the sanitizer build runs this test
// too). Unless a server call is held (a slow or stopped server), every thread must have
// ended: not by the fallback that ends the process without the threads still running.
// The programs are driven through their bridge's command socket, without a browser.
// Usage: node tests/e2e/quit.e2e.mjs <velmarot> <hv-signal-server>
import assert from "node:assert/strict";
import { closeSync, ftruncateSync, mkdirSync, openSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { openBridgeSocket } from "./bridge_socket.mjs";
import { repoRoot, startProcess, testHook } from "./processes.mjs";
import { MAIN_ADDRESS, Rig, until } from "./remote_desktop.mjs";

const [programPath, serverPath] = process.argv.slice(2);
assert.ok(programPath && serverPath, "usage: quit.e2e.mjs <velmarot> <hv-signal-server>");

// The session-end notifier's 3 s, the 2 s given to what still runs, and a wide margin for
// the sanitizer build on a busy machine.
const QUIT_LIMIT_MS = 30000;
const STEP_LIMIT_MS = 60000;
const builtInConfig = readFileSync(join(repoRoot, "config", "app.toml"), "utf8");
const builtInServer = "https://127.0.0.1:47800";
const SANITIZER_REPORT = /AddressSanitizer|LeakSanitizer|UndefinedBehaviorSanitizer|runtime error:/;
// What the program logs when it ends without the threads still running after its wait.
const ENDED_WITHOUT_THREADS = /work still running at exit; ending without it/;
// Every endpoint the programs call; a fault applies to each.
const ENDPOINTS = [
  ["POST", "/v1/devices/presence"], ["POST", "/v1/devices/lookup"], ["POST", "/v1/signaling/inbox"],
  ["POST", "/v1/signaling/requests"], ["GET", "/v1/signaling/requests/x"], ["POST", "/v1/signaling/requests/x/cancel"],
  ["POST", "/v1/signaling/respond"], ["POST", "/v1/sessions/redeem"], ["GET", "/v1/sessions/x"],
  ["POST", "/v1/sessions/x/end"], ["POST", "/v1/sessions/x/events"], ["POST", "/v1/sessions/x/permissions"],
];
const FILES_ONLY = { screen: true, mouse: false, keyboard: false, files: true, clipboard: false, chat: false, admin: false };

const rig = new Rig();
try {
  const profiles = { host: rig.profile("hv-quit-host-"), operator: rig.profile("hv-quit-operator-") };
  // A file larger than any round lasts, and the host's folder it goes to.
  const upload = join(profiles.operator.root, "large.bin");
  const fd = openSync(upload, "w");
  ftruncateSync(fd, 1 << 30);
  closeSync(fd);
  const inbox = join(profiles.host.root, "home", "inbox");
  mkdirSync(inbox, { recursive: true });

  let server;
  // A server of its own for each round, so that no fault outlasts its round.
  async function startServer() {
    server = await rig.startServer(serverPath, { testHooks: true });
    for (const profile of Object.values(profiles)) {
      profile.env.HV_TLS_CERT = server.ca;
      profile.writeConfig(builtInConfig.replaceAll(builtInServer, server.base));
    }
  }
  const calls = async (method, endpoint) => (await testHook(server, "calls", { method, endpoint })).calls;
  async function faultAll(fault) {
    for (const [method, endpoint] of ENDPOINTS) await testHook(server, "faults", { method, endpoint, count: 100000, ...fault });
  }

  // Each fault's `apply`, and `seen`: resolves once a call of the programs to `endpoint`
  // met the fault (where the server can still tell).
  const serverCall = {
    async seen(method, endpoint, before) {
      await until(`a call to ${endpoint} after the fault`, () => calls(method, endpoint), (n) => n > before, STEP_LIMIT_MS);
    },
  };
  const faults = {
    errors: { ...serverCall, apply: () => faultAll({ mode: "status", status: 503 }) },
    slow: { ...serverCall, holdsCalls: true, apply: () => faultAll({ mode: "delay", delayMs: 8000 }) },
    stopped: {
      holdsCalls: true,
      async apply() {
        server.run.child.kill("SIGSTOP");
        const state = () => readFileSync(`/proc/${server.run.child.pid}/stat`, "utf8").split(") ")[1][0];
        await until("the server stopped", state, (s) => s === "T", STEP_LIMIT_MS);
      },
      async seen() {},
    },
    gone: { apply: () => server.run.kill(), async seen() {} },
  };

  async function start(name) {
    const run = rig.track(startProcess(programPath, ["--headless"], profiles[name].env));
    const address = await run.waitFor("stdout", MAIN_ADDRESS, STEP_LIMIT_MS);
    return { name, run, ...(await openBridgeSocket(address)) };
  }
  const hostStatus = async (host) => (await host.invoke("get_client_status")).value;
  const viewerState = async (operator) => (await operator.invoke("get_viewer_state")).value;

  async function requestSession(host, operator, code) {
    const requested = await operator.invoke("connect_to_device", { targetId: code });
    assert.equal(requested.value?.status, "requestPending", JSON.stringify(requested));
    await until("request at the host", () => hostStatus(host), (s) => s?.pendingRequest, STEP_LIMIT_MS);
  }
  async function openSession(host, operator, code, permissions, ready) {
    await requestSession(host, operator, code);
    const accepted = await host.invoke("accept_connection", { permissions });
    assert.equal(accepted.value?.status, "accepted", JSON.stringify(accepted));
    await until("operator session running", () => viewerState(operator),
                (s) => s?.status === "sessionOpen" && s.channelEncrypted && ready(s), STEP_LIMIT_MS);
  }
  // Each state reached, then the fault applied and met; the host's inbox poll runs in
  // every cycle of its loop.
  const states = {
    async connect(host, operator, code, fault) {
      // A connect starts by looking the host up.
      const before = await calls("POST", "/v1/devices/lookup");
      await fault.apply();
      void operator.invoke("connect_to_device", { targetId: code });
      await fault.seen("POST", "/v1/devices/lookup", before);
    },
    async request(host, operator, code, fault) {
      await requestSession(host, operator, code);
      const before = await calls("POST", "/v1/signaling/inbox");
      await fault.apply();
      await fault.seen("POST", "/v1/signaling/inbox", before);
    },
    async session(host, operator, code, fault) {
      await openSession(host, operator, code, null, () => true);
      const before = await calls("POST", "/v1/signaling/inbox");
      await fault.apply();
      await fault.seen("POST", "/v1/signaling/inbox", before);
    },
    async transfer(host, operator, code, fault) {
      await openSession(host, operator, code, FILES_ONLY, (s) => s.filesEnabled);
      const uploaded = await operator.invoke("upload_files", { paths: [upload], remoteDir: inbox });
      assert.equal(uploaded.value?.length, 1, JSON.stringify(uploaded));
      await until("the upload under way", () => operator.events.some((e) => e.event === "file-transfer" && e.payload.bytesDone > 0),
                  (moving) => moving, STEP_LIMIT_MS);
      const before = await calls("POST", "/v1/signaling/inbox");
      await fault.apply();
      await fault.seen("POST", "/v1/signaling/inbox", before);
    },
  };

  let round = 0;
  for (const [stateName, reach] of Object.entries(states)) {
    for (const [faultName, fault] of Object.entries(faults)) {
      round++;
      const what = `${stateName} while the server is ${faultName}`;
      await startServer();
      // Both programs start at once: each takes another bridge port when its preferred one is taken.
      const [host, operator] = await Promise.all([start("host"), start("operator")]);
      const code = (await hostStatus(host))?.displayId;
      assert.match(code ?? "", /^\d{3} \d{3} \d{3}$/);
      await until("host online", () => operator.invoke("recent_presence", { targetIds: [code] }),
                  (r) => r.value?.[code.replaceAll(" ", "")] === "online", STEP_LIMIT_MS);
      await reach(host, operator, code, fault);
      // Both signals on both sides over the rounds.
      const signals = round % 2 ? ["SIGINT", "SIGTERM"] : ["SIGTERM", "SIGINT"];
      host.run.child.kill(signals[0]);
      operator.run.child.kill(signals[1]);
      const exits = await Promise.all([host.run.waitExit(QUIT_LIMIT_MS), operator.run.waitExit(QUIT_LIMIT_MS)]);
      server.run.child.kill("SIGCONT");
      await server.run.kill();
      [host, operator].forEach((side, i) => {
        const stderr = side.run.out.stderr;
        const context = `${what}: the ${side.name} (${signals[i]})`;
        assert.ok(exits[i], `${context} did not end within ${QUIT_LIMIT_MS} ms`);
        assert.deepEqual(exits[i], { code: 0, signal: null }, `${context} ended so:\n${stderr.slice(-60).join("\n")}`);
        const fallback = stderr.find((line) => ENDED_WITHOUT_THREADS.test(line));
        if (!fault.holdsCalls) assert.equal(fallback, undefined, `${context} ended without its threads: ${fallback}`);
        const report = stderr.findIndex((line) => SANITIZER_REPORT.test(line));
        assert.equal(report, -1, `${context}: sanitizer report:\n${stderr.slice(report, report + 60).join("\n")}`);
      });
      console.log(`quit: ${what}: both ended cleanly`);
    }
  }
  console.log("quit e2e: ok");
} catch (error) {
  rig.printLogTails(40);
  throw error;
} finally {
  await rig.close();
}
