// The main window's remaining views: the update check, offer, installation and its
// progress; the feedback form; the settings and help tabs; the clipboard panel and card;
// and the routing of transfer and clipboard events between the host and operator sides.
import { beforeEach, describe, expect, it, vi } from "vitest";
import { clipboardPreviewText, clipboardStatusLine, parseClipboardShare } from "../../src/clipboard/panel";
import en from "../../src/locales/en";
import tr from "../../src/locales/tr";
import { megabytesText, progressFigures, SILENT_CHECK_DELAY_MS } from "../../src/settings/update";
import { feedbackDraft } from "../../src/settings/views";
import type { MainWindow } from "../../src/windows/main";
import { settle } from "./fake_backend";
import { $, app, MAIN_ANSWERS, startFreshMainWindow } from "./main_window_harness";

const backend = await vi.hoisted(async () => (await import("./fake_backend")).createFakeBackend());
vi.mock("../../src/bridge", () => backend.bridge);

const HOSTILE = `<img src=x onerror="window.__pwned=1">'v" &`;
const AVAILABLE = { available: true, current: "0.2.6", latest: "0.3.0", notes: HOSTILE, published: HOSTILE, installed: true };
const calls = (cmd: string) => backend.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
const emit = async (event: string, payload: unknown) => {
  backend.emit(event, payload);
  await settle();
};
const modal = () => $(".uni-modal");
const startMain = async (): Promise<MainWindow> => (await startFreshMainWindow())!;
const t = (key: string) => en[key];
const session = (fields: object = {}) => ({
  status: "sessionOpen", channelEncrypted: true, screenSharing: true, mouseEnabled: true, keyboardEnabled: true, filesEnabled: true,
  clipboardEnabled: true, chatEnabled: true, recent: [], favorites: [], ...fields,
});
const accepted = { displayId: "123 456 789", status: "accepted", pendingRequest: null,
  permissions: { screen: true, mouse: true, keyboard: true, files: true, clipboard: true, chat: true, admin: false } };

beforeEach(() => {
  document.body.innerHTML = `<div id="app"></div>`;
  backend.reset({ ...MAIN_ANSWERS, list_file_transfers: [], get_update_status: { available: false, current: "0.2.6" } });
});
describe("update texts", () => {
  it.each([
    [{ stage: "download", done: 262144, total: 0 }, 0, en["upd.starting"]],
    [{ stage: "download", done: 5242880, total: 10485760 }, 50, "Downloading… 5 / 10 MB"],
    [{ stage: "download", done: 1572864, total: 3145728 }, 50, "Downloading… 1,5 / 3 MB"],
    [{ stage: "download", done: 20, total: 10 }, 100, "Downloading… 0 / 0 MB"],
    [{ stage: "restart", done: 0, total: 0 }, 100, en["upd.restarting"]],
    [null, 0, en["upd.starting"]],
  ])("progress %j shows %d%% and %s", (progress, percent, line) => {
    expect(progressFigures(t, progress)).toEqual({ percent, line });
  });

  it("writes megabytes the Turkish way whatever the language", () => {
    expect(megabytesText(1572864)).toBe("1,5");
    expect(megabytesText(1234.5 * 1048576)).toBe("1.234,5");
  });
});

/**
 * Starts the main window with its silent update check held back instead of scheduled;
 * `check` runs it, after the test has made sure it was asked for 3.5 s later.
 */
async function startWithHeldCheck(): Promise<{ w: MainWindow; check: () => Promise<void> }> {
  const schedule = globalThis.setTimeout;
  let held: (() => void) | null = null;
  vi.spyOn(globalThis, "setTimeout").mockImplementation(((callback: () => void, ms?: number) => {
    if (ms !== SILENT_CHECK_DELAY_MS) return schedule(callback, ms);
    held = callback;
    return schedule(() => {}, 0);
  }) as typeof setTimeout);
  const w = await startMain();
  vi.mocked(globalThis.setTimeout).mockRestore();
  expect(held, "a check asked for 3.5 s after the start").not.toBeNull();
  return { w, check: async () => {
    held!();
    await settle();
  } };
}

describe("update flow", () => {
  it("checks silently 3.5 s after start and offers a found update with its texts escaped", async () => {
    backend.answers.get_update_status = AVAILABLE;
    const { check } = await startWithHeldCheck();
    expect(calls("get_update_status")).toEqual([]);
    await check();
    expect(modal()?.dataset.kind).toBe("update");
    expect(modal()!.querySelector(".upd-notes")?.textContent).toBe(HOSTILE);
    expect(modal()!.querySelector(".upd-published")?.textContent).toBe(HOSTILE);
    expect(modal()!.querySelector("img")).toBeNull();
    expect(modal()!.querySelector(".uni-status.warn strong")?.textContent).toBe("Velmarot 0.3.0 is available");
  });

  it("offers an update found while another modal is open when that modal closes", async () => {
    backend.answers.get_update_status = AVAILABLE;
    const { w, check } = await startWithHeldCheck();
    w.open("settings");
    await check();
    expect(modal()?.dataset.kind).toBe("settings");
    w.close();
    await settle();
    expect(modal()?.dataset.kind).toBe("update");
    w.close();
    await settle();
    expect(modal()).toBeNull();
  });

  it("shows nothing when the silent check fails, and the manual check's error in the view", async () => {
    backend.answers.get_update_status = () => Promise.reject("Güncelleme bilgisi alınamadı.");
    const { w, check } = await startWithHeldCheck();
    await check();
    expect(calls("get_update_status").length).toBe(1);
    expect(modal()).toBeNull();
    w.open("help");
    w.tab("update");
    await settle();
    modal()!.querySelector<HTMLElement>('[data-update="check"]')!.click();
    await settle();
    expect(modal()!.querySelector(".uni-notice.err")?.textContent).toBe("Güncelleme bilgisi alınamadı.");
    backend.answers.get_update_status = { available: false, current: "0.2.6" };
    modal()!.querySelector<HTMLElement>('[data-update="check"]')!.click();
    await settle();
    expect(modal()!.querySelector(".uni-status.ok")?.textContent).toContain("You are using version 0.2.6");
  });

  it("installs once, shows the download's progress in place, and after a failure offers the button again", async () => {
    let fail: (text: string) => void = () => {};
    backend.answers.install_update = () => new Promise((_, reject) => (fail = reject));
    backend.answers.get_update_status = AVAILABLE;
    const w = await startMain();
    w.open("help");
    w.tab("update");
    await settle();
    modal()!.querySelector<HTMLElement>('[data-update="check"]')!.click();
    await settle();
    modal()!.querySelector<HTMLElement>('[data-update="install"]')!.click();
    w.installUpdate();
    await settle();
    expect(calls("install_update").length).toBe(1);
    const install = modal()!.querySelector<HTMLButtonElement>('[data-update="install"]')!;
    expect(install.disabled).toBe(true);
    expect(install.textContent).toBe(en["upd.working"]);
    const block = modal()!.querySelector(".uni-update-progress")!;
    await emit("update-progress", { stage: "download", done: 5242880, total: 10485760 });
    expect(modal()!.querySelector(".uni-update-progress")).toBe(block);
    expect(block.querySelector("progress")?.value).toBe(50);
    expect(block.textContent).toContain("5 / 10 MB");
    // No closing while installing.
    w.close();
    await settle();
    expect(modal()).not.toBeNull();
    fail("Zaten en son sürümü kullanıyorsunuz.");
    await settle();
    expect(modal()!.querySelector(".uni-notice.err")?.textContent).toBe("You are already using the latest version.");
    expect(modal()!.querySelector<HTMLButtonElement>('[data-update="install"]')!.disabled).toBe(false);
    await emit("update-progress", { stage: "download", done: 1, total: 2 });
    expect(modal()!.querySelector(".uni-update-progress")).toBeNull();
  });
});

describe("update flow: the program ending", () => {
  it("stays installing when the connection ends after the restart report", async () => {
    let fail: (text: string) => void = () => {};
    backend.answers.install_update = () => new Promise((_, reject) => (fail = reject));
    backend.answers.get_update_status = AVAILABLE;
    const w = await startMain();
    w.open("update");
    w.checkUpdate();
    await settle();
    w.installUpdate();
    await settle();
    await emit("update-progress", { stage: "restart", done: 0, total: 0 });
    fail("İşlem şu an tamamlanamadı.");
    await settle();
    expect(modal()!.querySelector(".uni-notice.err")).toBeNull();
    expect(modal()!.querySelector(".upd-progress-line")?.textContent).toContain(en["upd.restarting"]);
    expect(modal()!.querySelector<HTMLButtonElement>('[data-update="install"]')!.disabled).toBe(true);
  });
});

describe("feedback", () => {
  it.each([
    ["bug", "  four  ", "", null],
    ["bug", " a bug! ", " me@x.org ", { kind: "bug", message: "a bug!", email: "me@x.org" }],
    ["", "hello there", "", { kind: "other", message: "hello there", email: "" }],
  ])("kind %s, message %j sends %j", (kind, message, email, sent) => {
    const draft = feedbackDraft(kind, message, email);
    expect(draft.ok ? { kind: draft.kind, message: draft.message, email: draft.email } : null).toEqual(sent);
  });

  async function openFeedback(): Promise<HTMLFormElement> {
    const w = await startMain();
    w.open("help");
    w.tab("feedback");
    await settle();
    return modal()!.querySelector<HTMLFormElement>(".feedback-form")!;
  }
  const submit = (form: HTMLFormElement) => form.dispatchEvent(new Event("submit", { bubbles: true, cancelable: true }));

  it("refuses a padded four-letter message, then sends the chosen kind and thanks", async () => {
    const form = await openFeedback();
    const message = form.querySelector<HTMLTextAreaElement>("textarea")!;
    message.value = "  abcd  ";
    submit(form);
    await settle();
    expect(form.querySelector(".uni-notice")?.textContent).toBe(en["fb.tooShort"]);
    expect(calls("send_feedback")).toEqual([]);
    form.querySelector<HTMLElement>('[data-fb-kind="bug"]')!.click();
    message.value = "It crashed <b>twice</b>";
    submit(form);
    await settle();
    expect(calls("send_feedback")).toEqual([{ kind: "bug", message: "It crashed <b>twice</b>", email: "" }]);
    expect(form.querySelector(".uni-notice.ok")?.textContent).toBe(en["fb.thanks"]);
    expect(message.value).toBe("");
  });

  it("shows the back end's refusal and enables the button again", async () => {
    backend.answers.send_feedback = () => Promise.reject("İşlem şu an tamamlanamadı.");
    const form = await openFeedback();
    form.querySelector<HTMLTextAreaElement>("textarea")!.value = "Please add dark mode";
    submit(form);
    await settle();
    expect(form.querySelector(".uni-notice.err")?.textContent).toBe(`${en["be.generic"]} ${en["be.waitAndRetryNext"]}`);
    expect(form.querySelector<HTMLButtonElement>("[data-fb-send]")!.disabled).toBe(false);
  });
});

describe("settings and help tabs", () => {
  it("rebuilds the open settings in English at once and marks the chosen language", async () => {
    localStorage.setItem("hv.locale", "tr");
    const w = await startMain();
    w.open("settings");
    w.tab("language");
    await settle();
    expect(modal()!.querySelector("h2")?.textContent).toBe(tr["menu.settings"]);
    modal()!.querySelector<HTMLElement>('[data-locale-choice="en"]')!.click();
    await settle();
    expect(modal()!.querySelector("h2")?.textContent).toBe(en["menu.settings"]);
    expect(modal()!.querySelector('[data-locale-choice="en"]')?.getAttribute("aria-pressed")).toBe("true");
    expect(calls("set_ui_setting").at(-1)).toEqual({ key: "hv.locale", value: "en" });
  });

  it.each([
    ["about", ".uni-about", "Version 0.2.6"],
    ["privacy", ".uni-list", en["help.privacy.p6"]],
    ["copyright", "p", `© ${new Date().getFullYear()}`],
    ["update", ".uni-update-note", en["help.updateNote"]],
  ])("help tab %s shows its own content", async (tab, selector, text) => {
    const w = await startMain();
    w.open("help");
    w.tab(tab);
    await settle();
    expect(modal()!.querySelector(`.uni-tab-content ${selector}`)?.textContent).toContain(text);
  });

  it("opens the maker's site and mail through the back end", async () => {
    const w = await startMain();
    w.open("help");
    await settle();
    modal()!.querySelector<HTMLElement>('[data-link="site"]')!.click();
    modal()!.querySelector<HTMLElement>('[data-link="mail"]')!.click();
    expect(calls("open_link")).toEqual([{ kind: "site" }, { kind: "mail" }]);
  });
});

describe("clipboard", () => {
  it.each([
    [{ status: "sent", chars: 12 }, "Gönderildi · 12 karakter"],
    [{ status: "filesApplied", chars: 3 }, tr["clip.statusFilesApplied"]],
    [{ status: "failed", chars: 0 }, tr["clip.statusFailed"]],
    [{ status: "empty", chars: 0 }, "Karşı tarafın panosunda metin yok"],
    [{ status: "odd", chars: 1 }, "odd · 1 karakter"],
  ])("%j reads %s", (event, line) => {
    expect(clipboardStatusLine((k) => tr[k], parseClipboardShare(event)!)).toBe(line);
  });

  it("a requested share opens the session's clipboard panel and closes the settings panel", async () => {
    backend.answers.get_viewer_state = session();
    backend.answers.request_remote_clipboard = () => {
      backend.emit("clipboard-share", { direction: "receive", status: "requested", preview: "", chars: 0, error: null });
      return null;
    };
    await startMain();
    $<HTMLElement>('[data-tool="toggleSettings"]')!.click();
    await settle();
    expect($("#sessionSettings.open")).not.toBeNull();
    await emit("clipboard-share", { status: "sent", chars: 2, preview: HOSTILE });
    expect($("#clipPanel.open")).toBeNull();
    $<HTMLElement>("#requestClipboardBtn")!.click();
    await settle();
    expect($("#clipPanel.open")).not.toBeNull();
    expect($("#sessionSettings.open")).toBeNull();
    expect($("#clipPanel .clip-line")?.textContent).toBe(`${en["clip.statusRequested"]} · 0 ${en["clip.chars"]}`);
    await emit("clipboard-share", { status: "applied", chars: 5, preview: HOSTILE });
    expect($("#clipPanel .clip-preview")?.textContent).toBe(HOSTILE);
    expect(app().querySelector("img:not(.brand-mark):not([src^='/brand'])")).toBeNull();
  });

  it.each([
    ["filesSent", "2 dosya (0.0 MB): alpha.txt, beta.txt", "Files (2, 0.0 MB): alpha.txt, beta.txt"],
    ["filesApplied", "4 öğe: a, b: c, {n}, …", "Items (4): a, b: c, {n}, …"],
    ["failed", "1 öğe: Docs", "Items (1): Docs"],
    ["failed", "12 dosya (1.5 MB): x", "Files (12, 1.5 MB): x"],
    // A text's preview is the user's own text, whatever it says.
    ["applied", "2 öğe: alpha.txt", "2 öğe: alpha.txt"],
    ["synced", "3 dosya (0.1 MB): y", "3 dosya (0.1 MB): y"],
    ["filesApplied", "öğe: x", "öğe: x"],
  ])("a %s preview %j reads %j in English and as written in Turkish", (status, preview, english) => {
    const share = parseClipboardShare({ status, preview })!;
    expect(clipboardPreviewText((k) => en[k], share)).toBe(english);
    expect(clipboardPreviewText((k) => tr[k], share)).toBe(preview);
  });

  it.each([
    ["the operator's panel", "#clipPanel", session(), { get_client_status: MAIN_ANSWERS.get_client_status }],
    ["the host's card", ".clip-card", null, { get_client_status: accepted }],
  ])("a failed press shows its reason in %s, in the page's language", async (_, panel, viewer, answers) => {
    Object.assign(backend.answers, answers);
    if (viewer) backend.answers.get_viewer_state = viewer;
    backend.answers.push_clipboard_text = () => Promise.reject("pano erişilemedi");
    backend.answers.request_remote_clipboard = () => Promise.reject("Şifreli kanal henüz hazır değil.");
    await startMain();
    if (viewer) {
      $<HTMLElement>('[data-tool="toggleClipboard"]')!.click();
      await settle();
    }
    const cases = [
      ["#pushClipboardBtn", en["be.clipboardUnavailable"]],
      ["#requestClipboardBtn", `${en["be.channelNotReady"]} ${en["be.waitAndRetryNext"]}`],
    ];
    for (const [button, reason] of cases) {
      $<HTMLElement>(`${panel} ${button}`)!.click();
      await settle();
      expect($(`${panel} .clip-line`)?.textContent).toBe(en["clip.statusFailed"]);
      expect($(`${panel} .clip-status .note`)?.textContent).toBe(reason);
    }
  });

  it("has no clipboard panel without the permission", async () => {
    backend.answers.get_viewer_state = session({ clipboardEnabled: false });
    await startMain();
    expect($("#clipPanel")).toBeNull();
  });
});

describe("transfer routing", () => {
  const record = (fields: object) => ({ transferId: "t1", name: "a.bin", size: 10, bytesDone: 0, direction: "receive",
    status: "offered", speedBps: 0, etaSecs: 0, error: "", byRemote: false, ...fields });

  it("an offer during a session opens files mode with the transfer listed", async () => {
    backend.answers.get_viewer_state = session();
    backend.answers.list_local_dir = { path: "", parent: "", entries: [] };
    backend.answers.list_remote_dir = "1";
    await startMain();
    await emit("file-transfer", record({ name: HOSTILE }));
    expect($("#sessionStage.files-mode")).not.toBeNull();
    expect($("#fmTransfers .file-name")?.textContent).toBe(HOSTILE);
    expect($("#fmTransfers [data-file-act='accept']")).not.toBeNull();
    $<HTMLElement>("#fmTransfers [data-file-act='accept']")!.click();
    expect(calls("accept_file_transfer")).toEqual([{ transferId: "t1" }]);
  });

  it("takes the transfer list at start and shows it in files mode", async () => {
    backend.answers.list_file_transfers = [record({ status: "completed", name: "old.txt" }), { name: "no id" }];
    backend.answers.get_viewer_state = session();
    await startMain();
    $<HTMLElement>('[data-tool="toggleFiles"]')!.click();
    await settle();
    expect([...app().querySelectorAll("#fmTransfers .file-name")].map((e) => e.textContent)).toEqual(["old.txt"]);
  });

  it("while hosting, transfers and clipboard shares go to the host's cards", async () => {
    backend.answers.get_client_status = accepted;
    await startMain();
    expect($("#filePanel")?.textContent).toContain(en["files.empty"]);
    await emit("file-transfer", record({ status: "offered" }));
    const row = () => $("#fileList .file-row");
    expect(row()?.textContent).toContain(en["files.statusOffered"]);
    await emit("file-transfer", record({ status: "transferring", bytesDone: 5, name: "" }));
    expect(row()?.querySelector(".file-name")?.textContent).toBe("a.bin");
    expect(row()?.querySelector("progress")?.value).toBe(50);
    await emit("clipboard-share", { status: "applied", chars: 3, preview: "abc" });
    expect($(".clip-card .clip-line")?.textContent).toBe(`${en["clip.statusApplied"]} · 3 ${en["clip.chars"]}`);
    $<HTMLElement>("#sendFileBtn")!.click();
    $<HTMLElement>(".clip-card #pushClipboardBtn")!.click();
    expect(calls("start_file_send").length).toBe(1);
    expect(calls("push_clipboard_text").length).toBe(1);
  });

  it("while hosting, a moving transfer keeps its row and Cancel button", async () => {
    backend.answers.get_client_status = accepted;
    await startMain();
    await emit("file-transfer", record({ status: "transferring", size: 1000 }));
    const cancel = $("#fileList [data-file-act='cancel']");
    for (const bytesDone of [100, 200, 300]) await emit("file-transfer", record({ status: "transferring", size: 1000, bytesDone }));
    expect($("#fileList [data-file-act='cancel']")).toBe(cancel);
    expect($("#fileList .file-percent")?.textContent).toBe("30%");
  });

  it("while hosting, the session's transfers stay with their Cancel when file transfer is taken away", async () => {
    backend.answers.get_client_status = accepted;
    await startMain();
    await emit("file-transfer", record({ status: "transferring", size: 1000, bytesDone: 300, byRemote: true }));
    await emit("client-status", { ...accepted, permissions: { ...accepted.permissions, files: false } });
    expect($("#sendFileBtn")).toBeNull();
    expect($("#filePanel .file-waiting-note")?.textContent).toBe(en["files.offHostNote"]);
    expect($("#fileList .file-status")?.textContent).toBe(en["files.statusWaiting"]);
    $<HTMLElement>("#fileList [data-file-act='cancel']")!.click();
    await settle();
    expect(calls("cancel_file_transfer")).toEqual([{ transferId: "t1" }]);
    await emit("file-transfer", record({ status: "cancelled", size: 1000, bytesDone: 300 }));
    expect($("#fileList .file-status")?.textContent).toBe(en["files.statusCancelled"]);
    // The permission given back: the card offers sending again, the row as it ended.
    await emit("client-status", accepted);
    expect($("#sendFileBtn")).not.toBeNull();
    expect($("#filePanel .file-waiting-note")).toBeNull();
  });

  const DENIED = { transferId: "", name: "", size: 0, bytesDone: 0, direction: "receive", status: "denied",
    speedBps: 0, etaSecs: 0, error: "Dosya transferi izni yok.", byRemote: false };

  it("a refused file message is told to the operator, on the session's message line", async () => {
    backend.answers.get_viewer_state = session({ filesEnabled: false });
    await startMain();
    await emit("file-transfer", DENIED);
    expect($(".session-message")?.textContent).toBe(en["be.noFilePermission"]);
    expect(app().querySelector(".file-row")).toBeNull();
  });

  it("says why Send file sent nothing", async () => {
    backend.answers.get_client_status = accepted;
    backend.answers.start_file_send = () => Promise.reject("Dosya seçilmedi.");
    await startMain();
    $<HTMLElement>("#sendFileBtn")!.click();
    await settle();
    expect($("#filePanel .host-file-error")?.textContent).toBe(en["be.noFileChosen"]);
  });

  it("in a browser, offers no file chooser and says what works instead", async () => {
    backend.answers.get_client_status = accepted;
    backend.answers.get_browser_windows = [];
    await startMain();
    expect($("#sendFileBtn")).toBeNull();
    expect($("#filePanel .file-send-note")?.textContent).toBe(en["files.sendInBrowser"]);
  });
});

describe("transfers a session's end cut short", () => {
  const GIB = 1024 ** 3;
  const cutShort = (fields: object) => ({ transferId: "t1", name: "big.iso", size: 4 * GIB, bytesDone: GIB,
    direction: "receive", status: "failed", speedBps: 0, etaSecs: 0, error: "Oturum sona erdi.", byRemote: false, ...fields });
  const card = () => $(".unfinished-card");

  it("are listed for the operator with their bytes until dismissed, and a new session clears them", async () => {
    backend.answers.get_viewer_state = session();
    const w = await startMain();
    await emit("file-transfer", cutShort({ status: "transferring" }));
    // The back end's report can come before the session's end or after it.
    await emit("file-transfer", cutShort({}));
    expect(card()).toBeNull();
    await emit("viewer-status", session({ status: "requestClosed", sessionEnd: "remote" }));
    expect(card()?.querySelector("h2")?.textContent).toBe(en["files.unfinishedTitle"]);
    expect(card()?.querySelector("li")?.textContent?.replace(/\s+/g, " ").trim()).toBe("big.iso 1.00 GB of 4.00 GB received");
    expect(w.files.transfers.map((r) => r.status)).toEqual(["failed"]);
    $<HTMLElement>("[data-unfinished='dismiss']")!.click();
    await settle();
    expect(card()).toBeNull();
    await emit("file-transfer", cutShort({ transferId: "t2", name: "two.bin", direction: "send", size: 0, bytesDone: 0 }));
    expect(card()?.textContent).toContain("0 B of — sent");
    await emit("viewer-status", session());
    await emit("viewer-status", session({ status: "requestClosed" }));
    expect(card()).toBeNull();
  });

  it("are listed for the host, in Turkish too, and kept out of the operator's list", async () => {
    backend.answers.get_client_status = accepted;
    const w = await startMain();
    await emit("file-transfer", cutShort({ status: "transferring", direction: "send", byRemote: true }));
    await emit("client-status", { ...accepted, status: "waiting", permissions: null });
    await emit("file-transfer", cutShort({ direction: "send", bytesDone: 3 * GIB + 1 }));
    expect(card()?.querySelector("li")?.textContent?.replace(/\s+/g, " ").trim()).toBe("big.iso 3.00 GB of 4.00 GB sent");
    expect(w.files.transfers).toEqual([]);
    w.setLanguage("tr");
    await settle();
    expect(card()?.querySelector("h2")?.textContent).toBe(tr["files.unfinishedTitle"]);
    expect(card()?.querySelector("li")?.textContent?.replace(/\s+/g, " ").trim()).toBe("big.iso 3,00 GB / 4,00 GB gönderilmişti");
  });

  it("are named in the note of a program that ended, with what the page last saw of them", async () => {
    backend.answers.get_viewer_state = session();
    await startMain();
    await emit("file-transfer", cutShort({ status: "transferring", bytesDone: 2 * GIB }));
    backend.loseBridge();
    await settle();
    expect(document.querySelector(".program-gone-note")?.textContent).toContain(en["program.goneTransfers"]);
    expect(document.querySelector(".program-gone-note li")?.textContent?.replace(/\s+/g, " ").trim())
      .toBe("big.iso 2.00 GB of 4.00 GB received");
  });
});

describe("windows in a browser", () => {
  const frames = () => [...document.querySelectorAll<HTMLIFrameElement>(".page-windows iframe")]
    .map((f) => ({ window: f.dataset.window, src: f.src, width: f.width, height: f.height, hidden: f.hidden, title: f.title }));
  const chat = { label: "chat", width: 360, height: 480, visible: true };
  const notice = { label: "notice", width: 390, height: 124, visible: true };
  const request = { label: "request", width: 380, height: 118, visible: true };

  it("shows the chat and notice windows in the page as the back end opens, sizes, hides and ends them", async () => {
    backend.answers.get_browser_windows = [notice];
    await startMain();
    const address = (hash: string) => { const a = new URL(location.href); a.hash = hash; return a.href; };
    expect(frames()).toEqual([{ window: "notice", src: address("notice"), width: "390", height: "124", hidden: false, title: en["notice.mode"] }]);
    const noticeFrame = document.querySelector(".page-windows iframe");
    // The request toast stays out: the page shows the request itself.
    await emit("browser-windows", [notice, chat, request]);
    expect(frames().map((f) => f.window)).toEqual(["notice", "chat"]);
    await emit("browser-windows", [notice, { ...chat, width: 280, height: 84 }]);
    expect(frames()[1]).toMatchObject({ window: "chat", width: "280", height: "84", title: en["chat.title"] });
    await emit("browser-windows", [{ ...chat, visible: false }]);
    expect(frames()).toMatchObject([{ window: "chat", hidden: true }]);
    expect(document.querySelector(".page-windows iframe")).not.toBe(noticeFrame);
    await emit("browser-windows", null);
    expect(frames()).toMatchObject([{ window: "chat", hidden: true }]);
  });

  it("shows none on a desktop, whose window host shows them", async () => {
    backend.answers.get_browser_windows = null;
    await startMain();
    await emit("browser-windows", [chat]);
    expect(document.querySelector(".page-windows")).toBeNull();
  });
});
