// Process test of the operator's views with two real programs: the theme and language
// chosen in the settings survive a reload; in a session the file manager browses the
// host's folders (one named with markup characters), uploads a file into it and downloads
// one from it through the panes, each transfer listed with its progress up to completion
// and compared byte for byte on disk. Every process it starts is ended before it ends.
// Usage: node tests/e2e/views.e2e.mjs <velmarot> <hv-signal-server> [screenshot folder]
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { existsSync, mkdirSync, readFileSync, truncateSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { hostCode, Rig, until } from "./remote_desktop.mjs";

const [programPath, serverPath, shotDir] = process.argv.slice(2);
assert.ok(programPath && serverPath, "usage: views.e2e.mjs <velmarot> <hv-signal-server> [screenshot folder]");
if (shotDir) mkdirSync(shotDir, { recursive: true });

const ODD = `<b>"x' & <y>`;
const rig = new Rig();
const problems = [];
try {
  await rig.startServer(serverPath);
  await rig.startBrowser();
  const host = await rig.startSide(programPath, "host", { problems });
  const operator = await rig.startSide(programPath, "operator", { problems });
  const page = operator.page;

  // ---- theme and language persist across a reload ----
  await page.click('[data-menu="settings"]');
  await page.click('[data-tab="appearance"]');
  await page.click('[data-theme-choice="light"]');
  await page.click('[data-tab="language"]');
  await page.click('[data-locale-choice="en"]');
  await page.waitForSelector('[data-locale-choice="en"][aria-pressed="true"]');
  await until("choices kept by the back end", async () => (await operator.invoke("get_ui_settings")).value,
              (kept) => kept?.["hv.theme"] === "light" && kept?.["hv.locale"] === "en");
  await page.reload();
  await page.waitForSelector('body[data-theme="light"] .uni-menubar');
  assert.equal(await page.getAttribute("html", "lang"), "en");
  assert.equal(await page.textContent('[data-menu="settings"]'), "Settings");

  // ---- a session with the files permission ----
  const code = await hostCode(host, operator);
  const requested = await operator.invoke("connect_to_device", { targetId: code });
  assert.equal(requested.value?.status, "requestPending", JSON.stringify(requested));
  await until("request at the host", async () => (await host.invoke("get_client_status")).value, (s) => s?.pendingRequest);
  const permissions = { screen: true, mouse: false, keyboard: false, files: true, clipboard: false, chat: false, admin: false };
  assert.equal((await host.invoke("accept_connection", { permissions })).value?.status, "accepted");
  await page.waitForSelector('[data-tool="toggleFiles"]:not([disabled])', { timeout: 30000 });

  // The host's folder with an oddly named one inside, the operator's outbox and downloads.
  const share = join(host.profile.dirs.home, "share");
  const odd = join(share, ODD);
  mkdirSync(odd, { recursive: true });
  const down = randomBytes(3_000_017);
  writeFileSync(join(odd, "down.bin"), down);
  const outbox = join(operator.profile.root, "outbox");
  const downloads = join(operator.profile.root, "downloads");
  mkdirSync(outbox, { recursive: true });
  mkdirSync(downloads, { recursive: true });
  // Long enough on its way (a second or more) for several of the progress reports the
  // back end sends at most every 150 ms: random bytes, then a hole up to its size.
  const up = randomBytes(24_000_003);
  const upSize = 240_000_003;
  writeFileSync(join(outbox, "up.bin"), up);
  truncateSync(join(outbox, "up.bin"), upSize);

  await page.click('[data-tool="toggleFiles"]');
  await page.waitForSelector(".fm-pane.local .fm-row");
  await page.waitForSelector(".fm-pane.remote .fm-row", { timeout: 20000 });

  const rowNamed = (side, name) => page.locator(`.fm-pane.${side} .fm-row`).filter({
    has: page.locator(".fm-name span", { hasText: new RegExp(`^${name.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}$`) }),
  });
  const openTyped = async (side, path) => {
    await page.fill(`.fm-pane.${side} .fm-path`, path);
    await page.press(`.fm-pane.${side} .fm-path`, "Enter");
  };

  // ---- browsing the host: the odd name shows as text and opens ----
  await openTyped("remote", share);
  await rowNamed("remote", ODD).waitFor({ timeout: 20000 });
  await rowNamed("remote", ODD).dblclick();
  await page.waitForFunction((path) => document.querySelector(".fm-pane.remote .fm-path")?.value === path, odd,
                             { timeout: 20000 });
  await rowNamed("remote", "down.bin").waitFor();
  assert.equal(await page.evaluate(() => document.querySelectorAll(".fm-pane.remote b, .fm-pane.remote y").length), 0);
  if (shotDir) await page.screenshot({ path: join(shotDir, "views-e2e-remote-folder.png") });

  // ---- upload from the local pane into the open remote folder ----
  await openTyped("local", outbox);
  // Every state of the transfer rows as the list is redrawn, to see the progress go by.
  await page.evaluate(() => {
    window.__rows = [];
    new MutationObserver(() => {
      for (const row of document.querySelectorAll("#fmTransfers .file-row")) {
        window.__rows.push([row.querySelector(".file-name")?.textContent, row.dataset.status,
                            Number(row.querySelector("progress")?.value)]);
      }
    }).observe(document.querySelector("#fileManager"), { childList: true, subtree: true });
  });
  await rowNamed("local", "up.bin").click();
  await page.click('.fm-pane.local [data-fm-tool="transfer"]');
  const completedRow = (name) => page.waitForFunction((n) => [...document.querySelectorAll("#fmTransfers .file-row")]
    .some((row) => row.querySelector(".file-name")?.textContent === n && row.dataset.status === "completed"), name,
    { timeout: 60000 });
  await completedRow("up.bin");
  const upRow = page.locator("#fmTransfers .file-row").filter({ hasText: "up.bin" });
  // An ended row shows how far the transfer came, without a speed or time left.
  assert.equal(await upRow.locator(".file-meta").textContent(), "228.9 MB / 228.9 MB · 100%");
  const seen = await page.evaluate(() => window.__rows.filter(([name]) => name === "up.bin"));
  assert.ok(seen.some(([, status, percent]) => status === "transferring" && percent > 0 && percent < 100),
            `the upload's progress was shown on its way: ${JSON.stringify(seen.slice(0, 20))}`);
  assert.equal(await upRow.locator("progress").evaluate((p) => p.value), 100);
  const arrived = join(odd, "up.bin");
  await until("upload on the host's disk", () => existsSync(arrived), (ok) => ok);
  const uploaded = readFileSync(arrived);
  assert.ok(uploaded.length === upSize && uploaded.subarray(0, up.length).equals(up) &&
            uploaded.subarray(up.length).equals(Buffer.alloc(upSize - up.length)), "the uploaded file differs");
  // The remote folder is listed again after the upload and shows the new file.
  await rowNamed("remote", "up.bin").waitFor({ timeout: 20000 });

  // ---- download from the remote pane into the open local folder ----
  await openTyped("local", downloads);
  await page.waitForFunction((path) => document.querySelector(".fm-pane.local .fm-path")?.value === path, downloads);
  await rowNamed("remote", "down.bin").click();
  await page.click('.fm-pane.remote [data-fm-tool="transfer"]');
  await completedRow("down.bin");
  const fetched = join(downloads, "down.bin");
  await until("download on the operator's disk", () => existsSync(fetched), (ok) => ok);
  assert.ok(readFileSync(fetched).equals(down), "the downloaded file differs");
  await rowNamed("local", "down.bin").waitFor({ timeout: 20000 });
  if (shotDir) await page.screenshot({ path: join(shotDir, "views-e2e-transfers.png") });

  // The host's card lists both transfers as done by the operator.
  await host.page.waitForFunction(() => document.querySelectorAll("#fileList .file-row[data-status='completed']").length === 2,
                                   null, { timeout: 20000 });
  assert.equal(await host.page.locator("#fileList .file-origin").count(), 2);
  if (shotDir) await host.page.screenshot({ path: join(shotDir, "views-e2e-host-files.png") });

  for (const side of [host, operator]) {
    problems.push(...(await side.page.evaluate(() => window.__cspViolations)).map((v) => `policy violation: ${v}`));
  }
  assert.deepEqual(problems, [], "no console error and no policy violation");
  console.log("views e2e: ok");
} catch (error) {
  const pane = await rig.browser?.context.pages().at(-1)?.evaluate(() => document.querySelector(".fm")?.innerText).catch(() => "");
  if (pane) console.error("file manager:\n" + pane);
  if (problems.length) console.error("page problems:\n" + problems.join("\n"));
  // The programs' and the server's logs go with the rig's folders.
  rig.printLogTails();
  throw error;
} finally {
  await rig.close();
}
