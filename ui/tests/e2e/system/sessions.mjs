// Sessions of the whole-system phases opened and closed through the commands: the
// operator asks for the host's code, the host accepts with the given permissions, both
// sides and the server are checked at each end.
import assert from "node:assert/strict";
import { connectByCommands, hostCode, PROBE_COLOURS, regionPoint, until } from "../remote_desktop.mjs";

/** Readers of the host's status and the operator's state, for `until`. */
export const hostStatus = (world) => async () => (await world.host.invoke("get_client_status")).value;
export const viewerState = (world) => async () => (await world.operator.invoke("get_viewer_state")).value;

/** The server's view of session `id` ({open, permissions, ...}), or undefined. */
export async function serverSession(world, id) {
  return (await world.server.state()).sessions?.[id];
}

/** Waits until the operator's page paints the host's screen. */
export function operatorPaints(world) {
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

/** Paints the probe's region in colour `n` and waits until the operator's canvas shows it there. */
export async function operatorSees(world, n, what) {
  const { run, region } = world.probe;
  const from = run.out.stdout.length;
  run.send(`change ${n}`);
  await run.waitFor("stdout", new RegExp(`^changed ${n} `), 10000, from);
  const point = await regionPoint(world.operator.page, region);
  const want = PROBE_COLOURS[n % PROBE_COLOURS.length];
  await until(`${what}: the operator's canvas shows colour ${n}`, () => colourAtProbe(world, point),
              (rgb) => near(rgb, want), 20000);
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
