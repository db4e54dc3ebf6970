// Process test of screen sharing withdrawn and given back during a session, as a user does
// it on the host's page: the host runs on a private X server with the probe window, in
// English; the operator beside it, in Turkish. Unticking "Screen and sound sharing"
// unticks and disables the permissions that need the screen and says why; after Update
// the host's card, its status line, its back end and the operator's page all say that
// the screen is not shared, and the operator's page shows no picture. Ticking the screen
// and mouse control again brings the picture back with what changed on the host's screen
// meanwhile. Screenshots of each state go to the folder given.
// Usage: node tests/e2e/screen_permission.e2e.mjs <velmarot> <hv-signal-server> <hv-x-probe> <screenshot folder>
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { connectByCode, hostCode, PROBE_COLOURS, regionPoint, Rig, until } from "./remote_desktop.mjs";

const [programPath, serverPath, probePath, shotDir] = process.argv.slice(2);
assert.ok(programPath && serverPath && probePath && shotDir,
          "usage: screen_permission.e2e.mjs <velmarot> <hv-signal-server> <hv-x-probe> <screenshot folder>");
mkdirSync(shotDir, { recursive: true });

const NEED_SCREEN = ["mouse", "keyboard", "files", "clipboard", "chat", "admin"];
const NONE = { screen: false, mouse: false, keyboard: false, files: false, clipboard: false, chat: false, admin: false };

const rig = new Rig();
const problems = [];
try {
  await rig.startServer(serverPath);
  const display = await rig.startXvfb();
  const probe = await rig.startProbe(probePath, display);
  await rig.startBrowser();
  const host = await rig.startSide(programPath, "host", { env: { DISPLAY: display }, problems,
                                                         viewport: { width: 1000, height: 900 } });
  const operator = await rig.startSide(programPath, "operator", { problems, viewport: { width: 1000, height: 620 } });
  const shot = async (side, name) => {
    await side.page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== "running"),
                                    null, { timeout: 10000 }).catch(() => {});
    await side.page.screenshot({ path: join(shotDir, `screen-permission-${name}.png`) });
  };
  await host.invoke("set_ui_setting", { key: "hv.locale", value: "en" });
  await host.page.evaluate(() => localStorage.setItem("hv.locale", "en"));
  await host.page.reload();
  const code = await hostCode(host, operator);
  await connectByCode(operator, host, code);

  const box = (name) => host.page.locator(`.request-card [data-perm="${name}"]`);
  const card = () => host.page.textContent(".request-card");
  const held = async () => {
    for (const name of NEED_SCREEN) {
      if (await box(name).isChecked() || !(await box(name).isDisabled())) return false;
    }
    return true;
  };
  await host.page.waitForFunction(() => document.querySelector(".request-card")?.textContent.includes("Screen is being shared"),
                                  null, { timeout: 30000 });

  // ---- unticking the screen unticks and holds what needs it, and says why ----
  await box("screen").uncheck();
  assert.ok(await held(), "the permissions that need the screen are unticked and disabled");
  assert.ok(await host.page.isVisible(".request-card .perm-needs-screen"));
  assert.equal((await host.page.textContent(".request-card .perm-needs-screen")).trim(),
               "The other permissions need screen sharing: tick it to grant them.");
  await host.page.locator(".request-card").scrollIntoViewIfNeeded();
  await shot(host, "host-unticked");

  // ---- Update: the card, the status line, the back end and the operator agree ----
  await host.page.click('.request-card [data-host="update"]');
  await host.page.waitForFunction(() => document.querySelector(".request-card")?.textContent.includes("Screen sharing is off"),
                                  null, { timeout: 15000 });
  assert.equal(await box("screen").isChecked(), false);
  assert.ok(await held(), "after Update the card shows the applied set");
  assert.ok(!(await card()).includes("Screen is being shared"), await card());
  const hostStatus = (await host.invoke("get_client_status")).value;
  assert.deepEqual(hostStatus.permissions, NONE);
  assert.equal(hostStatus.screenSharing, false);
  await operator.page.waitForSelector(".session-stage .session-screen-stopped", { timeout: 15000 });
  assert.match(await operator.page.textContent(".session-stage"), /Karşı taraf ekranını paylaşmayı durdurdu\./);
  assert.equal(await operator.page.locator("#screenSlot").count(), 0, "no picture while the screen is not shared");
  const viewer = (await operator.invoke("get_viewer_state")).value;
  assert.equal(viewer.screenSharing, false);
  assert.equal(viewer.mouseEnabled, false);
  assert.ok(await operator.page.isDisabled('[data-tool="toggleMouse"]'));
  await host.page.locator(".request-card").scrollIntoViewIfNeeded();
  await shot(host, "host-screen-off");
  await shot(operator, "operator-screen-off");

  // ---- the host's screen changes while it is not shared ----
  const colour = 2;
  probe.run.send(`change ${colour}`);
  await probe.run.waitFor("stdout", new RegExp(`^changed ${colour} `), 5000);

  // ---- the screen and mouse control given back: the picture returns, changed ----
  await box("screen").check();
  for (const name of NEED_SCREEN) assert.equal(await box(name).isDisabled(), false, name);
  assert.equal(await host.page.isVisible(".request-card .perm-needs-screen"), false);
  await box("mouse").check();
  await host.page.click('.request-card [data-host="update"]');
  await host.page.waitForFunction(() => document.querySelector(".request-card")?.textContent.includes("Screen is being shared"),
                                  null, { timeout: 30000 });
  assert.equal(await box("screen").isChecked(), true);
  assert.equal(await box("mouse").isChecked(), true);
  assert.equal(await box("keyboard").isChecked(), false);
  assert.deepEqual((await host.invoke("get_client_status")).value.permissions, { ...NONE, screen: true, mouse: true });
  const point = await regionPoint(operator.page, probe.region);
  const pixel = () => operator.page.evaluate(([x, y]) => Array.from(document.querySelector("#screenSlot canvas.session-frame")
    .getContext("2d").getImageData(x, y, 1, 1).data.slice(0, 3)), [point.x, point.y]);
  const near = (a, b) => a.every((v, i) => Math.abs(v - b[i]) <= 24);
  await until("the change made while not shared on the canvas", pixel, (p) => near(p, PROBE_COLOURS[colour]), 30000);
  assert.equal(await operator.page.locator(".session-screen-stopped").count(), 0);
  assert.equal(await operator.page.isDisabled('[data-tool="toggleMouse"]'), false);
  await shot(host, "host-screen-back");
  await shot(operator, "operator-screen-back");

  for (const side of [host, operator]) {
    problems.push(...(await side.page.evaluate(() => window.__cspViolations ?? [])).map((v) => `policy violation: ${v}`));
  }
  assert.deepEqual(problems, [], "no page error and no policy violation");
  console.log("screen permission e2e: ok");
} catch (error) {
  rig.printLogTails();
  throw error;
} finally {
  await rig.close();
}
