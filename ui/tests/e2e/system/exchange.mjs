// Files, clipboard and chat in a live session, as the two people use them: the operator
// browses a folder of the host's home in its file manager and sends a file each way
// through its panes; text copied on either desktop appears on the other's clipboard, and
// so does a copied file; both open their chat windows and write to each other. Each step
// is checked on both programs (their pages, their desktops' clipboards and their disks)
// and in the server's state dump, which holds the session open with its permissions all
// along. `exchangeSteps` runs in any open session on any transport and leaves the session
// and both pages as it found them; `run` is the phase of its own around one session.
import assert from "node:assert/strict";
import { createHash, randomBytes } from "node:crypto";
import { mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { basename, dirname, join, relative } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { openWatchedPage } from "../../browser/chromium.mjs";
import { copyOn, pasteOn, until } from "../remote_desktop.mjs";
import { closeSession, openSession, operatorFollows, serverSession, viewerState } from "./sessions.mjs";
import { shot } from "./world.mjs";

export const PERMISSIONS = { screen: true, mouse: true, keyboard: true, files: true, clipboard: true, chat: true, admin: false };
const SENT_BYTES = 3_000_017;       // each way through the file manager: some 15 chunks, the last one short
const COPIED_BYTES = 1_000_003;     // each way through the clipboard
// Where received clipboard files go: the user's own folder in the temporary folder.
const CLIPBOARD_FOLDER = `Velmarot-Pano-${process.getuid()}`;
const WAIT_MS = 30000;

const sha256 = (bytes) => createHash("sha256").update(bytes).digest("hex");
const slug = (what) => what.toLowerCase().replace(/[^a-z0-9]+/g, "-").replace(/^-|-$/g, "");

/** The local files a URI list names. */
function filesOfUriList(text) {
  return text.split(/\r?\n/).filter((line) => line.startsWith("file://")).map((uri) => fileURLToPath(uri));
}

// ---- what the pages heard ----

const HEARD = ["clipboard-share", "chat-window"];

/** Keeps every event of `HEARD` that `page` hears in the page, once per page. */
function recordEvents(page) {
  return page.evaluate((names) => {
    if (window.hvHeard) return;
    window.hvHeard = Object.fromEntries(names.map((name) => [name, []]));
    for (const name of names) window.velmarot.listenEvent(name, (e) => window.hvHeard[name].push(e.payload));
  }, HEARD);
}

/** How many `name` events `page` heard so far: a mark for `heard`. */
const heardCount = (page, name) => page.evaluate((n) => window.hvHeard[n].length, name);

/** Waits until `page` heard a `name` event after mark `from` for which `wanted` holds. */
function heard(page, name, from, wanted, what) {
  return until(what, () => page.evaluate(([n, f]) => window.hvHeard[n].slice(f), [name, from]),
               (list) => list.some(wanted), WAIT_MS, 100);
}

// ---- 1. the file manager: the host's folder browsed, a file each way ----

async function filesEachWay(world, what, tag) {
  const page = world.operator.page;
  const hostHome = world.host.profile.dirs.home;
  const operatorHome = world.operator.profile.dirs.home;
  // A folder of the host's home with a subfolder and a file to fetch; one of the
  // operator's home with a file to send.
  const share = join(hostHome, `Paylaşım ${tag}`);
  const sub = "Alt klasör";
  const down = { name: `evden-${tag}.bin`, bytes: randomBytes(SENT_BYTES) };
  mkdirSync(join(share, sub), { recursive: true });
  writeFileSync(join(share, down.name), down.bytes);
  const outbox = join(operatorHome, `Giden ${tag}`);
  const up = { name: `operatörden-${tag}.bin`, bytes: randomBytes(SENT_BYTES) };
  mkdirSync(outbox, { recursive: true });
  writeFileSync(join(outbox, up.name), up.bytes);

  const rowNamed = (side, name) => page.locator(`.fm-pane.${side} .fm-row`).filter({
    has: page.locator(".fm-name span").getByText(name, { exact: true }),
  });
  const paneShows = (side, path) => page.waitForFunction(([s, p]) =>
    document.querySelector(`.fm-pane.${s} .fm-path`)?.value === p && !document.querySelector(`.fm-pane.${s} .fm-loading`),
  [side, path], { timeout: WAIT_MS });
  /** Opens the folder `name` of `side`'s pane by a double click; its listing shows `path`. */
  const openFolder = async (side, name, path) => {
    await rowNamed(side, name).dblclick({ timeout: WAIT_MS });
    await paneShows(side, path);
  };
  const completedRow = (where, name) => where.waitForFunction((n) => [...document.querySelectorAll(".file-row")]
    .some((row) => row.querySelector(".file-name")?.textContent === n && row.dataset.status === "completed"), name,
  { timeout: WAIT_MS });

  await page.click('[data-tool="toggleFiles"]');
  await page.waitForSelector("#fileManager .fm-pane.remote");
  // Both panes start from their devices' starting points, wherever they were left.
  for (const side of ["local", "remote"]) await page.click(`.fm-pane.${side} [data-fm-tool="roots"]`);
  await openFolder("remote", basename(hostHome), hostHome);
  await openFolder("remote", basename(share), share);
  await rowNamed("remote", down.name).waitFor({ timeout: WAIT_MS });
  const listed = await page.locator(".fm-pane.remote .fm-row .fm-name span").allTextContents();
  assert.deepEqual(listed, [sub, down.name], `${what}: the host's folder as the operator sees it`);
  // The host's page says which folder the operator opened.
  await world.host.page.waitForFunction((p) => document.querySelector(".host-browse")?.textContent.includes(p), share,
                                        { timeout: WAIT_MS });
  await openFolder("local", basename(operatorHome), operatorHome);
  await openFolder("local", basename(outbox), outbox);
  await shot(world, page, `${slug(what)}-files-browsed`);

  // Each way a file selected in one pane goes into the folder open in the other, whose
  // pane is listed again with it.
  const ways = [
    { name: "operator → host", from: "local", to: "remote", file: up, arrives: join(share, up.name) },
    { name: "host → operator", from: "remote", to: "local", file: down, arrives: join(outbox, down.name) },
  ];
  for (const way of ways) {
    await rowNamed(way.from, way.file.name).click();
    await page.click(`.fm-pane.${way.from} [data-fm-tool="transfer"]`);
    for (const where of [page, world.host.page]) await completedRow(where, way.file.name);
    assert.equal(sha256(readFileSync(way.arrives)), sha256(way.file.bytes), `${what}: ${way.name}, the file arrived whole`);
    await rowNamed(way.to, way.file.name).waitFor({ timeout: WAIT_MS });
  }
  await shot(world, page, `${slug(what)}-files-sent`);
  // The host's page lists both as the operator's doing, completed.
  for (const name of [up.name, down.name]) {
    const row = world.host.page.locator("#fileList .file-row").filter({ has: world.host.page.getByText(name, { exact: true }) });
    assert.equal(await row.getAttribute("data-status"), "completed", `${what}: ${name} on the host's page`);
    assert.equal(await row.locator(".file-origin").count(), 1, `${what}: ${name} shown as the operator's`);
  }
  await page.click('[data-tool="toggleFiles"]');
  rmSync(share, { recursive: true, force: true });
  rmSync(outbox, { recursive: true, force: true });
}

// ---- 2. the clipboard: text each way, a file each way ----

/** The two sides of the clipboard steps: their page, its clipboard card, their desktop. */
function sides(world) {
  return {
    host: { name: "host", page: world.host.page, display: world.display, card: ".clip-card" },
    operator: { name: "operator", page: world.operator.page, display: world.operatorDisplay, card: "#clipPanel" },
  };
}

/** Waits until the clipboard card of `side`'s page shows the preview `preview` ({ text, exact }). */
function pageShowsShare(side, preview, what) {
  return side.page.waitForFunction(([card, want]) => {
    const shown = document.querySelector(`${card} .clip-preview`)?.textContent ?? "";
    return want.exact ? shown === want.text : shown.includes(want.text);
  }, [side.card, preview], { timeout: WAIT_MS }).catch((error) => {
    throw new Error(`${what}: ${side.name}'s page does not show ${JSON.stringify(preview)}: ${error.message}`);
  });
}

/** The marks of the clipboard shares the pages of `from` and `to` heard so far. */
const shareMarks = (from, to) => Promise.all([from, to].map((side) => heardCount(side.page, "clipboard-share")));

/**
 * Both pages heard of the share since `marks` (`from`'s as `sent`, `to`'s as `received`)
 * with the preview `preview` ({ text, exact }), and show it.
 */
async function bothTell(from, to, marks, [sent, received], preview, what) {
  const matches = (e, direction, status) => e?.direction === direction && e.status === status &&
    (preview.exact ? e.preview === preview.text : e.preview.includes(preview.text));
  await heard(from.page, "clipboard-share", marks[0], (e) => matches(e, "send", sent), `${what}: the ${from.name} sent it`);
  await heard(to.page, "clipboard-share", marks[1], (e) => matches(e, "receive", received), `${what}: the ${to.name} took it`);
  for (const side of [from, to]) await pageShowsShare(side, preview, what);
}

/** Text copied on `from`'s desktop appears on `to`'s clipboard; both pages tell it. */
async function textGoes(world, from, to, text, what) {
  const marks = await shareMarks(from, to);
  const copier = copyOn(world.rig, from.display, text);
  await until(`${what}: the ${from.name}'s copy on the ${to.name}'s clipboard`, () => pasteOn(to.display),
              (t) => t === text, WAIT_MS, 100);
  await bothTell(from, to, marks, ["synced", "applied"], { text, exact: true }, what);
  return copier;
}

/**
 * A file copied on `from`'s desktop arrives whole and stands on `to`'s clipboard as a
 * copied file; both pages tell it. Answers the copier and the received file's batch
 * folder, for clearing.
 */
async function fileGoes(world, from, to, folder, what) {
  const name = `pano ${from.name} ğüş-${randomBytes(3).toString("hex")}.bin`;
  const bytes = randomBytes(COPIED_BYTES);
  const source = join(folder, name);
  writeFileSync(source, bytes);
  const marks = await shareMarks(from, to);
  const copier = copyOn(world.rig, from.display, `${pathToFileURL(source).href}\r\n`, "text/uri-list");
  const [received] = await until(`${what}: the ${from.name}'s copied file on the ${to.name}'s clipboard`,
                                 async () => filesOfUriList(await pasteOn(to.display, "text/uri-list")),
                                 (files) => files.length === 1 && basename(files[0]) === name, WAIT_MS, 100);
  const under = relative(join(tmpdir(), CLIPBOARD_FOLDER), received);
  assert.ok(!under.startsWith("..") && dirname(under) !== ".", `${what}: received in a batch folder: ${received}`);
  assert.equal(sha256(readFileSync(received)), sha256(bytes), `${what}: the copied file arrived whole`);
  await bothTell(from, to, marks, ["filesSent", "filesApplied"], { text: name, exact: false }, what);
  rmSync(source);
  return { copier, batch: join(tmpdir(), CLIPBOARD_FOLDER, under.split(/[\\/]/)[0]) };
}

async function clipboardBothWays(world, what, tag) {
  const { host, operator } = sides(world);
  await operator.page.click('[data-tool="toggleClipboard"]');
  await operator.page.waitForSelector("#clipPanel.open");
  const copiers = [];
  copiers.push(await textGoes(world, host, operator, `evden pano ${tag} ğüşıöç İ`, `${what}: text host → operator`));
  copiers.push(await textGoes(world, operator, host, `operatörden pano ${tag}\nikinci satır`, `${what}: text operator → host`));
  const hostFile = await fileGoes(world, host, operator, world.host.profile.dirs.home, `${what}: file host → operator`);
  await shot(world, operator.page, `${slug(what)}-clipboard-file`);
  const operatorFile = await fileGoes(world, operator, host, world.operator.profile.dirs.home, `${what}: file operator → host`);
  for (const { copier, batch } of [hostFile, operatorFile]) {
    copiers.push(copier);
    rmSync(batch, { recursive: true, force: true });
  }
  // A copier that still holds its clipboard lets it go.
  for (const copier of copiers) await copier.stop(3000);
  await operator.page.click('[data-tool="toggleClipboard"]');
  await operator.page.waitForSelector("#clipPanel:not(.open)", { state: "attached" });
}

// ---- 3. chat: both chat windows, a message each way ----

async function chatBothWays(world, what, tag) {
  const openChat = async (side) => {
    const { page } = await openWatchedPage(world.rig.browser.context, world.problems, `${side.name}-chat`,
                                           `${side.address}#chat`, { width: 360, height: 480 });
    await page.waitForSelector(".chat-input", { timeout: WAIT_MS });
    return page;
  };
  const write = async (page, text) => {
    await page.fill(".chat-input", text);
    await page.press(".chat-input", "Enter");
    await page.waitForFunction(() => document.querySelector(".chat-input")?.value === "", null, { timeout: WAIT_MS });
  };
  const shows = (page, kind, text) => page.waitForFunction(([k, t]) =>
    [...document.querySelectorAll(`.chat-bubble.${k} .chat-text`)].some((e) => e.textContent === t), [kind, text],
  { timeout: WAIT_MS });
  const chatTool = (pressed) => world.operator.page.waitForSelector(`[data-tool="toggleChat"][aria-pressed="${pressed}"]`,
                                                                     { timeout: WAIT_MS });

  // The operator opens the chat from its session's tools; the host's chat window comes up
  // by itself.
  const hostMark = await heardCount(world.host.page, "chat-window");
  await world.operator.page.click('[data-tool="toggleChat"]');
  await chatTool(true);
  const operatorChat = await openChat(world.operator);
  await heard(world.host.page, "chat-window", hostMark, (e) => e?.open === true, `${what}: the host's chat window opened`);
  const hostChat = await openChat(world.host);

  const asked = `Merhaba, dosyaları gördünüz mü? ${tag} ğüşıöç İ`;
  await write(operatorChat, asked);
  await shows(operatorChat, "mine", asked);
  await shows(hostChat, "theirs", asked);
  const answered = `Evet, ikisi de geldi. ${tag}`;
  await write(hostChat, answered);
  await shows(hostChat, "mine", answered);
  await shows(operatorChat, "theirs", answered);
  for (const [side, page] of [["host", hostChat], ["operator", operatorChat]]) {
    const listed = (await world[side].invoke("list_chat_messages")).value ?? [];
    for (const text of [asked, answered]) {
      assert.ok(listed.some((m) => m.text === text), `${what}: the ${side}'s history holds ${JSON.stringify(text)}`);
    }
    await shot(world, page, `${slug(what)}-chat-${side}`);
  }

  // Both close their chat windows again.
  for (const page of [hostChat, operatorChat]) await page.click('[data-chat="close"]');
  await chatTool(false);
  for (const page of [hostChat, operatorChat]) {
    const violations = await page.evaluate(() => window.__cspViolations);
    world.problems.push(...violations.map((v) => `chat window policy violation: ${v}`));
    await page.close();
  }
  // The operator's main window is the one its person looks at again.
  await world.operator.page.bringToFront();
}

// ---- the steps together ----

/**
 * Files, clipboard and chat in the open session between `world.operator` and `world.host`,
 * which grants files, clipboard and chat; `what` names the run in messages and screenshots.
 * Answers the seconds each part took.
 */
export async function exchangeSteps(world, what) {
  const tag = randomBytes(3).toString("hex");
  const viewer = await viewerState(world)();
  assert.ok(viewer?.sessionId && viewer.filesEnabled && viewer.clipboardEnabled && viewer.chatEnabled,
            `${what}: a session with files, clipboard and chat: ${JSON.stringify(viewer)}`);
  const id = viewer.sessionId;
  const granted = async (when) => {
    const session = await serverSession(world, id);
    assert.equal(session?.open, true, `${what}: the server holds the session open ${when}`);
    for (const name of ["files", "clipboard", "chat"]) {
      assert.equal(session.permissions?.[name], true, `${what}: the server's session grants ${name} ${when}`);
    }
  };
  await granted("before");
  for (const side of [world.host, world.operator]) await recordEvents(side.page);

  const took = {};
  for (const [part, step] of [["files", filesEachWay], ["clipboard", clipboardBothWays], ["chat", chatBothWays]]) {
    const begun = Date.now();
    await step(world, `${what}, ${part}`, tag);
    took[part] = (Date.now() - begun) / 1000;
  }

  // The session goes on as before: the same one on both sides and in the server, the
  // operator's page back on the host's screen and following it.
  await granted("after");
  assert.equal((await viewerState(world)())?.sessionId, id, `${what}: the operator's session is the same`);
  await operatorFollows(world, `${what}: afterwards`);
  return took;
}

export async function run(world) {
  const id = await openSession(world, "exchange", PERMISSIONS);
  const begun = Date.now();
  const took = await exchangeSteps(world, "exchange");
  world.figures["exchange steps"] = `${((Date.now() - begun) / 1000).toFixed(1)} s (${
    Object.entries(took).map(([part, s]) => `${part} ${s.toFixed(1)} s`).join(", ")})`;
  await closeSession(world, id, "exchange");
}
