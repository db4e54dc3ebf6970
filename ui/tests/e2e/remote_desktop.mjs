// A remote desktop for the process tests and benchmarks: a private X server with the
// probe window on it, a private PulseAudio with a null sink, the two programs (host and
// operator) under throw-away profiles with their main windows in the browser, and the
// measures the tests compare pictures with. Everything started here is recorded in the
// `Rig` and ended by `rig.close()`, whatever happened before.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { launchChromium, openWatchedPage } from "../browser/chromium.mjs";
import { answerAdminPrompt, makeProfile, repoRoot, startProcess, startSignalServer, until } from "./processes.mjs";

export { until };

const builtInConfig = readFileSync(join(repoRoot, "config", "app.toml"), "utf8");
const builtInServer = "https://127.0.0.1:47800";
export const MAIN_ADDRESS = /^http:\/\/127\.0\.0\.1:\d+\/index\.html\?t=[0-9a-f]+$/;
export const SCREEN = { width: 1280, height: 720 };
/** The colours the probe paints its region in (`change n` and `burst n` take colour n modulo their count). */
export const PROBE_COLOURS = [[230, 40, 40], [40, 200, 230], [240, 220, 50], [60, 40, 200], [50, 210, 80], [200, 60, 220]];

function lastLines(path, count = 3, separator = " | ") {
  try {
    return readFileSync(path, "utf8").trim().split("\n").slice(-count).join(separator);
  } catch {
    return "(no log)";
  }
}

export class Rig {
  constructor() {
    this.processes = [];
    this.profiles = [];
    this.browser = null;
    // Each private X server's process by its display (":N").
    this.xServers = new Map();
  }

  track(run) {
    this.processes.push(run);
    return run;
  }

  profile(prefix) {
    const profile = makeProfile(prefix);
    this.profiles.push(profile);
    return profile;
  }

  /** Prints the last `count` lines of every log file in the rig's folders: the report of a failed run. */
  printLogTails(count = 30) {
    for (const profile of this.profiles) {
      for (const name of readdirSync(profile.root, { recursive: true })) {
        if (!name.endsWith(".log")) continue;
        const path = join(profile.root, name);
        console.error(`--- ${path}:\n${lastLines(path, count, "\n")}`);
      }
    }
  }

  /** Ends every process (the newest first, so programs go before their servers) and removes the folders. */
  async close() {
    await this.browser?.close();
    for (const run of [...this.processes].reverse()) await run.stop(3000);
    for (const profile of this.profiles) profile.remove();
  }

  /** The test signalling server (`options` as `startSignalServer` takes them); `{ ca, base, tcpRelay, run }`. */
  async startServer(serverPath, options = {}) {
    const { server, ca, base, tcpRelay } = await startSignalServer(serverPath, this.profile("hv-e2e-server-"), options);
    this.track(server);
    this.server = { ca, base, tcpRelay, run: server };
    return this.server;
  }

  async startBrowser(options) {
    this.browser = await launchChromium(options);
    return this.browser;
  }

  /**
   * A private X server of SCREEN's size (or `width` × `height`) on `display` (":N"), or on
   * a display number it picks; answers ":N".
   */
  async startXvfb({ width = SCREEN.width, height = SCREEN.height, display = null } = {}) {
    const screen = `${width}x${height}x24`;
    // No reset when the last client leaves: a client connecting just then (a window
    // manager starting while a program lets go of its connection) would be cut off, and the
    // server's RandR monitors would be forgotten.
    const run = this.track(startProcess("Xvfb", [...(display ? [display] : []), "-displayfd", "1", "-screen", "0", screen,
                                                 "-nolisten", "tcp", "-noreset"], { ...process.env }));
    const line = await run.waitFor("stdout", /^\d+$/, 15000);
    this.xServers.set(`:${line.trim()}`, run);
    return `:${line.trim()}`;
  }

  /**
   * A private PulseAudio with one null sink, its files in a folder of its own; answers
   * `{ server, env, toolEnv, run }` (the address, the variables a client needs, the whole
   * environment of a tool run here, which keeps a client's cookie and runtime folder in that
   * folder, and the server's process), or `{ skipped }`
   * with the reason when PulseAudio cannot run here. Shared memory is off: with it the
   * daemon cannot pass a player's shared blocks on to a monitor's recorder, falls back to
   * copying and later aborts on a memblock.c assertion, which a tone heard through the host
   * brings about now and then.
   */
  async startPulse() {
    const folder = this.profile("hv-e2e-pulse-").root;
    const socket = join(folder, "native");
    const script = join(folder, "default.pa");
    writeFileSync(script, [
      "load-module module-null-sink sink_name=hv_test format=s16le rate=48000 channels=2",
      `load-module module-native-protocol-unix auth-anonymous=1 socket=${socket}`,
      "set-default-sink hv_test", ""].join("\n"));
    for (const sub of ["runtime", "state", "config"]) mkdirSync(join(folder, sub), { recursive: true });
    const env = { ...process.env, HOME: folder, XDG_RUNTIME_DIR: folder, XDG_CONFIG_HOME: join(folder, "config"),
                  PULSE_RUNTIME_PATH: join(folder, "runtime"), PULSE_STATE_PATH: join(folder, "state") };
    const log = join(folder, "pulse.log");
    const run = this.track(startProcess("pulseaudio", ["-n", "-F", script, "--daemonize=no", "--exit-idle-time=-1",
      "--disallow-exit", "--use-pid-file=no", "--realtime=no", "--high-priority=no", "--no-cpu-limit", "--disable-shm=yes", `--log-target=file:${log}`], env));
    const server = `unix:${socket}`;
    const end = Date.now() + 15000;
    while (Date.now() < end) {
      const ended = await run.waitExit(0);
      if (ended) return { skipped: `pulseaudio ended (${JSON.stringify(ended)}): ${lastLines(log)}` };
      const info = startProcess("pactl", [`--server=${server}`, "info"], env);
      const exit = await info.waitExit(5000);
      await info.kill();
      if (exit?.code === 0) return { server, env: { PULSE_SERVER: server }, toolEnv: env, run };
      await new Promise((r) => setTimeout(r, 200));
    }
    return { skipped: `pulseaudio did not answer: ${lastLines(log)}` };
  }

  /**
   * A sine tone of `hz` for `seconds` played into the null sink of `pulse` (from
   * `startPulse`); answers the player's process, which ends when the tone does.
   */
  playTone(pulse, hz, seconds) {
    const rate = 48000;
    const path = join(this.profile("hv-e2e-tone-").root, "tone.raw");
    const data = Buffer.alloc(rate * seconds * 4);
    for (let i = 0; i < rate * seconds; i++) {
      const value = Math.round(12000 * Math.sin((2 * Math.PI * hz * i) / rate));
      data.writeInt16LE(value, i * 4);
      data.writeInt16LE(value, i * 4 + 2);
    }
    writeFileSync(path, data);
    return this.track(startProcess("pacat", [`--server=${pulse.server}`, "--playback", "--raw", "--device=hv_test",
      "--format=s16le", `--rate=${rate}`, "--channels=2", "--latency-msec=100", path], pulse.toolEnv));
  }

  /** The probe window on `display` (with `env` added), once it has painted its picture. */
  async startProbe(probePath, display, env = {}) {
    const run = this.track(startProcess(probePath, [], { ...process.env, ...env, DISPLAY: display }, { input: true }));
    await run.waitFor("stdout", /^ready \d+ \d+$/, 15000);
    run.send("region");
    const [x, y, width, height] = (await run.waitFor("stdout", /^region /, 5000)).split(" ").slice(1).map(Number);
    return { run, region: { x, y, width, height } };
  }

  /** A fresh profile for a program of this rig: it trusts the rig's server and names it in its app.toml. */
  sideProfile(name) {
    const profile = this.profile(`hv-e2e-${name}-`);
    profile.env.HV_TLS_CERT = this.server.ca;
    profile.writeConfig(builtInConfig.replaceAll(builtInServer, this.server.base));
    return profile;
  }

  /**
   * A program under a fresh profile (or `profile` again, for a restart) with `env` added,
   * its main window open in a page of `viewport`; page errors go to `problems`.
   */
  async startSide(programPath, name, { env = {}, profile = null, viewport = { width: 1280, height: 800 }, problems = [] } = {}) {
    profile ??= this.sideProfile(name);
    const run = this.track(startProcess(programPath, ["--headless"], { ...profile.env, ...env }));
    const address = await run.waitFor("stdout", MAIN_ADDRESS, 15000);
    const { page } = await openWatchedPage(this.browser.context, problems, name, address, viewport);
    await page.waitForFunction(() => document.title.startsWith("Velmarot"), null, { timeout: 15000 });
    await answerAdminPrompt(page);
    const invoke = (cmd, args = {}) => page.evaluate(([c, a]) =>
      window.velmarot.invokeCommand(c, a).then((value) => ({ value }), (error) => ({ error })), [cmd, args]);
    return { name, run, page, invoke, profile, address };
  }
}

/**
 * Copies `content` as `target` on the CLIPBOARD of `display`, as any program copies: xclip
 * serves it until another client takes the clipboard. Answers the xclip process.
 */
export function copyOn(rig, display, content, target = "UTF8_STRING") {
  const run = rig.track(startProcess("xclip", ["-selection", "clipboard", "-t", target, "-i", "-quiet"],
                                     { ...process.env, DISPLAY: display }, { input: true }));
  run.child.stdin.end(content);
  return run;
}

/** What the CLIPBOARD of `display` gives as `target` (no line end added), or "" when it gives nothing. */
export function pasteOn(display, target = "UTF8_STRING") {
  return new Promise((resolve) => {
    execFile("xclip", ["-selection", "clipboard", "-t", target, "-o"],
             { env: { ...process.env, DISPLAY: display }, timeout: 5000 }, (error, stdout) => resolve(error ? "" : stdout));
  });
}

/** The host's code, once the directory knows the host. */
export async function hostCode(host, operator) {
  const code = (await host.invoke("get_client_status")).value?.displayId;
  assert.match(code ?? "", /^\d{3} \d{3} \d{3}$/);
  await until("host online", () => operator.invoke("recent_presence", { targetIds: [code] }),
              (r) => r.value?.[code.replaceAll(" ", "")] === "online");
  return code;
}

/**
 * Connects through the commands alone: the operator asks for `code`, the host accepts with
 * `permissions`; resolves once the operator's session is open and `ready` holds for its state.
 */
export async function connectByCommands(operator, host, code, permissions, what, ready) {
  const requested = await operator.invoke("connect_to_device", { targetId: code });
  assert.equal(requested.value?.status, "requestPending", JSON.stringify(requested));
  await until("request at the host", async () => (await host.invoke("get_client_status")).value,
              (s) => s?.pendingRequest);
  const accepted = await host.invoke("accept_connection", { permissions });
  assert.equal(accepted.value?.status, "accepted", JSON.stringify(accepted));
  await until(what, async () => (await operator.invoke("get_viewer_state")).value,
              (s) => s?.status === "sessionOpen" && ready(s));
}

/**
 * Connects as a user does: the code typed into the operator panel and the connect button
 * pressed; the host accepts in its request dialog. Resolves once the operator's canvas
 * shows a picture.
 */
export async function connectByCode(operator, host, code, { onPending } = {}) {
  const page = operator.page;
  await page.waitForSelector("#secConnect .id-input", { timeout: 15000 });
  await page.fill("#secConnect .id-input", code);
  await page.click('#secConnect [data-op="connect"]');
  await page.waitForSelector('#secConnect [data-op="cancel"]', { timeout: 15000 });
  await onPending?.();
  await host.page.waitForSelector(".req-modal:not(.leaving) [data-decision=\"accept\"]", { timeout: 30000 });
  // The dialog takes no decision in its first second; the button is pressed until it goes.
  await until("request dialog accepted", async () => {
    await host.page.click('.req-modal:not(.leaving) [data-decision="accept"]', { timeout: 2000 }).catch(() => {});
    return host.page.locator(".req-modal").count();
  }, (count) => count === 0, 30000, 300);
  await page.waitForFunction(() => (document.querySelector("#screenSlot canvas.session-frame")?.width ?? 0) > 2,
                             null, { timeout: 30000 });
}

/**
 * The point of the operator's canvas at the centre of the probe's `region`. The canvas is
 * waited for: while the host has no screen (its X server restarting) the stage shows a
 * note instead, and the canvas comes back with the host's next monitor list.
 */
export async function regionPoint(page, region) {
  const shown = await page.waitForFunction(() => {
    const c = document.querySelector("#screenSlot canvas.session-frame");
    return c && c.width > 2 ? { width: c.width, height: c.height } : null;
  }, null, { timeout: 30000 });
  const canvas = await shown.jsonValue();
  return {
    canvas,
    x: Math.round(((region.x + region.width / 2) * canvas.width) / SCREEN.width),
    y: Math.round(((region.y + region.height / 2) * canvas.height) / SCREEN.height),
  };
}

/** A binary PPM (P6, maxval 255) as `{ width, height, rgb }`. */
export function readPpm(path) {
  const data = readFileSync(path);
  const head = data.subarray(0, 64).toString("latin1").match(/^P6\s+(\d+)\s+(\d+)\s+255\s/);
  assert.ok(head, `${path} is no binary PPM`);
  const [width, height] = [Number(head[1]), Number(head[2])];
  const rgb = data.subarray(head[0].length, head[0].length + width * height * 3);
  assert.equal(rgb.length, width * height * 3, `${path} is cut short`);
  return { width, height, rgb };
}

/** The operator's canvas as `{ width, height, rgb }`. */
export async function canvasPixels(page) {
  const { width, height, base64 } = await page.evaluate(() => {
    const canvas = document.querySelector("#screenSlot canvas.session-frame");
    const data = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height).data;
    const rgb = new Uint8Array((data.length / 4) * 3);
    for (let i = 0, j = 0; i < data.length; i += 4, j += 3) {
      rgb[j] = data[i];
      rgb[j + 1] = data[i + 1];
      rgb[j + 2] = data[i + 2];
    }
    let text = "";
    for (let i = 0; i < rgb.length; i += 0x8000) text += String.fromCharCode(...rgb.subarray(i, i + 0x8000));
    return { width: canvas.width, height: canvas.height, base64: btoa(text) };
  });
  return { width, height, rgb: Buffer.from(base64, "base64") };
}

/** `image` averaged down (or sampled up) to `width` × `height`, each target pixel the mean of its source area. */
export function resize(image, width, height) {
  if (image.width === width && image.height === height) return image;
  const rgb = Buffer.alloc(width * height * 3);
  const sx = image.width / width;
  const sy = image.height / height;
  for (let y = 0; y < height; y++) {
    const y0 = Math.floor(y * sy);
    const y1 = Math.max(y0 + 1, Math.floor((y + 1) * sy));
    for (let x = 0; x < width; x++) {
      const x0 = Math.floor(x * sx);
      const x1 = Math.max(x0 + 1, Math.floor((x + 1) * sx));
      const sum = [0, 0, 0];
      for (let v = y0; v < y1; v++) {
        for (let u = x0; u < x1; u++) {
          const at = (v * image.width + u) * 3;
          sum[0] += image.rgb[at];
          sum[1] += image.rgb[at + 1];
          sum[2] += image.rgb[at + 2];
        }
      }
      const n = (y1 - y0) * (x1 - x0);
      const out = (y * width + x) * 3;
      for (let c = 0; c < 3; c++) rgb[out + c] = Math.round(sum[c] / n);
    }
  }
  return { width, height, rgb };
}

/** Peak signal-to-noise ratio of two pictures of one size, in decibels. */
export function psnr(a, b) {
  assert.equal(a.rgb.length, b.rgb.length, "pictures of different sizes");
  let squared = 0;
  for (let i = 0; i < a.rgb.length; i++) {
    const d = a.rgb[i] - b.rgb[i];
    squared += d * d;
  }
  const mse = squared / a.rgb.length;
  return mse === 0 ? Infinity : 10 * Math.log10((255 * 255) / mse);
}
