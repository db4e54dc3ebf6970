// Transfer rows and the file manager: number formats, the merge of transfer updates,
// row selection, and the file manager's requests, time-outs and refreshes.
import { beforeEach, describe, expect, it, vi } from "vitest";
import { clickSelection, entryIcon, footText, parseDirListing, type DirEntry } from "../../src/files/listing";
import {
  FileManagerView, MAX_TRANSFER_ROWS, REFRESH_AFTER_TRANSFER_MS, REMOTE_LISTING_TIMEOUT_MS,
} from "../../src/files/manager";
import {
  formatEta, formatSize, formatSpeed, mergeTransfer, parseTransferRecord, progressPercent, showTransferRows,
  type TransferRecord,
} from "../../src/files/transfers";
import { html } from "../../src/html";
import en from "../../src/locales/en";
import tr from "../../src/locales/tr";
import { settle } from "./fake_backend";

const backend = await vi.hoisted(async () => (await import("./fake_backend")).createFakeBackend());
vi.mock("../../src/bridge", () => backend.bridge);

const HOSTILE = `<img src=x onerror="window.__pwned=1">'a" &`;
const t = (key: string) => en[key] ?? key;

describe("number formats", () => {
  // Sizes in the language's own number form: a decimal comma in Turkish.
  it.each([
    [0, "0 B", "0 B"], [1023, "1023 B", "1023 B"], [1024, "1,0 KB", "1.0 KB"], [1536, "1,5 KB", "1.5 KB"],
    [1024 ** 2 - 1, "1.024,0 KB", "1,024.0 KB"], [5 * 1024 ** 2, "5,0 MB", "5.0 MB"], [1024 ** 3, "1,00 GB", "1.00 GB"],
    [3 * 1024 ** 3, "3,00 GB", "3.00 GB"], [3.5 * 1024 ** 3, "3,50 GB", "3.50 GB"], [-5, "0 B", "0 B"], [NaN, "0 B", "0 B"],
  ])("size %d is %s in Turkish and %s in English", (bytes, turkish, english) => {
    expect(formatSize(bytes, "tr")).toBe(turkish);
    expect(formatSize(bytes, "en")).toBe(english);
  });

  it("speed is the size per second", () => {
    expect(formatSpeed(1536, "tr")).toBe("1,5 KB/s");
    expect(formatSpeed(1536, "en")).toBe("1.5 KB/s");
  });

  it.each([[0, "—"], [-3, "—"], [NaN, "—"], [45, "45s"], [59, "59s"], [60, "1m 0s"], [125, "2m 5s"]])(
    "time left %d is %s", (secs, text) => {
      expect(formatEta(secs)).toBe(text);
    });

  // A transfer short of its size never reads 100, however little is missing.
  it.each([[0, 0, 0], [5, 0, 0], [1, 3, 33], [2, 3, 67], [2989, 3000, 99], [999_999, 1_000_000, 99], [10, 10, 100],
    [12, 10, 100]])(
    "%d of %d is %d percent", (done, size, percent) => {
      expect(progressPercent(done, size)).toBe(percent);
    });
});

const rec = (fields: Partial<TransferRecord> & { transferId: string }): TransferRecord =>
  parseTransferRecord({ name: "a.bin", size: 100, bytesDone: 0, direction: "send", status: "pending", ...fields })!;

describe("merging transfer updates", () => {
  it("puts a new transfer first and replaces a known one in place", () => {
    let list = mergeTransfer([], rec({ transferId: "1" }));
    list = mergeTransfer(list, rec({ transferId: "2" }));
    expect(list.map((r) => r.transferId)).toEqual(["2", "1"]);
    list = mergeTransfer(list, rec({ transferId: "1", status: "transferring", bytesDone: 50 }));
    expect(list.map((r) => [r.transferId, r.status, r.bytesDone])).toEqual([["2", "pending", 0], ["1", "transferring", 50]]);
  });

  it("keeps the known name, size, path and remote origin when an update leaves them out", () => {
    const first = rec({ transferId: "1", name: "report.pdf", size: 4096, path: "/in/report.pdf", byRemote: true });
    const update = parseTransferRecord({ transferId: "1", name: "", size: 0, status: "completed", byRemote: false })!;
    const [merged] = mergeTransfer([first], update);
    expect(merged).toMatchObject({ name: "report.pdf", size: 4096, path: "/in/report.pdf", byRemote: true, status: "completed" });
    const [moved] = mergeTransfer([first], { ...update, path: "/elsewhere" });
    expect(moved.path).toBe("/elsewhere");
  });

  it.each(["completed", "cancelled", "rejected", "failed"])(
    "takes no report of a moving transfer after it was %s", (status) => {
      const ended = mergeTransfer([rec({ transferId: "1", status: "transferring" })], rec({ transferId: "1", status }));
      expect(mergeTransfer(ended, rec({ transferId: "1", status: "transferring", bytesDone: 50 }))).toEqual(ended);
      expect(mergeTransfer(ended, rec({ transferId: "1", status: "failed", error: "x" }))[0].status).toBe("failed");
    });

  it("takes nothing without a transfer ID", () => {
    expect(parseTransferRecord({ name: "x" })).toBeNull();
    expect(parseTransferRecord([])).toBeNull();
  });
});

describe("transfer row", () => {
  const row = (r: TransferRecord) => {
    const div = document.createElement("div");
    showTransferRows(div, t, [r], html`<p>none</p>`, "en");
    return div;
  };

  it("shows every text of the record as text, with progress, speed and time left", () => {
    const div = row(rec({ transferId: HOSTILE, name: HOSTILE, path: HOSTILE, error: HOSTILE, status: HOSTILE,
      size: 2048, bytesDone: 1024, speedBps: 1536, etaSecs: 125 }));
    expect(div.querySelector("img")).toBeNull();
    expect(div.querySelector(".file-name")?.textContent).toBe(HOSTILE);
    expect(div.querySelector(".file-status")?.textContent).toBe(HOSTILE);
    expect(div.querySelector(".file-path")?.textContent).toBe(HOSTILE);
    expect(div.querySelector(".note")?.textContent).toBe(HOSTILE);
    expect(div.querySelector(".file-meta")?.textContent).toBe("1.0 KB / 2.0 KB · 1.5 KB/s · ETA 2m 5s · 50%");
    expect(div.querySelector<HTMLProgressElement>("progress")?.value).toBe(50);
  });

  it("shows how far an ended transfer came, without a speed or time left", () => {
    const div = row(rec({ transferId: "1", status: "cancelled", size: 2048, bytesDone: 1024, speedBps: 1536, etaSecs: 125 }));
    expect(div.querySelector(".file-meta")?.textContent).toBe("1.0 KB / 2.0 KB · 50%");
  });

  // Every byte sent and confirmed, then cancelled and dropped by the receiver: the row says so, both sides show
  // the same bytes, and only a completed transfer reads 100 %.
  it.each(["send", "receive"])("a %s cancelled after its last byte never reads 100 %%", (direction) => {
    const error = direction === "send"
      ? "Dosyanın tamamı gönderildi ve alındığı onaylandı; alıcı ardından iptal edip dosyayı sildi." : "";
    const div = row(rec({ transferId: "1", direction, status: "cancelled", size: 20 * 1024 ** 2,
      bytesDone: 20 * 1024 ** 2, error }));
    expect(div.querySelector(".file-meta")?.textContent).toBe("20.0 MB / 20.0 MB · 99%");
    expect(div.querySelector<HTMLProgressElement>("progress")?.value).toBe(99);
    expect(div.querySelector(".note")?.textContent ?? "").toBe(error === "" ? ""
      : "Every byte was sent and the other side confirmed it; then it cancelled and deleted the file.");
    for (const status of ["rejected", "failed"]) expect(progressPercent(10, 10, status)).toBe(99);
    expect(progressPercent(10, 10, "completed")).toBe(100);
  });

  // A clipboard batch's file moves only while files and the clipboard are both permitted: stalled by either, its
  // row says which it waits for, in either language, and keeps its Cancel; a plain file waits only for files.
  it.each([
    [true, { files: true, clipboard: false }, "files.statusWaitingClipboard"],
    [true, { files: false, clipboard: false }, "files.statusWaiting"],
    [true, { files: false, clipboard: true }, "files.statusWaiting"],
    [true, { files: true, clipboard: true }, "files.statusTransferring"],
    [false, { files: true, clipboard: false }, "files.statusTransferring"],
  ])("a clipboard file (%s) under %j reads %s", (clipboard, permitted, key) => {
    const record = parseTransferRecord({ transferId: "5", name: "a.bin", size: 100, bytesDone: 40, direction: "receive",
      status: "transferring", clipboard })!;
    for (const [table, language] of [[en, "en"], [tr, "tr"]] as const) {
      const div = document.createElement("div");
      showTransferRows(div, (k) => table[k] ?? k, [record], html`<p>none</p>`, language, permitted);
      expect(div.querySelector(".file-status")?.textContent).toBe(table[key]);
      expect(div.querySelector(".file-row")?.classList.contains("waiting")).toBe(key !== "files.statusTransferring");
      expect([...div.querySelectorAll<HTMLElement>("[data-file-act]")].map((b) => b.dataset.fileAct)).toEqual(["cancel"]);
    }
  });

  it("shows the back end's error text in the view's language", () => {
    const div = row(rec({ transferId: "1", status: "failed", error: "Dosya bütünlüğü doğrulanamadı." }));
    expect(div.querySelector(".note")?.textContent).toBe("The file arrived damaged and was not kept. Send the file again.");
  });

  it.each([
    ["offered", ["accept", "reject"]], ["pending", ["cancel"]], ["transferring", ["cancel"]],
    ["completed", []], ["failed", []], ["cancelled", []],
  ])("status %s offers %j", (status, actions) => {
    const div = row(rec({ transferId: "7", status }));
    expect([...div.querySelectorAll<HTMLElement>("[data-file-act]")].map((b) => b.dataset.fileAct)).toEqual(actions);
  });

  // The host's note on a transfer the operator started tells what became of the file, never more: a copy or an
  // upload only once completed; a file received and not completed is not kept, and the note says whether a part
  // of it had arrived and was removed.
  const MOVING = { files: true, clipboard: true };
  const HELD = { files: false, clipboard: true };
  it.each([
    ["completed", "send", 100, MOVING, "Operatör bu dosyayı bilgisayarınızdan aldı",
      "The operator copied this file from your computer"],
    ["completed", "receive", 100, MOVING, "Operatör bu dosyayı bilgisayarınıza yükledi",
      "The operator uploaded this file to your computer"],
    ["transferring", "send", 40, MOVING, "Operatör bu dosyayı bilgisayarınızdan alıyor",
      "The operator is copying this file from your computer"],
    ["transferring", "receive", 40, MOVING, "Operatör bu dosyayı bilgisayarınıza yüklüyor",
      "The operator is uploading this file to your computer"],
    ["transferring", "send", 40, HELD, "Operatör bu dosyayı bilgisayarınızdan almak istiyor",
      "The operator wants to copy this file from your computer"],
    ["transferring", "receive", 40, HELD, "Operatör bu dosyayı bilgisayarınıza yüklemek istiyor",
      "The operator wants to upload this file to your computer"],
    ["pending", "send", 0, MOVING, "Operatör bu dosyayı bilgisayarınızdan almak istiyor",
      "The operator wants to copy this file from your computer"],
    ["offered", "receive", 0, MOVING, "Operatör bu dosyayı bilgisayarınıza yüklemek istiyor",
      "The operator wants to upload this file to your computer"],
    ["cancelled", "send", 40, MOVING, "Operatörde bu dosyanın kopyası kalmadı; bilgisayarınızdaki dosya değişmedi",
      "The operator kept no copy of this file; the file on your computer is unchanged"],
    ["failed", "send", 100, MOVING, "Operatörde bu dosyanın kopyası kalmadı; bilgisayarınızdaki dosya değişmedi",
      "The operator kept no copy of this file; the file on your computer is unchanged"],
    ["cancelled", "receive", 40, MOVING, "Yükleme tamamlanmadı; gelen kısmı bilgisayarınızdan silindi",
      "The upload did not finish; the part received was removed from your computer"],
    ["failed", "receive", 100, MOVING, "Yükleme tamamlanmadı; gelen kısmı bilgisayarınızdan silindi",
      "The upload did not finish; the part received was removed from your computer"],
    ["cancelled", "receive", 0, MOVING, "Dosya yüklenmedi; bilgisayarınıza hiçbir şey kaydedilmedi",
      "The file was not uploaded; nothing was saved on your computer"],
    ["rejected", "receive", 0, MOVING, "Dosya yüklenmedi; bilgisayarınıza hiçbir şey kaydedilmedi",
      "The file was not uploaded; nothing was saved on your computer"],
  ])("a transfer the operator started, %s (%s, %d bytes, %j), reads %j / %j",
    (status, direction, bytesDone, permitted, turkish, english) => {
      const record = rec({ transferId: "1", direction, status, bytesDone, byRemote: true });
      for (const [table, language, note] of [[tr, "tr", turkish], [en, "en", english]] as const) {
        const div = document.createElement("div");
        showTransferRows(div, (k) => table[k] ?? k, [record], html`<p>none</p>`, language, permitted);
        expect(div.querySelector(".file-origin")?.textContent).toBe(note);
      }
      expect(row(rec({ transferId: "1", direction, status, bytesDone })).querySelector(".file-origin")).toBeNull();
    });
});

describe("transfer rows as a transfer moves", () => {
  const list = document.createElement("div");
  const show = (records: TransferRecord[]) => showTransferRows(list, t, records, html`<p class="none">none</p>`, "en");
  const rowOf = (id: string) => [...list.querySelectorAll<HTMLElement>(".file-row")].find((r) => r.dataset.transferRow === id);

  it("keeps each row and its button while only the progress changes, so a press on Cancel lasts", () => {
    let records = [rec({ transferId: "a", status: "transferring", size: 1000 })];
    show(records);
    const row = rowOf("a")!;
    const cancel = row.querySelector("[data-file-act]");
    for (const done of [100, 200, 300]) {
      records = mergeTransfer(records, rec({ transferId: "a", status: "transferring", size: 1000, bytesDone: done }));
      show(records);
    }
    expect(rowOf("a")).toBe(row);
    expect(row.querySelector("[data-file-act]")).toBe(cancel);
    expect(row.querySelector<HTMLProgressElement>("progress")?.value).toBe(30);
    // A new transfer goes first without moving the known row; the status that ends it takes its button.
    records = mergeTransfer(records, rec({ transferId: "b", status: "pending" }));
    records = mergeTransfer(records, rec({ transferId: "a", status: "cancelled" }));
    show(records);
    expect([...list.children].map((r) => (r as HTMLElement).dataset.transferRow)).toEqual(["b", "a"]);
    expect(rowOf("a")).toBe(row);
    expect(row.querySelector("[data-file-act]")).toBeNull();
    expect(row.querySelector(".file-status")?.textContent).toBe(en["files.statusCancelled"]);
    show(records.slice(0, 1));
    expect(rowOf("a")).toBeUndefined();
    show([]);
    expect(list.querySelector(".none")).not.toBeNull();
  });
});

describe("row selection", () => {
  const none = { selected: new Set<number>(), anchor: null };
  const plain = { shift: false, toggle: false };
  it("a plain click selects the row alone and anchors it; shift extends from the anchor both ways", () => {
    const a = clickSelection(none, 2, plain);
    expect([...a.selected]).toEqual([2]);
    const b = clickSelection(a, 5, { shift: true, toggle: false });
    expect([...b.selected]).toEqual([2, 3, 4, 5]);
    expect(b.anchor).toBe(2);
    expect([...clickSelection(b, 0, { shift: true, toggle: false }).selected]).toEqual([0, 1, 2]);
  });

  it("shift before any plain click selects only the clicked row", () => {
    expect(clickSelection(none, 4, { shift: true, toggle: false })).toEqual({ selected: new Set([4]), anchor: 4 });
  });

  it("ctrl adds and removes a row and moves the anchor", () => {
    const a = clickSelection(clickSelection(none, 1, plain), 3, { shift: false, toggle: true });
    expect([...a.selected].sort()).toEqual([1, 3]);
    const b = clickSelection(a, 1, { shift: false, toggle: true });
    expect([...b.selected]).toEqual([3]);
    expect(b.anchor).toBe(1);
  });
});

describe("listings", () => {
  const entry = (name: string, isDir: boolean): DirEntry => ({ name, path: name, shownPath: name, isDir, size: 0, modifiedMs: 0 });
  it.each([
    ["C:", true, true, "drive"], ["D:\\", true, true, "drive"], ["/", true, true, "drive"],
    ["C:", true, false, "folder"], ["CD:", true, true, "folder"], ["home", true, true, "folder"], ["C:", false, true, "file"],
  ])("%s (folder %s, at roots %s) shows as %s", (name, isDir, atRoots, kind) => {
    expect(entryIcon(entry(name, isDir), atRoots)).toBe(kind);
  });

  it("reads a listing defensively and says what its foot shows", () => {
    const listing = parseDirListing({ requestId: 5, path: "/x", entries: [{ name: "a", isDir: "yes", size: -1 }, 7], truncated: true })!;
    expect(listing.requestId).toBe("");
    expect(listing.entries).toEqual([{ name: "a", path: "", shownPath: "", isDir: false, size: 0, modifiedMs: 0 }]);
    expect(footText(t, listing, 0)).toBe("1 items · showing the first 1 items only");
    expect(footText(t, { ...listing, truncated: false }, 1)).toBe("1 items · 1 selected");
  });
});

// ---- the file manager against the fake back end ----

const LOCAL_ROOT = { path: "", parent: "", entries: [{ name: "/", path: "/", isDir: true, size: 0, modifiedMs: 0 }] };
const localFolder = (path: string) => ({
  path, parent: "/", entries: [
    { name: "sub", path: `${path}/sub`, isDir: true, size: 0, modifiedMs: 0 },
    { name: "a.txt", path: `${path}/a.txt`, isDir: false, size: 10, modifiedMs: 0 },
    { name: "b.txt", path: `${path}/b.txt`, isDir: false, size: 20, modifiedMs: 0 },
  ],
});

let requestCounter = 0;
let view: FileManagerView;
let root: HTMLElement;
const calls = (cmd: string) => backend.calls.filter((c) => c.cmd === cmd);
const pane = (side: string) => root.querySelector<HTMLElement>(`.fm-pane.${side}`)!;
const click = (el: Element, init: MouseEventInit = {}) =>
  el.dispatchEvent(new MouseEvent("click", { bubbles: true, detail: 1, ...init }));
const rowOf = (side: string, name: string) =>
  [...pane(side).querySelectorAll(".fm-row")].find((r) => r.querySelector(".fm-name span")?.textContent === name)!;
const answerRemote = (listing: object, requestId = String(requestCounter)) =>
  view.onRemoteListing({ requestId, ...listing });

describe("file manager", () => {
  beforeEach(async () => {
    requestCounter = 0;
    document.body.innerHTML = `<div id="fm"></div>`;
    backend.reset({
      list_local_dir: (args: Record<string, unknown>) => (args.path === "" ? LOCAL_ROOT : localFolder(String(args.path))),
      list_remote_dir: () => String(++requestCounter),
      upload_files: [],
      download_files: [],
    });
    view = new FileManagerView({ table: () => en, language: () => "en", localLabel: () => "My PC", remoteLabel: () => "123 456 789",
      permitted: () => true, clipboardPermitted: () => true });
    root = document.getElementById("fm")!;
    view.mount(root);
    await settle();
  });

  it("shows a remote answer that overtook the command's reply, and only the awaited one", async () => {
    const folder = { path: "/srv", parent: "/", entries: [{ name: "x.bin", path: "/srv/x.bin", isDir: false, size: 1, modifiedMs: 0 }] };
    backend.reset({
      list_local_dir: () => LOCAL_ROOT,
      list_remote_dir: () => {
        const id = String(++requestCounter);
        // An answer to an older request and this request's own answer both come first.
        view.onRemoteListing({ requestId: "stale", ...folder, path: "/old" });
        view.onRemoteListing({ requestId: id, ...folder });
        return id;
      },
    });
    await view.open("remote", "/srv", false);
    expect(pane("remote").querySelector<HTMLInputElement>(".fm-path")!.value).toBe("/srv");
    expect(rowOf("remote", "x.bin")).toBeDefined();
    expect(pane("remote").querySelector(".fm-loading")).toBeNull();
  });
  it("opens both panes at the roots and sets peer paths through the field's property", async () => {
    expect(calls("list_local_dir")[0].args).toEqual({ path: "" });
    expect(calls("list_remote_dir")[0].args).toEqual({ path: "" });
    expect(pane("remote").querySelector(".fm-loading")).not.toBeNull();
    answerRemote({ path: HOSTILE, parent: "", entries: [{ name: HOSTILE, path: HOSTILE, isDir: false, size: 5, modifiedMs: 0 }] });
    expect(root.querySelector("img")).toBeNull();
    expect(pane("remote").querySelector<HTMLInputElement>(".fm-path")!.value).toBe(HOSTILE);
    expect(pane("remote").querySelector<HTMLInputElement>(".fm-path")!.getAttribute("value")).toBeNull();
    expect(rowOf("remote", HOSTILE).getAttribute("title")).toBe(HOSTILE);
  });

  it("takes only the answer to the newest remote request", async () => {
    answerRemote({ path: "", entries: [] });
    view.open("remote", "/one", false);
    await settle();
    view.open("remote", "/two", false);
    await settle();
    answerRemote({ path: "/one", entries: [] }, "2");
    expect(pane("remote").querySelector(".fm-loading")).not.toBeNull();
    answerRemote({ path: "/two", entries: [] }, "3");
    expect(pane("remote").querySelector<HTMLInputElement>(".fm-path")!.value).toBe("/two");
    answerRemote({ path: "/one", entries: [] }, "2");
    expect(pane("remote").querySelector<HTMLInputElement>(".fm-path")!.value).toBe("/two");
  });

  it("takes only the answer to the newest local request", async () => {
    const answers: Array<(listing: object) => void> = [];
    backend.answers.list_local_dir = () => new Promise((resolve) => answers.push(resolve));
    view.open("local", "/slow", false);
    view.open("local", "/fast", false);
    await settle();
    answers[1](localFolder("/fast"));
    await settle();
    answers[0](localFolder("/slow"));
    await settle();
    expect(pane("local").querySelector<HTMLInputElement>(".fm-path")!.value).toBe("/fast");
  });

  it("gives up on a remote folder after the time-out and ignores a late answer", async () => {
    vi.useFakeTimers();
    view.open("remote", "/slow", false);
    await vi.advanceTimersByTimeAsync(REMOTE_LISTING_TIMEOUT_MS - 1);
    expect(pane("remote").querySelector(".fm-loading")).not.toBeNull();
    await vi.advanceTimersByTimeAsync(1);
    expect(pane("remote").querySelector(".fm-error")?.textContent).toBe(en["fm.remoteTimeout"]);
    answerRemote({ path: "/slow", entries: [] });
    expect(pane("remote").querySelector(".fm-error")?.textContent).toBe(en["fm.remoteTimeout"]);
  });

  it("uploads the selected files, skipping a folder, into the remote folder", async () => {
    answerRemote({ path: "/remote/in", entries: [] });
    view.open("local", "/home", false);
    await settle();
    click(rowOf("local", "sub"));
    click(rowOf("local", "b.txt"), { shiftKey: true });
    expect(pane("local").querySelectorAll(".fm-row.selected").length).toBe(3);
    click(pane("local").querySelector(".fm-transfer")!);
    await settle();
    expect(calls("upload_files")[0].args).toEqual({ paths: ["/home/a.txt", "/home/b.txt"], remoteDir: "/remote/in" });
    expect(root.querySelector(".fm-notice")?.textContent).toBe(en["fm.foldersSkipped"]);
    expect(pane("local").querySelectorAll(".fm-row.selected").length).toBe(3);
  });

  it("a double click on a file while the other side shows the roots sends nothing and says why", async () => {
    answerRemote({ path: "", entries: [] });
    view.open("local", "/home", false);
    await settle();
    click(rowOf("local", "a.txt"), { detail: 2 });
    await settle();
    expect(calls("upload_files")).toEqual([]);
    expect(root.querySelector(".fm-notice")?.textContent).toBe(en["fm.pickRemoteDir"]);
    view.open("remote", "/r", false);
    await settle();
    answerRemote({ path: "/r", entries: [{ name: "x.bin", path: "/r/x.bin", isDir: false, size: 1, modifiedMs: 0 }] });
    view.open("local", "", false);
    await settle();
    click(rowOf("remote", "x.bin"), { detail: 2 });
    await settle();
    expect(root.querySelector(".fm-notice")?.textContent).toBe(en["fm.pickLocalDir"]);
    click(rowOf("local", "/"), { detail: 2 });
    await settle();
    expect(calls("list_local_dir").at(-1)!.args).toEqual({ path: "/" });
  });

  it("shows a failed upload's text in the notice line", async () => {
    backend.answers.upload_files = () => Promise.reject("Dosya aktarımı izni yok.");
    answerRemote({ path: "/r", entries: [] });
    view.open("local", "/home", false);
    await settle();
    click(rowOf("local", "a.txt"), { detail: 2 });
    await settle();
    expect(root.querySelector(".fm-notice")?.textContent).toBe("Dosya aktarımı izni yok.");
  });

  it("refreshes the folder once, 400 ms after the last of two completed downloads", async () => {
    view.open("local", "/home", false);
    await settle();
    vi.useFakeTimers();
    const before = calls("list_local_dir").length;
    const done = (id: string, direction: string) => rec({ transferId: id, status: "completed", direction });
    view.onTransfer(done("1", "receive"));
    await vi.advanceTimersByTimeAsync(100);
    view.onTransfer(done("2", "receive"));
    await vi.advanceTimersByTimeAsync(REFRESH_AFTER_TRANSFER_MS - 1);
    expect(calls("list_local_dir").length).toBe(before);
    await vi.advanceTimersByTimeAsync(1);
    expect(calls("list_local_dir").slice(before).map((c) => c.args)).toEqual([{ path: "/home" }]);
    // An upload completing just before a download: only the local pane is refreshed.
    const remoteBefore = calls("list_remote_dir").length;
    view.onTransfer(done("3", "send"));
    view.onTransfer(done("4", "receive"));
    await vi.advanceTimersByTimeAsync(REFRESH_AFTER_TRANSFER_MS);
    expect(calls("list_remote_dir").length).toBe(remoteBefore);
  });

  it("lists the 30 newest transfers, or says there are none", () => {
    expect(root.querySelector("#fmTransfers")?.textContent).toContain(en["fm.noTransfers"]);
    let list: TransferRecord[] = [];
    for (let i = 0; i < MAX_TRANSFER_ROWS + 1; i++) list = mergeTransfer(list, rec({ transferId: String(i) }));
    view.setTransfers(list);
    view.paintTransfers();
    const rows = [...root.querySelectorAll<HTMLElement>("#fmTransfers .file-row")];
    expect(rows.length).toBe(MAX_TRANSFER_ROWS);
    expect(rows[0].dataset.transferRow).toBe(String(MAX_TRANSFER_ROWS));
    // The panes drawn again (a selection, a listing) keep the rows and their buttons.
    const cancel = root.querySelector("#fmTransfers [data-file-act]");
    view.paint();
    expect(root.querySelector("#fmTransfers [data-file-act]")).toBe(cancel);
  });

  // A host's listing as the back end passes it on: each path exact, its cleaned form beside it.
  const RAW = "/srv/\u202Eevil\x1b[2J\n";
  const SHOWN = "/srv/evil[2J";
  const hostileListing = {
    path: RAW, shownPath: SHOWN, parent: "/sr\u2066v", entries: [
      { name: "\uFFFD", path: `${RAW}/\u200E\u200F`, shownPath: `${SHOWN}/`, isDir: true, size: 0, modifiedMs: 0 },
      { name: "", path: `${RAW}/\x07`, shownPath: `${SHOWN}/`, isDir: false, size: 1, modifiedMs: 0 },
      { name: "a.txt", path: `${RAW}/a\u202E.txt`, shownPath: `${SHOWN}/a.txt`, isDir: false, size: 1, modifiedMs: 0 },
    ],
  };
  const remoteField = () => pane("remote").querySelector<HTMLInputElement>(".fm-path")!;

  it("shows a host's paths cleaned in the path field and the tooltips, and an empty name as a dash", () => {
    answerRemote(hostileListing);
    expect(remoteField().value).toBe(SHOWN);
    const rows = [...pane("remote").querySelectorAll<HTMLElement>(".fm-row")];
    expect(rows.map((r) => [r.querySelector(".fm-name span")?.textContent, r.title])).toEqual([
      ["\uFFFD", `${SHOWN}/`], ["—", `${SHOWN}/`], ["a.txt", `${SHOWN}/a.txt`],
    ]);
    expect(pane("remote").innerHTML).not.toMatch(/[\u202E\u2066\u200E\u200F\x07\x1b]/);
  });

  // Every request after a hostile listing names the host's folders and files exactly.
  it.each([
    ["a double click on a folder", () => click(rowOf("remote", "\uFFFD"), { detail: 2 }), "list_remote_dir", { path: `${RAW}/\u200E\u200F` }],
    ["up", () => click(pane("remote").querySelector('[data-fm-tool="up"]')!), "list_remote_dir", { path: "/sr\u2066v" }],
    ["refresh", () => click(pane("remote").querySelector('[data-fm-tool="refresh"]')!), "list_remote_dir", { path: RAW }],
    ["Enter on the path as shown", () => remoteField().dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true })),
      "list_remote_dir", { path: RAW }],
    ["Enter on a path typed over it", () => {
      remoteField().value = ` ${SHOWN}/x `;
      remoteField().dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
    }, "list_remote_dir", { path: `${SHOWN}/x` }],
    ["a download", () => click(rowOf("remote", "a.txt"), { detail: 2 }), "download_files",
      { remotePaths: [`${RAW}/a\u202E.txt`], localDir: "/home" }],
    ["an upload", () => click(rowOf("local", "a.txt"), { detail: 2 }), "upload_files",
      { paths: ["/home/a.txt"], remoteDir: RAW }],
  ])("%s names the exact path", async (_, act, command, args) => {
    await view.open("local", "/home", false);
    answerRemote(hostileListing);
    act();
    await settle();
    expect(calls(command).at(-1)!.args).toEqual(args);
  });

  it("opens the folder typed into the path field on Enter", async () => {
    const field = pane("local").querySelector<HTMLInputElement>(".fm-path")!;
    field.value = "  /typed  ";
    field.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
    await settle();
    expect(calls("list_local_dir").at(-1)!.args).toEqual({ path: "/typed" });
  });
});
