// What each side's page says when a session ends: this side, the other side or the lost
// connection ended it, in both languages, on the host and on the operator; and that
// neither a session's end nor the host's own choice is shown as a red error.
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
