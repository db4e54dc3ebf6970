// Process test of file transfer between two real programs: the operator connects by the
// host's code through the commands and the host accepts; then one file goes from the
// operator into a folder of the host (`upload_files`) and one comes back
// (`download_files`), each compared byte for byte on disk. Then large uploads and
// downloads are cancelled while they move, by a person's press (button down, a tenth of a
// second, up) on Cancel in the transfer list, on the operator's side and on the host's.
// Each stops on both sides, leaves nothing in the receiver's folder, and both rows show
// it cancelled at the same bytes done. Then the host unticks File transfer in its card
// during a download: the transfer waits on both pages, where its row says so and keeps
// its Cancel, and a press on it (on either side) ends it on both and removes the
// operator's partial file. Then the host quits during a download: both pages name the
// transfer that did not finish and how far it came. Then a Disconnect during a download,
// pressed on either side, asks first; once confirmed, both pages name the transfer at the
// same amount and the partial file is gone. Last the host is killed
// (SIGKILL) while an upload stands in its folder under a temporary name, and started
// again: the temporary file is gone and a file of a like name beside it is not. Every
// process it starts is ended before it ends.
// Usage: node tests/e2e/files.e2e.mjs <velmarot> <hv-signal-server> [screenshot folder]
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { closeSync, existsSync, ftruncateSync, mkdirSync, openSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { connectByCommands, hostCode, Rig, until } from "./remote_desktop.mjs";

const [programPath, serverPath, shotDir] = process.argv.slice(2);
assert.ok(programPath && serverPath, "usage: files.e2e.mjs <velmarot> <hv-signal-server> [screenshot folder]");

const rig = new Rig();
try {
  await rig.startServer(serverPath);
  await rig.startBrowser();
  let host = await rig.startSide(programPath, "host");
  const operator = await rig.startSide(programPath, "operator");
  // Both pages in English, which the program keeps for the host's next start too.
  for (const { page } of [host, operator]) {
    await page.click('[data-menu="settings"]');
    await page.click('[data-tab="language"]');
    await page.click('[data-locale-choice="en"]');
    await page.waitForSelector('[data-locale-choice="en"][aria-pressed="true"]');
    await page.click('[data-modal="close"]');
  }

  const permissions = { screen: true, mouse: false, keyboard: false, files: true, clipboard: false, chat: false, admin: false };
  const connect = async () => connectByCommands(operator, host, await hostCode(host, operator), permissions,
                                                 "files permitted on the operator", (s) => s.filesEnabled);
  await connect();

  // ---- operator → host ----
  const up = randomBytes(700_001);
  const upPath = join(operator.profile.root, "up.bin");
  writeFileSync(upPath, up);
  const inbox = join(host.profile.root, "home", "inbox");
  mkdirSync(inbox, { recursive: true });
  const uploaded = await operator.invoke("upload_files", { paths: [upPath], remoteDir: inbox });
  assert.equal(uploaded.value?.length, 1, JSON.stringify(uploaded));
  const arrived = join(inbox, "up.bin");
  await until("upload on the host's disk", () => existsSync(arrived), (ok) => ok);
  assert.ok(readFileSync(arrived).equals(up), "the uploaded file differs");

  // ---- host → operator ----
  const down = randomBytes(450_003);
  const downPath = join(host.profile.root, "home", "down.bin");
  writeFileSync(downPath, down);
  const downloads = join(operator.profile.root, "downloads");
  mkdirSync(downloads, { recursive: true });
  const requestedFiles = await operator.invoke("download_files", { remotePaths: [downPath], localDir: downloads });
  assert.equal(requestedFiles.value?.length, 1, JSON.stringify(requestedFiles));
  const fetched = join(downloads, "down.bin");
  await until("download on the operator's disk", () => existsSync(fetched), (ok) => ok);
  assert.ok(readFileSync(fetched).equals(down), "the downloaded file differs");

  // ---- a moving transfer cancelled by a press on its row, on either side, either way ----
  // Large files with holes: quick to make, long enough on the way to be pressed.
  const large = join(operator.profile.root, "large.bin");
  const hostLarge = join(host.profile.root, "home", "large.bin");
  for (const path of [large, hostLarge]) {
    const file = openSync(path, "w");
    ftruncateSync(file, 3 * 1024 ** 3);
    closeSync(file);
  }
  rmSync(arrived);
  rmSync(fetched);
  await operator.page.click('[data-tool="toggleFiles"]');
  await operator.page.waitForSelector("#fmTransfers");
  const row = (id) => `.file-row[data-transfer-row="${id}"]`;
  const recordOf = async (side, id) => ((await side.invoke("list_file_transfers")).value ?? []).find((r) => r.transferId === id);
  // What a row shows of its transfer: the status, the bytes done of the size and the percent.
  const figuresOf = (side, id) => side.page.evaluate((selector) => {
    const r = document.querySelector(selector);
    return { status: r?.dataset.status, done: r?.querySelector(".file-meta")?.textContent.split(" · ")[0],
             percent: r?.querySelector(".file-percent")?.textContent };
  }, row(id));
  const directions = [
    { way: "upload", start: () => operator.invoke("upload_files", { paths: [large], remoteDir: inbox }), folder: inbox },
    { way: "download", start: () => operator.invoke("download_files", { remotePaths: [hostLarge], localDir: downloads }),
      folder: downloads },
  ];
  for (const { way, start, folder } of directions) {
    for (const [presser, other] of [[operator, host], [host, operator]]) {
      const what = `${way} cancelled on the ${presser.name}`;
      const started = await start();
      const id = started.value?.[0]?.transferId;
      assert.ok(id, JSON.stringify(started));
      // Bytes are moving: the row on the pressing side shows them.
      await presser.page.bringToFront();
      await presser.page.waitForFunction((selector) => Number(document.querySelector(`${selector} progress`)?.value) >= 1,
                                         row(id), { timeout: 30000 });
      // Where the button is: in view, its centre.
      const box = await presser.page.evaluate((selector) => {
        const button = document.querySelector(`${selector} [data-file-act="cancel"]`);
        button?.scrollIntoView({ block: "center" });
        const r = button?.getBoundingClientRect();
        return r ? { x: r.x, y: r.y, width: r.width, height: r.height } : null;
      }, row(id));
      assert.ok(box, `${what}: no Cancel on the moving transfer`);
      // What the press came to on the page: the clicks it made, and on what.
      await presser.page.evaluate(() => {
        window.__clicks = [];
        document.addEventListener("click", (e) =>
          window.__clicks.push(e.target.closest?.("[data-file-act]")?.dataset.fileAct ?? e.target.className), true);
      });
      await presser.page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      await presser.page.mouse.down();
      await presser.page.waitForTimeout(100);
      await presser.page.mouse.up();
      for (const side of [presser, other]) {
        await side.page.waitForSelector(`${row(id)}[data-status="cancelled"]`, { timeout: 20000 }).catch(async (error) => {
          const clicks = await presser.page.evaluate(() => window.__clicks);
          const records = await Promise.all([presser, other].map((s) => recordOf(s, id)));
          throw new Error(`${what}: the ${side.name} did not show it; the press made the clicks ` +
                          `${JSON.stringify(clicks)}; records now ${JSON.stringify(records)}`, { cause: error });
        });
        assert.equal(await recordOf(side, id), undefined, `${what}: the ${side.name} still lists the transfer`);
      }
      // The sender stopped: the receiver's partial file is gone and nothing was finished.
      assert.deepEqual(readdirSync(folder), [], `${what}: files left in the receiver's folder`);
      const [pressed, told] = [await figuresOf(presser, id), await figuresOf(other, id)];
      assert.deepEqual(told, pressed, `${what}: the rows differ`);
      assert.notEqual(pressed.percent, "0%", `${what}: the row lost the bytes done`);
      if (shotDir) {
        for (const side of [presser, other]) {
          await side.page.bringToFront();
          await side.page.evaluate((selector) => document.querySelector(selector)?.scrollIntoView({ block: "center" }), row(id));
          await side.page.screenshot({ path: join(shotDir, `files-cancel-${way}-by-${presser.name}-on-${side.name}.png`) });
        }
      }
    }
  }

  const shoot = async (side, name) => {
    if (!shotDir) return;
    await side.page.bringToFront();
    await side.page.screenshot({ path: join(shotDir, `${name}-on-${side.name}.png`) });
  };
  /** Starts a download of the large file and waits until its row on the operator's page shows bytes moving. */
  const startMovingDownload = async () => {
    const started = await operator.invoke("download_files", { remotePaths: [hostLarge], localDir: downloads });
    const id = started.value?.[0]?.transferId;
    assert.ok(id, JSON.stringify(started));
    await operator.page.waitForFunction((selector) => Number(document.querySelector(`${selector} progress`)?.value) >= 1,
                                        row(id), { timeout: 30000 });
    return id;
  };

  // ---- a download stalled by the host's unticking File transfer, cancelled on either side ----
  /** The host ticks or unticks File transfer in its session card and presses Update, as a person does. */
  const permitFiles = async (ticked) => {
    await host.page.bringToFront();
    await host.page.locator('.request-card input[data-perm="files"]').setChecked(ticked);
    await host.page.click('.request-card [data-host="update"]');
    await until(`files ${ticked ? "permitted" : "withdrawn"} on the operator`,
                async () => (await operator.invoke("get_viewer_state")).value, (s) => s?.filesEnabled === ticked);
  };
  for (const [presser, other] of [[operator, host], [host, operator]]) {
    const what = `a stalled download cancelled on the ${presser.name}`;
    const id = await startMovingDownload();
    await permitFiles(false);
    // Both pages keep the transfer in view, saying what it waits for, with its Cancel.
    for (const side of [operator, host]) {
      await side.page.waitForSelector(`${row(id)}.waiting [data-file-act="cancel"]`, { timeout: 20000 });
      assert.equal(await side.page.textContent(`${row(id)} .file-status`), "Waiting for file permission",
                   `${what}: the ${side.name}'s row`);
    }
    await operator.page.waitForSelector("#waitingTransfers");
    // The partial file stays while the transfer waits.
    assert.equal(readdirSync(downloads).length, 1, `${what}: the partial file while it waits`);
    await shoot(operator, `files-waiting-by-${presser.name}`);
    await shoot(host, `files-waiting-by-${presser.name}`);
    await presser.page.bringToFront();
    await presser.page.click(`${row(id)} [data-file-act="cancel"]`);
    for (const side of [presser, other]) {
      await side.page.waitForSelector(`${row(id)}[data-status="cancelled"]`, { timeout: 20000 });
      assert.equal(await recordOf(side, id), undefined, `${what}: the ${side.name} still lists the transfer`);
    }
    assert.deepEqual(readdirSync(downloads), [], `${what}: the partial file was left`);
    const [pressed, told] = [await figuresOf(presser, id), await figuresOf(other, id)];
    assert.deepEqual(told, pressed, `${what}: the rows differ`);
    assert.notEqual(pressed.percent, "100%", `${what}: a cancelled row reads 100%`);
    await operator.page.waitForSelector("#waitingTransfers", { state: "detached" });
    await shoot(operator, `files-waiting-cancelled-by-${presser.name}`);
    await shoot(host, `files-waiting-cancelled-by-${presser.name}`);
    await permitFiles(true);
  }

  // ---- a download broken by the host's quit ----
  {
    const id = await startMovingDownload();
    await host.run.stop(15000);
    // The operator's page names the transfer and how far it came; its partial file is gone.
    await operator.page.bringToFront();
    const item = `.unfinished-card li[data-transfer="${id}"]`;
    await operator.page.waitForSelector(item, { timeout: 30000 });
    const told = await operator.page.textContent(item);
    assert.match(told.replace(/\s+/g, " ").trim(), /^large\.bin \S+ [KMG]?B of 3\.00 GB received$/, told);
    assert.deepEqual(readdirSync(downloads), [], "the partial download was left");
    // The host's page, whose program ended, names it too.
    const note = await host.page.textContent(".program-gone-note");
    assert.match(note.replace(/\s+/g, " "), /These transfers did not finish: large\.bin \S+ [KMG]?B of 3\.00 GB sent/, note);
    await shoot(operator, "files-host-quit");
    await shoot(host, "files-host-quit");
    host = await rig.startSide(programPath, "host", { profile: host.profile });
    await connect();
  }

  // ---- a download broken by a Disconnect, pressed on either side ----
  for (const [ender, other, button] of [[operator, host, "#btnDisconnect"], [host, operator, '.request-card [data-host="disconnect"]']]) {
    const what = `a download broken by the ${ender.name}'s Disconnect`;
    const started = await operator.invoke("download_files", { remotePaths: [hostLarge], localDir: downloads });
    const id = started.value?.[0]?.transferId;
    assert.ok(id, JSON.stringify(started));
    await until(`${what}: bytes moving`, () => recordOf(operator, id), (r) => r?.bytesDone > 0);
    await ender.page.bringToFront();
    await ender.page.click(button);
    await ender.page.waitForSelector(".uni-confirm");
    assert.equal(await ender.page.textContent("#uni-confirm-title"), "Disconnect while files are being transferred?");
    assert.equal(await ender.page.textContent(".uni-confirm .unfinished-name"), "large.bin");
    await shoot(ender, `files-disconnect-asked-by-${ender.name}`);
    await ender.page.click('.uni-confirm [data-confirm="ok"]');
    // Both pages tell how far it came: the same amount, sent on the host, received on the operator.
    const amounts = {};
    for (const side of [ender, other]) {
      const item = `.unfinished-card li[data-transfer="${id}"] .unfinished-bytes`;
      await side.page.waitForSelector(item, { timeout: 30000 });
      const told = (await side.page.textContent(item)).replace(/\s+/g, " ").trim();
      const match = /^(\S+ [KMG]?B) of 3\.00 GB (sent|received)$/.exec(told);
      assert.ok(match, `${what}: the ${side.name} says ${told}`);
      assert.equal(match[2], side === host ? "sent" : "received", `${what}: the ${side.name} says ${told}`);
      amounts[side.name] = match[1];
    }
    assert.equal(amounts.host, amounts.operator, `${what}: the amounts differ`);
    assert.deepEqual(readdirSync(downloads), [], `${what}: the partial download was left`);
    await shoot(ender, `files-disconnected-by-${ender.name}`);
    await shoot(other, `files-disconnected-by-${ender.name}`);
    await connect();
  }

  // ---- a host killed during an upload ----
  // A file of the temporary name's form that no run of the program made.
  const likeName = ".velmarot-0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0.part";
  writeFileSync(join(inbox, likeName), "not the program's");
  const started = await operator.invoke("upload_files", { paths: [large], remoteDir: inbox });
  assert.equal(started.value?.length, 1, JSON.stringify(started));
  // The operator stops as soon as its offer is out, so the file cannot finish meanwhile.
  process.kill(-operator.run.child.pid, "SIGSTOP");
  const temporary = (names) => names.filter((n) => /^\.velmarot-.*\.part$/.test(n) && n !== likeName);
  const [partName] = await until("the upload's temporary file on the host", () => temporary(readdirSync(inbox)),
                                 (names) => names.length === 1);
  await host.run.kill();
  assert.ok(existsSync(join(inbox, partName)), "the killed host left its temporary file");
  assert.ok(!existsSync(join(inbox, "large.bin")), "the upload finished before the kill");

  await rig.startSide(programPath, "host", { profile: host.profile });
  assert.deepEqual(temporary(readdirSync(inbox)), [], "the restarted host removed the temporary file");
  assert.equal(readFileSync(join(inbox, likeName), "utf8"), "not the program's");
  process.kill(-operator.run.child.pid, "SIGCONT");

  console.log("files e2e: ok");
} finally {
  await rig.close();
}
