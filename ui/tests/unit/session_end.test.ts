// What each side's page says when a session ends: this side, the other side or the lost
// connection ended it, in both languages, on the host and on the operator; that neither a
// session's end nor the host's own choice is shown as a red error; and that a Disconnect
// that would cut transfers short asks first.
import { beforeEach, describe, expect, it, vi } from "vitest";
import { settle } from "./fake_backend";
import { $, app, MAIN_ANSWERS, startFreshMainWindow } from "./main_window_harness";

const backend = await vi.hoisted(async () => (await import("./fake_backend")).createFakeBackend());
vi.mock("../../src/bridge", () => backend.bridge);

const ALL = { screen: true, mouse: true, keyboard: true, files: true, clipboard: true, chat: true, admin: true };
const hostStatus = (fields: object = {}) => ({
  displayId: "123 456 789", status: "waiting", pendingRequest: null, canAccept: false, canReject: false,
  canDisconnect: false, channelEncrypted: false, screenSharing: false, permissions: null, ...fields,
});
const hosting = (permissions: object = ALL) => hostStatus({
  status: "accepted", canDisconnect: true, channelEncrypted: true, screenSharing: true, permissions,
  pendingRequest: { requestId: "r1", viewerLabel: "Ayşe", createdUnixMs: 1, testOnly: false },
});
const operating = (fields: object = {}) => ({
  status: "sessionOpen", channelEncrypted: true, screenSharing: true, filesEnabled: true, captureResolution: "automatic",
  captureFps: "automatic", captureMonitor: "primary", favorites: [],
  recent: [{ displayId: "481 516 234", name: "", favorite: false, lastStatus: "sessionOpen", lastAttemptUnixMs: 1 }],
  ...fields,
});

async function emit(event: string, payload: unknown): Promise<void> {
  backend.emit(event, payload);
  await settle();
}

/** Every error line of the page (the red ones) that says something. */
function errorsShown(): string[] {
  return [...app().querySelectorAll<HTMLElement>("[role=alert], .host-card-error, .nv-message")]
    .map((el) => el.textContent?.trim() ?? "")
    .filter((text) => text !== "");
}

beforeEach(() => {
  document.body.innerHTML = `<div id="app"></div>`;
  backend.reset(MAIN_ANSWERS);
});

describe("the note after a session's end", () => {
  const HOST = {
    local: {
      en: "You ended the session. Your screen is no longer shared.",
      tr: "Oturumu siz sonlandırdınız. Ekranınız artık paylaşılmıyor.",
    },
    remote: {
      en: "The other side ended the connection. Your screen is no longer shared.",
      tr: "Bağlantı karşı taraf tarafından sonlandırıldı. Ekranınız artık paylaşılmıyor.",
    },
    lost: {
      en: "The connection to the other side was lost. Your screen is no longer shared.",
      tr: "Karşı tarafla bağlantı koptu. Ekranınız artık paylaşılmıyor.",
    },
  };
  const OPERATOR = {
    local: { en: "You ended the session.", tr: "Oturumu siz sonlandırdınız." },
    remote: { en: "The other side ended the connection.", tr: "Bağlantı karşı taraf tarafından sonlandırıldı." },
    lost: { en: "The connection to the other side was lost.", tr: "Karşı tarafla bağlantı koptu." },
  };
  const ends = ["local", "remote", "lost"] as const;
  const languages = ["en", "tr"] as const;
  const cases = (["host", "operator"] as const).flatMap((role) => ends.flatMap((end) => languages.map((language) =>
    [role, end, language, (role === "host" ? HOST : OPERATOR)[end][language]] as const)));

  it.each(cases)("%s, ended by %s, in %s: %s", async (role, end, language, text) => {
    localStorage.setItem("hv.locale", language);
    if (role === "host") {
      backend.answers.get_client_status = hosting();
      await startFreshMainWindow();
      await emit("client-status", hostStatus());
      await emit("session-ended", { reason: end });
      expect($("#secHost .nv-status-note")?.textContent).toBe(text);
    } else {
      backend.answers.get_viewer_state = operating();
      await startFreshMainWindow();
      await emit("viewer-status", operating({ status: "requestClosed", sessionEnd: end }));
      expect($("#secConnect .nv-status-note")?.textContent).toBe(text);
      // Red only for the lost connection: an end that a side chose is no error.
      expect($("#secConnect .badge")?.className).toBe(end === "lost" ? "badge error" : "badge idle");
    }
    expect(errorsShown()).toEqual([]);
  });

  it.each([
    ["en", "The accepted request was closed. Remote desktop does not start."],
    ["tr", "Kabul edilen istek kapatıldı. Uzak masaüstü açılmaz."],
  ])("a request closed without a session keeps its note (%s)", async (language, text) => {
    localStorage.setItem("hv.locale", language);
    backend.answers.get_viewer_state = operating({ status: "requestAccepted" });
    await startFreshMainWindow();
    await emit("viewer-status", operating({ status: "requestClosed", sessionEnd: null }));
    expect($("#secConnect .nv-status-note")?.textContent).toBe(text);
  });
});

describe("no red error where nothing went wrong", () => {
  const transfer = (fields: object) => ({ transferId: "t1", name: "big.iso", size: 4 * 1024 ** 3, bytesDone: 1024 ** 3,
    direction: "receive", status: "transferring", speedBps: 1000, etaSecs: 9, error: null, byRemote: false, ...fields });

  it("a download cut short by the session's end says so in its row, not as a permission error", async () => {
    backend.answers.get_viewer_state = operating();
    await startFreshMainWindow();
    await emit("file-transfer", transfer({}));
    await emit("file-transfer", transfer({ status: "failed", speedBps: 0, etaSecs: 0, error: "Oturum sona erdi." }));
    await emit("viewer-status", operating({ status: "requestClosed", sessionEnd: "local", filesEnabled: false }));
    expect($("#secConnect .nv-status-note")?.textContent).toBe("You ended the session.");
    expect($(".unfinished-card li")?.textContent?.replace(/\s+/g, " ").trim())
      .toBe("big.iso 1.00 GB of 4.00 GB received");
    expect(errorsShown()).toEqual([]);
  });

  it("the host's own withdrawal of the file permission is a neutral note, whatever the operator still sends", async () => {
    backend.answers.get_client_status = hosting();
    await startFreshMainWindow();
    await emit("file-transfer", transfer({ direction: "send" }));
    await emit("client-status", hosting({ ...ALL, files: false }));
    await emit("file-transfer", { transferId: "", name: "", size: 0, bytesDone: 0, direction: "receive", status: "denied",
      speedBps: 0, etaSecs: 0, error: "Dosya transferi izni yok.", byRemote: false });
    expect(errorsShown()).toEqual([]);
    expect($("#filePanel .file-waiting-note")?.textContent)
      .toBe("File transfer is off. Transfers under way wait until you allow it again; you can cancel them here.");
    expect($('.file-row[data-transfer-row="t1"]')).not.toBeNull();
  });
});

describe("a Disconnect while transfers are open", () => {
  const transfer = (fields: object) => ({ transferId: "t1", name: "yedek.zip", size: 4 * 1024 ** 2, bytesDone: 1024 ** 2,
    direction: "send", status: "transferring", speedBps: 1000, etaSecs: 9, error: null, byRemote: false, ...fields });
  const TEXTS = {
    en: ["Disconnect while files are being transferred?",
      "These transfers have not finished. Disconnecting stops them where they are, and partly received files are removed.",
      "Cancel", "Disconnect"],
    tr: ["Aktarım sürerken bağlantı kesilsin mi?",
      "Bu aktarımlar bitmedi. Bağlantı kesilirse oldukları yerde durur ve yarım alınan dosyalar silinir.",
      "Vazgeç", "Bağlantıyı kes"],
  };
  const SIDES = {
    host: { button: '[data-host="disconnect"]', command: "disconnect_connection", answers: { get_client_status: hosting() } },
    operator: { button: "#btnDisconnect", command: "disconnect_viewer_session", answers: { get_viewer_state: operating() } },
  };
  const confirmLayer = () => document.querySelector<HTMLElement>(".uni-confirm");
  const commandCalls = (cmd: string) => backend.calls.filter((c) => c.cmd === cmd);

  it.each((["host", "operator"] as const).flatMap((side) => (["en", "tr"] as const).map((language) => [side, language] as const)))(
    "%s, in %s: names the open transfers and asks; Escape and Cancel keep the session, the confirmation ends it",
    async (side, language) => {
      localStorage.setItem("hv.locale", language);
      const { button, command, answers } = SIDES[side];
      Object.assign(backend.answers, answers);
      await startFreshMainWindow();
      await emit("file-transfer", transfer({}));
      await emit("file-transfer", transfer({ transferId: "t2", name: "bitti.txt", status: "completed" }));
      const disconnect = () => $<HTMLButtonElement>(button)!;
      const [title, text, cancel, ok] = TEXTS[language];
      for (const refuse of [() => document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true })),
        () => confirmLayer()!.querySelector<HTMLElement>('[data-confirm="cancel"]')!.click()]) {
        disconnect().focus();
        disconnect().click();
        await settle();
        const dialog = confirmLayer()!;
        expect(dialog.getAttribute("role")).toBe("alertdialog");
        expect(dialog.querySelector("#uni-confirm-title")?.textContent).toBe(title);
        expect(dialog.querySelector("#uni-confirm-text")?.textContent).toBe(text);
        // Only the transfer that the end cuts short is named.
        expect([...dialog.querySelectorAll(".unfinished-name")].map((el) => el.textContent)).toEqual(["yedek.zip"]);
        expect([...dialog.querySelectorAll("button")].map((el) => el.textContent?.trim())).toEqual([cancel, ok]);
        // The safe answer has the focus.
        expect(document.activeElement).toBe(dialog.querySelector('[data-confirm="cancel"]'));
        refuse();
        await settle();
        expect(confirmLayer()).toBeNull();
        expect(commandCalls(command)).toEqual([]);
        expect(document.activeElement).toBe(disconnect());
      }
      disconnect().click();
      await settle();
      confirmLayer()!.querySelector<HTMLElement>('[data-confirm="ok"]')!.click();
      await settle();
      expect(commandCalls(command)).toHaveLength(1);
    });

  it("host: the notice's Disconnect has the main page ask, once however often it comes, and only in a session", async () => {
    backend.answers.get_client_status = hosting();
    await startFreshMainWindow();
    await emit("file-transfer", transfer({}));
    await emit("disconnect-asked", null);
    await emit("disconnect-asked", null);
    expect(document.querySelectorAll(".uni-confirm")).toHaveLength(1);
    expect([...confirmLayer()!.querySelectorAll(".unfinished-name")].map((el) => el.textContent)).toEqual(["yedek.zip"]);
    confirmLayer()!.querySelector<HTMLElement>('[data-confirm="ok"]')!.click();
    await settle();
    expect(commandCalls("disconnect_connection")).toHaveLength(1);
    // Asked again after the end, with no session left, it does nothing.
    await emit("client-status", hostStatus());
    await emit("disconnect-asked", null);
    expect(confirmLayer()).toBeNull();
    expect(commandCalls("disconnect_connection")).toHaveLength(1);
  });

  it.each(["host", "operator"] as const)("%s: with every transfer ended, Disconnect asks nothing", async (side) => {
    const { button, command, answers } = SIDES[side];
    Object.assign(backend.answers, answers);
    await startFreshMainWindow();
    for (const status of ["completed", "failed", "cancelled", "rejected"]) {
      await emit("file-transfer", transfer({ transferId: status, status }));
    }
    $<HTMLButtonElement>(button)!.click();
    await settle();
    expect(confirmLayer()).toBeNull();
    expect(commandCalls(command)).toHaveLength(1);
  });
});
