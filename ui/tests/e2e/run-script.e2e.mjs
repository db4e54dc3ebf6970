// Process test of scripts/run.sh: its own help and option errors, which start nothing; a
// run starts the signalling server on the address the user's configuration names and the
// program headless, whose printed main window opens in headless Chromium and reaches that
// server; a second start meanwhile prints that address; stopping the script ends both
// and leaves no file of theirs behind. Two profiles on one machine share one server:
// Ctrl-C in the terminal of the side whose script started the server ends its program,
// which tells the other side of their session at once, while the server stays for the
// other side (a bye on their link first, so that the other side sees no fault in the link's
// end); either side stopped and started again finds the other again, and the last
// script to end stops the server, only after its program has quit, and removes the
// server's CA. Without a configuration the built-in address is used.
// Usage: node tests/e2e/run-script.e2e.mjs <build folder>
import assert from "node:assert/strict";
import { existsSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { createConnection } from "node:net";
import { join } from "node:path";
import { launchChromium } from "../browser/chromium.mjs";
import { freePort, killLeftServers, makeProfile, repoRoot, RUN_ADDRESS, startProcess, startRunScript, until } from "./processes.mjs";

const [buildDir] = process.argv.slice(2);
assert.ok(buildDir, "usage: run-script.e2e.mjs <build folder>");
const script = join(repoRoot, "scripts", "run.sh");
const builtInServer = "https://127.0.0.1:47800";
const builtInConfig = readFileSync(join(repoRoot, "config", "app.toml"), "utf8");
assert.match(builtInConfig, /^signaling_url = "https:\/\/127\.0\.0\.1:47800"$/m);
// A start, a stop or a reconnection on a busy machine: the program's first presence and
// its retries after a failed call come a few seconds apart.
const STEP_MS = 30000;

function portAnswers(port) {
  return new Promise((resolve) => {
    const c = createConnection({ host: "127.0.0.1", port }, () => { c.destroy(); resolve(true); });
    c.on("error", () => resolve(false));
  });
}

const started = [];
const profile = makeProfile("hv-run-");
const stateFolder = join(profile.dirs.home, ".local", "state");
const runFolder = join(stateFolder, "velmarot-run");
let browser;

// Starts run.sh with `args`; its main window is opened in the browser.
const startRun = (env, args, serverLine) => startRunScript(browser, env, args, serverLine, started, STEP_MS);

// Stops a run as Ctrl-C in its terminal does (SIGINT to its process group).
async function interrupt(side) {
  await side.page.close();
  process.kill(-side.run.child.pid, "SIGINT");
  assert.ok(await side.run.waitExit(STEP_MS), "run.sh did not end on SIGINT");
}

// The process number of the program a run started (the script's child "velmarot").
function programOf(side) {
  for (const entry of readdirSync("/proc").filter((e) => /^\d+$/.test(e))) {
    let stat;
    try { stat = readFileSync(`/proc/${entry}/stat`, "utf8"); } catch { continue; }
    const [, name, rest] = /^\d+ \((.*)\) (.*)$/s.exec(stat) ?? [];
    if (name === "velmarot" && Number(rest.split(" ")[1]) === side.run.child.pid) return Number(entry);
  }
  assert.fail("the run's program was not found");
}

// Whether a process has `signal` waiting, unhandled because it is stopped.
function hasPending(pid, signal) {
  const line = readFileSync(`/proc/${pid}/status`, "utf8").match(/^ShdPnd:\s*([0-9a-f]+)$/m);
  return (BigInt(`0x${line[1]}`) >> BigInt(signal - 1)) % 2n === 1n;
}
const SIGTERM_NUMBER = 15;

// Ctrl-C while the program is held stopped, as a program that takes its time to quit: the
// script waits for it, and its server stays until the program has quit.
async function interruptWhileProgramQuits(side, port) {
  await side.page.close();
  const program = programOf(side);
  process.kill(program, "SIGSTOP");
  process.kill(-side.run.child.pid, "SIGINT");
  await until("the script asking its program to quit", () => hasPending(program, SIGTERM_NUMBER), (p) => p, STEP_MS);
  assert.equal(await portAnswers(port), true, "the server was stopped before the program quit");
  process.kill(program, "SIGCONT");
  assert.ok(await side.run.waitExit(STEP_MS), "run.sh did not end on SIGINT");
}

// Opens a session from the operator to the host and waits until it runs.
async function openSession(host, operator) {
  const code = (await host.invoke("get_client_status")).displayId;
  const requested = await operator.invoke("connect_to_device", { targetId: code });
  assert.equal(requested?.status, "requestPending", JSON.stringify(requested));
  await until("the request at the host", () => host.invoke("get_client_status"), (s) => s?.pendingRequest, STEP_MS);
  const accepted = await host.invoke("accept_connection", { permissions: null });
  assert.equal(accepted?.status, "accepted", JSON.stringify(accepted));
  await until("the operator's session running", () => operator.invoke("get_viewer_state"),
              (s) => s?.status === "sessionOpen" && s.channelEncrypted, STEP_MS);
}

// Waits until each side's program finds the other one's presence on the server.
async function meet(a, b) {
  const codeOf = async (side) => (await side.invoke("get_client_status")).displayId.replaceAll(" ", "");
  const [codeA, codeB] = [await codeOf(a), await codeOf(b)];
  await until("the second side online for the first", () => a.invoke("recent_presence", { targetIds: [codeB] }),
              (r) => r[codeB] === "online", STEP_MS);
  await until("the first side online for the second", () => b.invoke("recent_presence", { targetIds: [codeA] }),
              (r) => r[codeA] === "online", STEP_MS);
}

// What stays in the state folder once no run is left: the lock file alone.
function assertNothingLeft() {
  const left = existsSync(runFolder) ? readdirSync(runFolder).filter((f) => f !== "lock") : [];
  assert.deepEqual(left, [], "files of the server left behind (its CA or key)");
}

try {
  // ---- the script's own help and errors: nothing built, nothing started ----
  const bare = { ...profile.env };
  delete bare.HV_BUILD_DIR;
  const refusals = [
    { args: ["--help"], code: 0, stream: "stdout", line: /^usage: scripts\/run\.sh \[--profile NAME\]/ },
    { args: ["--profile"], code: 2, stream: "stderr",
      line: /^run\.sh: --profile needs a name \(run\.sh --help lists the options\)$/ },
    { args: ["--profile", "--headless"], code: 2, stream: "stderr", line: /^run\.sh: --profile needs a name/ },
    { args: ["--profile", "a/b"], code: 2, stream: "stderr", line: /^run\.sh: a profile name uses letters/ },
    { args: ["--verbose"], code: 2, stream: "stderr", line: /^run\.sh: unknown option '--verbose'/ },
  ];
  for (const { args, code, stream, line } of refusals) {
    const run = startProcess("bash", [script, ...args], bare);
    started.push(run);
    const exit = await run.waitExit(STEP_MS);
    assert.equal(exit?.code, code, `run.sh ${args.join(" ")}: ${JSON.stringify(run.out)}`);
    assert.match(run.out[stream][0] ?? "", line, `run.sh ${args.join(" ")}`);
    assert.ok(!run.out.stderr.some((l) => /building|configuring|signalling server/.test(l)),
              `run.sh ${args.join(" ")} went on: ${run.out.stderr.join(" | ")}`);
  }
  assert.equal(existsSync(stateFolder), false, "an answer to the command line made folders");

  browser = await launchChromium();
  // ---- one run on the port the user's configuration names ----
  const port = await freePort();
  const url = `https://127.0.0.1:${port}`;
  profile.writeConfig(builtInConfig.replaceAll(builtInServer, url));
  const env = { ...profile.env, HV_BUILD_DIR: buildDir };
  const startsServer = new RegExp(`^run\\.sh: signalling server on ${url}$`);
  const usesServer = new RegExp(`^run\\.sh: using the signalling server already on ${url}$`);
  let side = await startRun(env, [], startsServer);
  const presence = await side.invoke("recent_presence", { targetIds: ["000000001"] });
  assert.deepEqual(presence, { "000000001": "offline" }, "the program reaches the server run.sh started");
  // A second start while this headless copy runs prints that copy's address and ends; no
  // window of its was brought forward.
  const again = startProcess("bash", [script, "--headless"], env);
  started.push(again);
  const printed = await again.waitFor("stdout", RUN_ADDRESS, STEP_MS);
  assert.equal(RUN_ADDRESS.exec(printed)[1], side.address);
  assert.equal((await again.waitExit(STEP_MS))?.code, 0, again.out.stderr.join("\n"));
  assert.ok(!again.out.stderr.some((l) => l.includes("öne getirildi")), again.out.stderr.join("\n"));

  await side.page.close();
  const program = programOf(side);
  side.run.child.kill("SIGTERM");
  assert.ok(await side.run.waitExit(STEP_MS), "run.sh did not end on SIGTERM");
  assert.equal(await portAnswers(port), false, "the signalling server outlived run.sh");
  // By its process: another program on this machine may take its bridge port at once.
  assert.equal(existsSync(`/proc/${program}`), false, "the program outlived run.sh");
  // A clean quit leaves nothing of the run behind: no instance lock or socket, no CA.
  assert.deepEqual(readdirSync(profile.dirs.runtime), [], "files left in the runtime folder");
  assertNothingLeft();

  // ---- two profiles on that port: one server, either side restarted on its own ----
  // Started again at once (the connections of the first run are still closing), the
  // server takes its address again.
  let host = await startRun(env, [], startsServer);
  let operator = await startRun(env, ["--profile", "operator"], usesServer);
  await meet(host, operator);
  // The profile's folders are deep: its instance socket is there all the same.
  const operatorInstance = join(stateFolder, "velmarot-profiles", "operator", "runtime", "velmarot");
  assert.ok(readdirSync(operatorInstance).some((f) => f.endsWith(".sock")), "the operator has no instance socket");
  assert.ok(!operator.run.out.stderr.some((l) => /single-instance lock/.test(l)), operator.run.out.stderr.join("\n"));

  // Ctrl-C on the side whose script started the server, during a session: its program
  // quits and tells the operator at once (not the operator's silence limit), the server
  // stays for the operator, and the host started again uses it.
  await openSession(host, operator);
  const [hostSaid, operatorSaid] = [host.run.out.stderr.length, operator.run.out.stderr.length];
  await interrupt(host);
  await until("the operator's session ended", () => operator.invoke("get_viewer_state"),
              (s) => s?.status !== "sessionOpen", STEP_MS);
  // The operator's page says that the other side ended it, in the page's language.
  const endedNote = /^(The other side ended the connection\.|Bağlantı karşı taraf tarafından sonlandırıldı\.)$/;
  const note = await operator.page.waitForFunction((pattern) => {
    const text = document.querySelector("#secConnect .nv-status-note")?.textContent ?? "";
    return new RegExp(pattern).test(text) ? text : false;
  }, endedNote.source, { timeout: STEP_MS }).then((h) => h.jsonValue()).catch(() => null);
  const shown = await operator.page.evaluate(() => document.querySelector("#secConnect .nv-status-note")?.textContent);
  assert.ok(note, `the operator's page says: ${shown}`);
  const quitLines = host.run.out.stderr.slice(hostSaid);
  assert.ok(!quitLines.some((l) => /Couldn't connect/.test(l)), `the host could not reach the server:\n${quitLines.join("\n")}`);
  const operatorLines = operator.run.out.stderr.slice(operatorSaid);
  assert.ok(!operatorLines.some((l) => /host silent/.test(l)), `the operator was not told:\n${operatorLines.join("\n")}`);
  // The host said bye on the link before its program ended: the link's end is no fault.
  const linkWarnings = operatorLines.filter((l) => /\bWARN\s+hv_desktop::relaybridge: .* koptu/.test(l));
  assert.deepEqual(linkWarnings, [], "the operator warned of the link's end after the host's quit");
  assert.equal(await portAnswers(port), true, "the server ended with the host's script");
  host = await startRun(env, [], usesServer);
  await meet(host, operator);

  // The operator started again uses the host's server.
  await interrupt(operator);
  operator = await startRun(env, ["--profile", "operator"], usesServer);
  await meet(host, operator);

  // The last script to end stops the server once its program has quit; the operator's
  // next start brings the server back and the host then uses it.
  await interrupt(host);
  await interruptWhileProgramQuits(operator, port);
  assert.equal(await portAnswers(port), false, "the server outlived the last script using it");
  assertNothingLeft();
  operator = await startRun(env, ["--profile", "operator"], startsServer);
  host = await startRun(env, [], usesServer);
  await meet(host, operator);
  // The operator's script started the server this time: it stays for the host, which,
  // ending last, stops it and removes the CA.
  await interrupt(operator);
  assert.equal(await portAnswers(port), true, "the server ended with the operator's script");
  await interrupt(host);
  assert.equal(await portAnswers(port), false, "the server outlived the last script using it");
  assertNothingLeft();

  // ---- without a configuration of the user's, the built-in address ----
  // Another process on this machine may hold that port, or take it as any socket's
  // ephemeral port at any moment: only the script's own answer tells.
  rmSync(join(profile.configFolder, "app.toml"));
  const run = startProcess("bash", [script, "--headless"], env);
  started.push(run);
  const said = await run.waitFor("stderr", /^run\.sh: (signalling server on|.*did not start|.*taken by a server)/, STEP_MS);
  if (said.includes("signalling server on https://127.0.0.1:47800")) {
    await run.waitFor("stdout", RUN_ADDRESS, STEP_MS);
    run.child.kill("SIGTERM");
    assert.ok(await run.waitExit(STEP_MS), "run.sh did not end on SIGTERM");
  } else {
    assert.ok(await run.waitExit(STEP_MS), "run.sh did not end when the built-in address was taken");
    const inUse = run.out.stderr.some((l) => /127\.0\.0\.1:47800: Address already in use|taken by a server/.test(l));
    assert.ok(inUse, `run.sh failed on the built-in address: ${run.out.stderr.join(" | ")}`);
    console.log("port 47800 is in use here: the built-in address is not started again");
  }
  assertNothingLeft();
  console.log("run.sh e2e: ok");
} finally {
  await browser?.close();
  for (const run of started) await run.kill();
  killLeftServers(runFolder);
  profile.remove();
}
