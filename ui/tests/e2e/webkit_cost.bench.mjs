// Benchmark of the host window's cost in the real program: the program runs with its GTK
// windows on a private Xvfb display (software rendering, as on a machine without a GPU)
// against the test signalling server. Each round an operator's request arrives, the host's
// user accepts it with the keyboard (Tab to Accept, Enter), and the operator ends the
// session; the CPU time of the window's web process is read from /proc for the Accept and
// for the end, each until the process has been quiet for a second, and its resident
// memory after every round.
// Usage: node tests/e2e/webkit_cost.bench.mjs <velmarot> <hv-signal-server> [rounds]
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import { readdirSync, readFileSync } from "node:fs";
import { request } from "node:https";
import { join } from "node:path";
import { makeProfile, repoRoot, startProcess, startSignalServer } from "./processes.mjs";

const [programPath, serverPath, roundsText = "50"] = process.argv.slice(2);
assert.ok(programPath && serverPath, "usage: webkit_cost.bench.mjs <velmarot> <hv-signal-server> [rounds]");
const rounds = Number(roundsText);
const TICKS = 100;  // USER_HZ of /proc/<pid>/stat on Linux

function call(base, ca, method, path, body) {
  return new Promise((resolve, reject) => {
    const text = body === undefined ? "" : JSON.stringify(body);
    const req = request(`${base}${path}`, {
      method, ca, headers: { "content-type": "application/json", "content-length": Buffer.byteLength(text) },
    }, (res) => {
      let answer = "";
      res.on("data", (chunk) => (answer += chunk));
      res.on("end", () => resolve({ status: res.statusCode, body: answer ? JSON.parse(answer) : null }));
    });
    req.on("error", reject);
    req.end(text);
  });
}

/** A private X display: Xvfb picks a free number and tells it on a pipe. */
function startXvfb() {
  const child = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"],
    { stdio: ["ignore", "ignore", "ignore", "pipe"], detached: true });
  const display = new Promise((resolve, reject) => {
    child.stdio[3].once("data", (d) => resolve(`:${String(d).trim()}`));
    child.once("exit", (code) => reject(new Error(`Xvfb exited with ${code}`)));
  });
  return { display, stop: () => { try { process.kill(-child.pid, "SIGKILL"); } catch { /* gone */ } } };
}

/** The fields of /proc/<pid>/stat after the command name (which may hold spaces). */
const stat = (pid) => {
  const text = readFileSync(`/proc/${pid}/stat`, "utf8");
  return text.slice(text.lastIndexOf(")") + 2).split(" ");
};
const cpuSeconds = (pid) => {
  const fields = stat(pid);
  return (Number(fields[11]) + Number(fields[12])) / TICKS;  // utime, stime
};
const rssMb = (pid) => Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, "utf8"))[1]) / 1024;

/** The web processes started by the program (their parent chain reaches it). */
function webProcesses(root) {
  const parent = new Map();
  const names = new Map();
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const text = readFileSync(`/proc/${entry}/stat`, "utf8");
      names.set(Number(entry), text.slice(text.indexOf("(") + 1, text.lastIndexOf(")")));
      parent.set(Number(entry), Number(text.slice(text.lastIndexOf(")") + 2).split(" ")[1]));
    } catch { /* gone */ }
  }
  const descends = (pid) => { for (let p = pid; p > 1; p = parent.get(p) ?? 0) if (p === root) return true; return false; };
  return [...names].filter(([pid, name]) => name.startsWith("WebKitWebProces") && descends(pid)).map(([pid]) => pid);
}

const pause = (ms) => new Promise((r) => setTimeout(r, ms));

/** Waits until the process has used no CPU for a second; answers the CPU seconds used since `from`. */
async function quiet(pid, from) {
  let last = cpuSeconds(pid);
  let still = 0;
  for (let i = 0; i < 240 && still < 4; i++) {
    await pause(250);
    const now = cpuSeconds(pid);
    still = now - last < 0.005 ? still + 1 : 0;
    last = now;
  }
  return last - from;
}

const xvfb = startXvfb();
const started = [];
const profile = makeProfile("hv-webkit-");
// Stopped from outside (a time limit, Ctrl+C): what it started goes with it.
for (const signal of ["SIGINT", "SIGTERM"]) {
  process.once(signal, () => {
    for (const p of started) p.kill();
    xvfb.stop();
    profile.remove();
    process.exit(1);
  });
}
try {
  const display = await xvfb.display;
  const { server, ca, base } = await startSignalServer(serverPath, profile, { testHooks: true });
  started.push(server);
  const caText = readFileSync(ca);
  profile.env.HV_TLS_CERT = ca;
  profile.writeConfig(readFileSync(join(repoRoot, "config", "app.toml"), "utf8").replaceAll("https://127.0.0.1:47800", base));
  const env = { ...profile.env, DISPLAY: display };
  const program = startProcess(programPath, [], env);
  started.push(program);

  let web = [];
  for (let i = 0; i < 80 && web.length === 0; i++) {
    await pause(250);
    web = webProcesses(program.child.pid);
  }
  assert.equal(web.length, 1, "one web process: the main window's");
  const [pid] = web;
  // The host's code, from the server's record of the device's presence.
  let displayId = "";
  for (let i = 0; i < 80 && !displayId; i++) {
    await pause(250);
    const state = await call(base, caText, "GET", "/v1/test/state");
    displayId = Object.keys(state.body?.devices ?? {})[0] ?? "";
  }
  assert.ok(displayId, "the host announced itself");
  await quiet(pid, 0);
  const windowId = execFileSync("xdotool", ["search", "--onlyvisible", "--name", "Velmarot"], { env }).toString().trim().split("\n")[0];
  execFileSync("xdotool", ["mousemove", "--window", windowId, "300", "300"], { env });
  console.log(`web process ${pid}: ${rssMb(pid).toFixed(0)} MB at rest`);

  /** Calls the host made to an endpoint of the server so far. */
  const callsTo = async (method, endpoint) =>
    (await call(base, caText, "POST", "/v1/test/calls", { method, endpoint })).body.calls;
  /** Waits until the host has called the endpoint again since the count `before` (a call is counted as it arrives). */
  const polledAgain = async (method, endpoint, before) => {
    for (let i = 0; i < 300 && (await callsTo(method, endpoint)) <= before; i++) await pause(100);
  };
  const inboxCalls = () => callsTo("POST", "/v1/signaling/inbox");
  const accepts = [];
  const ends = [];
  const memory = [];
  for (let round = 0; round < rounds; round++) {
    const inboxBefore = await inboxCalls();
    const made = await call(base, caText, "POST", "/v1/signaling/requests", { displayId, viewerLabel: `Operatör ${round}` });
    assert.equal(made.status, 200, JSON.stringify(made.body));
    const { requestId, claimSecret } = made.body;
    // The host has asked its inbox again since the request was made, then the dialog settles.
    const shown = cpuSeconds(pid);
    await polledAgain("POST", "/v1/signaling/inbox", inboxBefore);
    await quiet(pid, shown);
    const before = cpuSeconds(pid);
    // Keys: focus starts on the dialog; seven permission boxes, Reject, then Accept.
    execFileSync("xdotool", ["key", "--delay", "20", ...Array(9).fill("Tab"), "Return"], { env });
    let token = "";
    for (let i = 0; i < 80 && !token; i++) {
      const status = await call(base, caText, "GET", `/v1/signaling/requests/${requestId}?claim=${claimSecret}`);
      token = status.body?.sessionToken ?? "";
      if (!token) await pause(100);
    }
    assert.ok(token, `round ${round}: the request was accepted`);
    accepts.push(await quiet(pid, before));
    const redeemed = await call(base, caText, "POST", "/v1/sessions/redeem",
      { requestId, token, viewerPublicHex: randomBytes(32).toString("hex") });
    assert.equal(redeemed.status, 200, JSON.stringify(redeemed.body));
    await quiet(pid, cpuSeconds(pid));
    const sessionPath = `/v1/sessions/${redeemed.body.session.sessionId}`;
    const statusBefore = await callsTo("GET", sessionPath);
    const beforeEnd = cpuSeconds(pid);
    const ended = await call(base, caText, "POST", `${sessionPath}/end`,
      { relayTicket: redeemed.body.relayTicket });
    assert.equal(ended.status, 200, JSON.stringify(ended.body));
    // The host has looked at the session again since it ended, and then drawn that.
    await polledAgain("GET", sessionPath, statusBefore);
    ends.push(await quiet(pid, beforeEnd));
    memory.push(rssMb(pid));
    if (process.env.HV_BENCH_VERBOSE) {
      console.log(`round ${round}: accept ${accepts.at(-1).toFixed(2)} s, end ${ends.at(-1).toFixed(2)} s, ${memory.at(-1).toFixed(0)} MB`);
    }
  }
  const summary = (values) => {
    const sorted = [...values].sort((a, b) => a - b);
    return `median ${sorted[Math.floor(sorted.length / 2)].toFixed(2)}, max ${sorted.at(-1).toFixed(2)}`;
  };
  console.log(`accept: core-seconds of the web process: ${summary(accepts)}`);
  console.log(`session end: core-seconds of the web process: ${summary(ends)}`);
  console.log(`resident memory after ${rounds} sessions: ${memory.at(-1).toFixed(0)} MB (largest ${Math.max(...memory).toFixed(0)} MB)`);
} finally {
  for (const p of started.reverse()) await p.kill();
  xvfb.stop();
  profile.remove();
}
