// Sessions of the whole-system phases: opened and closed through the commands (the
// operator asks for the host's code, the host accepts with the given permissions, both
// sides and the server are checked at each end), and what the phases look at while one
// runs: both programs' status records, the operator's canvas against the host's screen
// (a colour painted by the probe, or the whole picture of a monitor against the X
// server's own pixels).
import assert from "node:assert/strict";
import { join } from "node:path";
import {
  canvasPixels, connectByCommands, hostCode, PROBE_COLOURS, psnr, readPpm, regionPoint, resize, until,
} from "../remote_desktop.mjs";

/** The lowest PSNR at which the operator's canvas counts as showing the host's screen. */
export const MIN_PSNR_DB = 30;

/** Readers of the host's status and the operator's state, for `until`. */
export const hostStatus = (world) => async () => (await world.host.invoke("get_client_status")).value;
export const viewerState = (world) => async () => (await world.operator.invoke("get_viewer_state")).value;

/** The server's view of session `id` ({open, permissions, ...}), or undefined. */
export async function serverSession(world, id) {
  return (await world.server.state()).sessions?.[id];
}

/**
 * Waits until the operator's page paints the host's screen. The page is brought to the
 * front first, as its user looks at it: the browser paints a page behind another one
 * seldom or never.
 */
export async function operatorPaints(world) {
  await world.operator.page.bringToFront();
  return world.operator.page.waitForFunction(
    () => (document.querySelector("#screenSlot canvas.session-frame")?.width ?? 0) > 2, null, { timeout: 30000 });
}

/** The colour the operator's canvas shows at the centre of the probe's region. */
function colourAtProbe(world, { x, y }) {
  return world.operator.page.evaluate(([px, py]) => {
    const c = document.querySelector("#screenSlot canvas.session-frame");
    return c ? Array.from(c.getContext("2d").getImageData(px, py, 1, 1).data.slice(0, 3)) : null;
  }, [x, y]);
}

const near = (rgb, want) => rgb && rgb.every((v, i) => Math.abs(v - want[i]) <= 40);

/**
 * Paints the probe's region in colour `n` and waits until the operator's canvas (brought
 * to the front) shows it there within `ms`; `world.probe.change` keeps the last colour
 * asked for.
 */
export async function operatorSees(world, n, what, ms = 20000) {
  const { run, region } = world.probe;
  await world.operator.page.bringToFront();
  const from = run.out.stdout.length;
  run.send(`change ${n}`);
  await run.waitFor("stdout", new RegExp(`^changed ${n} `), 10000, from);
  world.probe.change = n;
  const point = await regionPoint(world.operator.page, region);
  const want = PROBE_COLOURS[n % PROBE_COLOURS.length];
  await until(`${what}: the operator's canvas shows colour ${n}`, () => colourAtProbe(world, point),
              (rgb) => near(rgb, want), ms);
}

/** The probe's region changes to a colour the operator's canvas does not show there now, and then does. */
export async function operatorFollows(world, what) {
  const now = await colourAtProbe(world, await regionPoint(world.operator.page, world.probe.region));
  await operatorSees(world, PROBE_COLOURS.findIndex((colour) => !near(now, colour)), what);
}

/**
 * Opens a session with `permissions` through the commands; answers its id once both sides
 * run it, the operator paints and the server holds it open.
 */
export async function openSession(world, what, permissions) {
  const code = await hostCode(world.host, world.operator);
  await connectByCommands(world.operator, world.host, code, permissions, what, (s) => s.channelEncrypted);
  await until(`${what}: host session running`, hostStatus(world), (s) => s?.channelEncrypted);
  await operatorPaints(world);
  const id = (await viewerState(world)()).sessionId;
  assert.ok(id, `${what}: the operator names its session`);
  assert.equal((await serverSession(world, id))?.open, true, `${what}: the server holds the session open`);
  return id;
}

/** The operator ends session `id`; both sides and the server are back to idle. */
export async function closeSession(world, id, what) {
  const closed = await world.operator.invoke("disconnect_viewer_session");
  assert.equal(closed.value?.status, "requestClosed", `${what}: ${JSON.stringify(closed)}`);
  await until(`${what}: host back to waiting`, hostStatus(world), (s) => s?.status === "waiting" && !s.secureSessionId);
  await until(`${what}: the server closed the session`, () => serverSession(world, id), (s) => s?.open === false);
}

/** The host's X display now, as the probe reads it: `{ width, height, rgb }`. */
export async function hostDisplay(world) {
  const { run } = world.probe;
  world.grabFolder ??= world.rig.profile("hv-e2e-grab-").root;
  const path = join(world.grabFolder, "host-display.ppm");
  const from = run.out.stdout.length;
  run.send(`grab ${path}`);
  await run.waitFor("stdout", /^grabbed /, 10000, from);
  return readPpm(path);
}

/** The part `area` ({ x, y, width, height }) of `image`. */
export function cropped(image, area) {
  const rgb = Buffer.alloc(area.width * area.height * 3);
  for (let y = 0; y < area.height; y++) {
    const from = ((area.y + y) * image.width + area.x) * 3;
    image.rgb.copy(rgb, y * area.width * 3, from, from + area.width * 3);
  }
  return { width: area.width, height: area.height, rgb };
}

/**
 * Waits until the operator's canvas shows the host's monitor `area` (its proportions,
 * and a PSNR against the X server's pixels above MIN_PSNR_DB); answers
 * `{ db, width, height }`.
 */
export async function canvasShows(world, area, what) {
  const screen = cropped(await hostDisplay(world), area);
  return until(`${what}: the operator's canvas shows the host's monitor at ${area.x},${area.y}`, async () => {
    const canvas = await canvasPixels(world.operator.page);
    const shaped = Math.abs(canvas.width / canvas.height - area.width / area.height) < 0.02;
    return { db: shaped ? psnr(canvas, resize(screen, canvas.width, canvas.height)) : 0, width: canvas.width, height: canvas.height };
  }, (m) => m.db > MIN_PSNR_DB, 30000, 300);
}

/**
 * The page point where the operator's canvas, showing the host's monitor `area`, shows
 * the monitor's point (x, y); `slack` is how far off (in screen pixels) a click there may
 * land. The picture is fitted into the canvas's box, keeping its proportions, and centred.
 */
export async function canvasPoint(page, area, { x, y }) {
  const box = await page.locator("#screenSlot canvas.session-frame").boundingBox();
  const fit = Math.min(box.width / area.width, box.height / area.height);
  const left = box.x + (box.width - area.width * fit) / 2;
  const top = box.y + (box.height - area.height * fit) / 2;
  return { x: left + (x + 0.5) * fit, y: top + (y + 0.5) * fit, slack: Math.ceil(1 / fit) + 1 };
}
