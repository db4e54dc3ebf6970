// Helpers of the process tests: throw-away user folders, child processes whose output
// is watched line by line with a time limit, and the test signalling server.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { request as httpsRequest } from "node:https";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";

export const repoRoot = join(dirname(new URL(import.meta.url).pathname), "..", "..", "..");

// The line with which scripts/run.sh shows the headless program's main window.
export const RUN_ADDRESS = /^open this address in a browser: (http:\/\/127\.0\.0\.1:\d+\/index\.html\?t=[0-9a-f]+)$/;

// Starts scripts/run.sh with `args` and --headless (kept in `started`), waits for its line
// about the server and the main window's address, and opens that window in `browser`.
// With `uid`, run.sh runs as that user (and group of the same number); the caller must be root.
// `checkout` is the folder whose scripts/run.sh is started (default: this one).
export async function startRunScript(browser, env, args, serverLine, started, ms, { uid, checkout = repoRoot } = {}) {
  const script = ["bash", join(checkout, "scripts", "run.sh"), ...args, "--headless"];
  const as = uid === undefined ? [] : ["setpriv", `--reuid=${uid}`, `--regid=${uid}`, "--clear-groups"];
  const [command, ...rest] = [...as, ...script];
  const run = startProcess(command, rest, env);
  started.push(run);
  await run.waitFor("stderr", serverLine, ms);
  const address = RUN_ADDRESS.exec(await run.waitFor("stdout", RUN_ADDRESS, ms))[1];
  const page = await browser.context.newPage();
  await page.goto(address);
  await page.waitForFunction(() => document.title.startsWith("Velmarot"), null, { timeout: ms });
  const invoke = (cmd, a = {}) => page.evaluate(([c, x]) => window.velmarot.invokeCommand(c, x), [cmd, a]);
  return { run, page, invoke, address };
}

/**
 * A program run by a user who is not root offers, as its main page opens, to restart as
 * administrator; the tests answer "continue without", as such a user does, before they use
 * the page. Nothing to answer for root.
 */
export async function answerAdminPrompt(page, ms = 30000) {
  if (process.getuid() === 0) return;
  await page.click('[data-host="admin-continue"]', { timeout: ms });
  await page.waitForSelector('.uni-modal[data-kind="admin"]', { state: "detached", timeout: ms });
}

// Kills the signalling servers whose pid files run.sh left in `runFolder`: a server runs
// in a session of its own, out of the runs' process groups.
export function killLeftServers(runFolder) {
  for (const file of existsSync(runFolder) ? readdirSync(runFolder).filter((f) => /^server-\d+\.pid$/.test(f)) : []) {
    const pid = Number(readFileSync(join(runFolder, file), "utf8"));
    try {
      if (readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0")[0].endsWith("/hv-signal-server")) process.kill(pid, "SIGKILL");
    } catch { /* gone */ }
  }
}

/** Polls `read` until `done` holds for its value; fails after `ms` naming `what`. */
export async function until(what, read, done, ms = 30000, pauseMs = 200) {
  const end = Date.now() + ms;
  let last;
  while (Date.now() < end) {
    last = await read();
    if (done(last)) return last;
    await new Promise((r) => setTimeout(r, pauseMs));
  }
  assert.fail(`${what} not reached within ${ms} ms; last answer ${JSON.stringify(last)}`);
}

// A loopback port that was free a moment ago.
export function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer().listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    }).on("error", reject);
  });
}

// A fresh HOME with its XDG folders; `env` is the environment a program sees there.
export function makeProfile(prefix = "hv-e2e-") {
  const root = mkdtempSync(join(tmpdir(), prefix));
  const dirs = { home: "home", data: "data", config: "config", runtime: "runtime" };
  for (const [key, name] of Object.entries(dirs)) {
    dirs[key] = join(root, name);
    mkdirSync(dirs[key], { recursive: true, mode: 0o700 });
  }
  const env = { ...process.env, HOME: dirs.home, XDG_DATA_HOME: dirs.data,
                XDG_CONFIG_HOME: dirs.config, XDG_RUNTIME_DIR: dirs.runtime };
  // The state and cache folders follow the profile's HOME (the test presets set the tests' own).
  delete env.XDG_STATE_HOME;
  delete env.XDG_CACHE_HOME;
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  delete env.HV_TLS_CERT;
  return {
    root, dirs, env,
    configFolder: join(dirs.config, "halvernis", "Velmarot", "config"),
    logsFolder: join(dirs.data, "halvernis", "Velmarot", "data", "logs"),
    writeConfig(text) {
      // Private like everything else of the user's own.
      mkdirSync(this.configFolder, { recursive: true, mode: 0o700 });
      const path = join(this.configFolder, "app.toml");
      writeFileSync(path, text, { mode: 0o600 });
      return path;
    },
    remove() { rmSync(root, { recursive: true, force: true }); },
  };
}

// A child process with its output kept; `waitFor` resolves with the first line (of
// stdout or stderr, from `from` on) that matches, or fails after `ms`. With `input`, its
// stdin is a pipe that `send` writes lines to.
export function startProcess(command, args, env, { input = false } = {}) {
  const child = spawn(command, args, { env, stdio: [input ? "pipe" : "ignore", "pipe", "pipe"], detached: true });
  // A write to a process that has ended is not an error of the test's own.
  child.stdin?.on("error", () => {});
  const out = { stdout: [], stderr: [] };
  const waiters = new Set();
  let exit = null;
  const exited = new Promise((resolve) => {
    child.once("exit", (code, signal) => {
      exit = { code, signal };
      resolve(exit);
    });
    // A program that cannot be started ends at once, with the reason.
    child.once("error", (error) => {
      exit ??= { code: null, signal: null, error: error.message };
      resolve(exit);
    });
  });
  for (const stream of ["stdout", "stderr"]) {
    let partial = "";
    child[stream].on("data", (chunk) => {
      const lines = (partial + chunk.toString()).split("\n");
      partial = lines.pop();
      out[stream].push(...lines);
      for (const w of waiters) w.check();
    });
  }
  function waitFor(stream, pattern, ms, from = 0) {
    return new Promise((resolve, reject) => {
      const waiter = {
        check() {
          const hit = out[stream].slice(from).find((l) => pattern.test(l));
          if (hit !== undefined) finish(() => resolve(hit));
        },
      };
      const timer = setTimeout(() => finish(() => reject(new Error(
        `no ${stream} line matching ${pattern} within ${ms} ms; ${stream} so far:\n` +
        out[stream].join("\n")))), ms);
      function finish(action) { clearTimeout(timer); waiters.delete(waiter); action(); }
      waiters.add(waiter);
      waiter.check();
    });
  }
  // The exit, or null when it did not come within `ms`.
  function waitExit(ms) {
    let timer;
    const late = new Promise((resolve) => { timer = setTimeout(() => resolve(null), ms); });
    return Promise.race([exited, late]).finally(() => clearTimeout(timer));
  }
  // Signals the whole process group (the program and anything it started).
  const signalGroup = (signal) => {
    try { process.kill(-child.pid, signal); } catch { /* already gone */ }
  };
  // Ends the whole process group at once.
  const kill = async () => {
    if (exit) return;
    signalGroup("SIGKILL");
    await exited;
  };
  return {
    child, out, waitFor, waitExit, kill,
    send(line) { child.stdin.write(`${line}\n`); },
    // Asks the process group to end (SIGTERM), so that it can remove its own files; kills
    // it when it has not ended within `ms`.
    async stop(ms = 5000) {
      if (exit) return;
      signalGroup("SIGTERM");
      if (!(await waitExit(ms))) await kill();
    },
  };
}

// The test signalling server on a free loopback port with a throw-away CA; with
// `testHooks`, its /v1/test/ endpoints answer (see `testHook`); with `tcpRelay`, it also
// serves the TCP relay (its address in `tcpRelay`, "tcp://127.0.0.1:N"); `args` are added.
export async function startSignalServer(serverPath, profile, { testHooks = false, tcpRelay = false, args = [] } = {}) {
  const ca = join(profile.root, "test-ca.pem");
  const all = ["--no-http", "--ephemeral-ca", ca, ...(testHooks ? ["--test-hooks"] : []),
               ...(tcpRelay ? ["--tcp-relay-port", "0"] : []), ...args];
  const server = startProcess(serverPath, all, profile.env);
  const line = await server.waitFor("stdout", /^https /, 10000);
  const relayLine = tcpRelay ? await server.waitFor("stdout", /^tcp-relay /, 10000) : null;
  return { server, ca, base: line.slice("https ".length).trim().replace(/\/$/, ""),
           tcpRelay: relayLine?.slice("tcp-relay ".length).trim() ?? null };
}

// Posts `body` to the test server's hook `/v1/test/<hook>` ("faults", "calls") and
// resolves with the parsed answer.
export function testHook({ base, ca }, hook, body) {
  return new Promise((resolve, reject) => {
    const call = httpsRequest(`${base}/v1/test/${hook}`, {
      method: "POST", ca: readFileSync(ca), headers: { "content-type": "application/json" },
    }, (res) => {
      let text = "";
      res.setEncoding("utf8");
      res.on("data", (chunk) => { text += chunk; });
      res.on("end", () => res.statusCode === 200 ? resolve(JSON.parse(text))
                                                 : reject(new Error(`${hook}: ${res.statusCode} ${text}`)));
    });
    call.on("error", reject);
    call.end(JSON.stringify(body));
  });
}
