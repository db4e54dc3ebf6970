// The host panel inside the main window, driven by a fake back end: the code card, the
// request modal and its guards, the session's cards and the security cards.
import { beforeEach, describe, expect, it, vi } from "vitest";
import type { ClientStatus } from "../../src/commands";
import type { MainWindow } from "../../src/windows/main";
import { BOOT_ANSWERS, settle } from "./fake_backend";
import { startFreshMainWindow } from "./main_window_harness";

const backend = await vi.hoisted(async () => (await import("./fake_backend")).createFakeBackend());
vi.mock("../../src/bridge", () => backend.bridge);

const HOSTILE = `<img src=x onerror="window.__pwned=1">'Ayşe" & <b>`;
const ALL = { screen: true, mouse: true, keyboard: true, files: true, clipboard: true, chat: true, admin: true };

function status(fields: Partial<ClientStatus> & Record<string, unknown> = {}): Record<string, unknown> {
  return {
    displayId: "123 456 789", status: "waiting", pendingRequest: null, canAccept: false, canReject: false,
    canDisconnect: false, channelEncrypted: false, screenSharing: false, permissions: null, ...fields,
  };
}
const incoming = (requestId = "r1", viewerLabel = HOSTILE, extra: Record<string, unknown> = {}) => status({
  status: "incoming", canAccept: true, canReject: true,
  pendingRequest: { requestId, viewerLabel, createdUnixMs: 1, testOnly: false }, ...extra,
});
const accepted = (permissions: Record<string, boolean>, extra: Record<string, unknown> = {}) => status({
  status: "accepted", canDisconnect: true, permissions: permissions as never,
  pendingRequest: { requestId: "r1", viewerLabel: HOSTILE, createdUnixMs: 1, testOnly: false }, ...extra,
});

const baseAnswers = {
  ...BOOT_ANSWERS,
  get_viewer_state: { status: "idle" },
  get_client_status: status(),
  get_unattended_status: { enabled: false, username: "", autostart: false, lockedOut: false },
  get_elevation_status: { supported: false, elevated: false },
  get_directory_status: { state: "online" },
};

let clock = 10_000;
const startMain = async (): Promise<MainWindow> => (await startFreshMainWindow())!;
const app = () => document.getElementById("app")!;
const modal = () => document.querySelector<HTMLElement>(".req-modal");
const calls = (cmd: string) => backend.calls.filter((c) => c.cmd === cmd);
const button = (root: ParentNode, selector: string) => root.querySelector<HTMLButtonElement>(selector)!;
function keyClick(el: HTMLElement): void {
  el.dispatchEvent(new MouseEvent("click", { bubbles: true, detail: 0 }));
}
function mouseClick(el: HTMLElement): void {
  el.dispatchEvent(new MouseEvent("click", { bubbles: true, detail: 1 }));
}
async function emit(event: string, payload: unknown): Promise<void> {
  backend.emit(event, payload);
  await settle();
}

beforeEach(() => {
  for (const el of [document.documentElement, document.body]) el.className = "";
  document.body.innerHTML = `<div id="app"></div>`;
  backend.reset(baseAnswers);
  clock = 10_000;
  vi.spyOn(performance, "now").mockImplementation(() => clock);
});

describe("code card", () => {
  it("shows the identity key's fingerprint under the code in four groups, and nothing malformed", async () => {
    backend.answers.get_client_status = status({ fingerprint: "0123456789abcdef" });
    await startMain();
    expect(app().querySelector(".code-card .host-fingerprint")?.textContent).toMatch(/Fingerprint:\s+0123 4567 89ab cdef/);
    await emit("client-status", status({ fingerprint: "0123456789ABCDEF0" }));
    expect(app().querySelector(".host-fingerprint")).toBeNull();
  });

  it("shows the code, the waiting badge and the server line", async () => {
    await startMain();
    expect(app().querySelector(".connection-code")?.textContent).toBe("123 456 789");
    expect(app().querySelector(".code-card .badge")?.className).toBe("badge idle");
    expect(app().querySelector(".code-card .badge")?.textContent).toBe("Status: Waiting for connection");
    expect(app().querySelector(".nv-server")?.textContent).toBe("Server: reported online");
    expect(app().querySelector(".nv-server .nv-dot")?.className).toBe("nv-dot ok");
  });

  it("updates the server line in place on a directory event", async () => {
    await startMain();
    const line = app().querySelector(".nv-server");
    await emit("directory-status", { state: "unreachable" });
    expect(app().querySelector(".nv-server")).toBe(line);
    expect(line?.querySelector(".nv-dot")?.className).toBe("nv-dot error");
    expect(line?.textContent).toBe("Server: unreachable");
  });

  it.each([
    [true, "waiting", true],
    [false, "waiting", false],
    [true, "accepted", false],
  ])("debug %s, status %s: test request button shown %s", async (debug, state, shown) => {
    backend.answers.get_app_info = { ...BOOT_ANSWERS.get_app_info, debug };
    backend.answers.get_client_status = state === "accepted" ? accepted(ALL) : status();
    await startMain();
    expect(app().querySelector('[data-host="test"]') !== null).toBe(shown);
  });

  it("shows a failed copy as an error tip for 1.8 s", async () => {
    backend.answers.copy_connection_code = () => Promise.reject("Panoya kopyalanamadı.");
    await startMain();
    vi.useFakeTimers();
    mouseClick(button(app(), ".nv-copy-btn"));
    await vi.advanceTimersByTimeAsync(0);
    const tip = app().querySelector(".nv-copy-tip")!;
    expect(tip.className).toBe("nv-copy-tip show error");
    expect(tip.textContent).toBe("Could not copy");
    await vi.advanceTimersByTimeAsync(1799);
    expect(tip.classList.contains("show")).toBe(true);
    await vi.advanceTimersByTimeAsync(1);
    expect(tip.className).toBe("nv-copy-tip");
  });

  it("marks a successful copy with the check and restarts the tip on a new click", async () => {
    backend.answers.copy_connection_code = null;
    await startMain();
    vi.useFakeTimers();
    mouseClick(button(app(), ".nv-copy-btn"));
    await vi.advanceTimersByTimeAsync(1000);
    expect(app().querySelector(".nv-copy-btn")?.classList.contains("done")).toBe(true);
    mouseClick(button(app(), ".nv-copy-btn"));
    await vi.advanceTimersByTimeAsync(1500);
    expect(app().querySelector(".nv-copy-tip")?.textContent).toBe("Copied");
    await vi.advanceTimersByTimeAsync(300);
    expect(app().querySelector(".nv-copy-btn")?.classList.contains("done")).toBe(false);
  });
});

describe("request modal", () => {
  it("shows the operator's label as text, all permissions ticked, outside the page", async () => {
    await startMain();
    await emit("client-status", incoming());
    const m = modal()!;
    expect(app().contains(m)).toBe(false);
    expect(m.querySelector(".req-modal-label")?.textContent).toBe(HOSTILE);
    expect(m.querySelector("img, b")).toBeNull();
    expect([...m.querySelectorAll<HTMLInputElement>("input[data-perm]")].map((b) => b.checked))
      .toEqual([true, true, true, true, true, true, true]);
    expect(app().querySelector(".code-card .badge")?.className).toBe("badge pending");
  });

  it("does not put the focus on Accept", async () => {
    await startMain();
    const field = app().querySelector<HTMLInputElement>(".id-input")!;
    field.focus();
    await emit("client-status", incoming());
    await vi.waitFor(() => expect(document.activeElement).toBe(modal()!.querySelector(".req-modal-panel")));
    expect(document.activeElement).not.toBe(modal()!.querySelector('[data-decision="accept"]'));
  });

  it("ignores key activation for its first second", async () => {
    await startMain();
    await emit("client-status", incoming());
    const accept = button(modal()!, '[data-decision="accept"]');
    for (const key of ["Enter", " "]) {
      const press = new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true });
      accept.dispatchEvent(press);
      expect(press.defaultPrevented).toBe(true);
    }
    keyClick(accept);
    clock += 999;
    keyClick(accept);
    await settle();
    expect(calls("accept_connection")).toEqual([]);
    clock += 1;
    const late = new KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true });
    accept.dispatchEvent(late);
    expect(late.defaultPrevented).toBe(false);
    keyClick(accept);
    await settle();
    expect(calls("accept_connection")).toHaveLength(1);
  });

  it("takes a pointer click at once", async () => {
    backend.answers.reject_connection = status();
    await startMain();
    await emit("client-status", incoming());
    mouseClick(button(modal()!, '[data-decision="reject"]'));
    await settle();
    expect(calls("reject_connection")).toHaveLength(1);
  });

  it("keeps the dialog and the user's ticks for the same request, replaces it for a new one", async () => {
    await startMain();
    await emit("client-status", incoming("r1"));
    const first = modal()!;
    first.querySelector<HTMLInputElement>('[data-perm="mouse"]')!.checked = false;
    await emit("client-status", incoming("r1"));
    expect(modal()).toBe(first);
    expect(first.querySelector<HTMLInputElement>('[data-perm="mouse"]')!.checked).toBe(false);
    await emit("client-status", incoming("r2", "Second"));
    expect(document.querySelectorAll(".req-modal")).toHaveLength(1);
    expect(modal()).not.toBe(first);
    expect(modal()!.querySelector(".req-modal-label")?.textContent).toBe("Second");
  });

  it("leaves with its animation when the request is withdrawn", async () => {
    await startMain();
    await emit("client-status", incoming());
    vi.useFakeTimers();
    backend.emit("client-status", status());
    await vi.advanceTimersByTimeAsync(0);
    expect(modal()?.classList.contains("leaving")).toBe(true);
    expect(app().querySelector(".code-card .badge")?.className).toBe("badge idle");
    await vi.advanceTimersByTimeAsync(180);
    expect(modal()).toBeNull();
  });

  it("closes at once and tells the user when the request goes undecided", async () => {
    await startMain();
    await emit("client-status", incoming("r1"));
    expect(app().querySelector("#secHost .nv-status-note")).toBeNull();
    await emit("client-status", status());
    expect(document.querySelector(".req-modal:not(.leaving)")).toBeNull();
    expect(app().querySelector("#secHost .nv-status-note")?.textContent)
      .toBe("The connection request was withdrawn or ran out before it was answered.");
    // Another request in place of the one shown: the same notice, then the new dialog.
    await emit("client-status", incoming("r2", "Second"));
    await emit("client-status", incoming("r3", "Third"));
    expect(modal()!.querySelector(".req-modal-label")?.textContent).toBe("Third");
  });

  it("names the shown request in each decision and shows no notice for the user's own", async () => {
    backend.answers.reject_connection = async () => {
      backend.emit("client-status", status());
      return status();
    };
    await startMain();
    await emit("client-status", incoming("r7"));
    mouseClick(button(modal()!, '[data-decision="reject"]'));
    await settle();
    expect(calls("reject_connection")[0].args).toEqual({ requestId: "r7" });
    expect(document.querySelector(".req-modal:not(.leaving)")).toBeNull();
    expect(app().querySelector("#secHost .nv-status-note")).toBeNull();
  });

  it("tells the user when an Accept is refused because the request went meanwhile", async () => {
    let refusal: Promise<never> | undefined;
    backend.answers.accept_connection = () => (refusal = (async () => {
      backend.emit("client-status", status());
      await settle();
      throw "Bu bağlantı isteği geri çekildi ya da süresi doldu.";
    })());
    await startMain();
    await emit("client-status", incoming("r1"));
    clock += 2000;
    mouseClick(button(modal()!, '[data-decision="accept"]'));
    await refusal?.catch(() => {});
    await settle();
    expect(document.querySelector(".req-modal:not(.leaving)")).toBeNull();
    expect(app().querySelector("#secHost .nv-status-note")?.textContent)
      .toBe("The connection request was withdrawn or ran out before it was answered.");
  });

  it("accepts with the grid's reading and shows the session's cards", async () => {
    let release!: () => void;
    const answered = new Promise<void>((resolve) => (release = resolve));
    backend.answers.accept_connection = async () => {
      await answered;
      return accepted({ ...ALL, mouse: false, files: false });
    };
    await startMain();
    await emit("client-status", incoming());
    clock += 2000;
    const m = modal()!;
    m.querySelector<HTMLInputElement>('[data-perm="mouse"]')!.checked = false;
    m.querySelector<HTMLInputElement>('[data-perm="files"]')!.checked = false;
    mouseClick(button(m, '[data-decision="accept"]'));
    await settle();
    expect([...m.querySelectorAll("button")].every((b) => b.disabled)).toBe(true);
    release();
    await settle();
    expect(calls("accept_connection")[0].args).toEqual({
      permissions: { ...ALL, mouse: false, files: false }, requestId: "r1",
    });
    expect(m.classList.contains("leaving")).toBe(true);
    expect(app().querySelector(".code-card .badge")?.className).toBe("badge");
    expect(app().querySelector(".request-card strong")?.textContent).toBe(HOSTILE);
    expect(app().querySelector("#filePanel")).toBeNull();
    expect(app().querySelector(".chat-card")).not.toBeNull();
    expect(app().querySelector<HTMLInputElement>('.request-card [data-perm="mouse"]')!.checked).toBe(false);
  });

  it("holds the permissions that need the screen while the screen box is unticked", async () => {
    backend.answers.accept_connection = (args: Record<string, unknown>) =>
      accepted(args.permissions as Record<string, boolean>);
    await startMain();
    await emit("client-status", incoming());
    clock += 2000;
    const m = modal()!;
    const screen = m.querySelector<HTMLInputElement>('[data-perm="screen"]')!;
    screen.checked = false;
    screen.dispatchEvent(new Event("change", { bubbles: true }));
    const others = [...m.querySelectorAll<HTMLInputElement>('[data-perm]:not([data-perm="screen"])')];
    expect(others.length).toBe(6);
    expect(others.every((box) => !box.checked && box.disabled)).toBe(true);
    expect(m.querySelector<HTMLElement>(".perm-needs-screen")!.hidden).toBe(false);
    mouseClick(button(m, '[data-decision="accept"]'));
    await settle();
    expect(calls("accept_connection")[0].args).toEqual({
      permissions: { screen: false, mouse: false, keyboard: false, files: false, clipboard: false, chat: false, admin: false },
      requestId: "r1",
    });
  });

  it("shows a refused decision in its error line and enables the buttons again", async () => {
    const refusal = "Şu anda başka bir cihaza bağlısınız. Gelen bağlantıyı kabul etmek için önce o oturumu kapatın.";
    backend.answers.accept_connection = () => Promise.reject(refusal);
    await startMain();
    await emit("client-status", incoming());
    clock += 2000;
    mouseClick(button(modal()!, '[data-decision="accept"]'));
    await settle();
    expect(modal()!.querySelector(".req-modal-error")?.textContent)
      .toBe("You are connected to another device. Close that session before accepting the incoming connection.");
    expect(button(modal()!, '[data-decision="accept"]').disabled).toBe(false);
    expect(modal()!.classList.contains("leaving")).toBe(false);
  });

  it("stays usable after an answer that is not a status", async () => {
    backend.answers.accept_connection = "kabul";
    await startMain();
    await emit("client-status", incoming());
    clock += 2000;
    mouseClick(button(modal()!, '[data-decision="accept"]'));
    await settle();
    expect(modal()!.classList.contains("leaving")).toBe(false);
    expect(button(modal()!, '[data-decision="accept"]').disabled).toBe(false);
  });

  it("enables Accept and Reject only as the status allows", async () => {
    await startMain();
    await emit("client-status", incoming("r1", "x", { canAccept: false }));
    expect(button(modal()!, '[data-decision="accept"]').disabled).toBe(true);
    expect(button(modal()!, '[data-decision="reject"]').disabled).toBe(false);
  });
});

describe("running session", () => {
  it.each([
    [{ screenSharing: true, channelEncrypted: true }, "Screen is being shared."],
    [{ screenSharing: false, channelEncrypted: true }, "The channel is encrypted."],
    [{ screenSharing: false, channelEncrypted: false }, "still being established"],
    [{ screenSharing: false, screenMissing: true, channelEncrypted: true }, "This computer has no screen to share"],
    [{ screenSharing: false, channelEncrypted: true, permissions: {} }, "Screen sharing is off: the other side sees no picture."],
  ])("channel note for %j", async (flags, text) => {
    backend.answers.get_client_status = accepted(ALL, flags);
    await startMain();
    const card = app().querySelector(".request-card")?.textContent ?? "";
    expect(card).toContain(text);
    // Only a host without a screen says so, and then it does not claim to share one.
    expect(card.includes("no screen")).toBe("screenMissing" in flags);
    if ("screenMissing" in flags) expect(card).not.toContain("Screen is being shared");
  });

  it("keeps unsent ticks across a render and sends them with Update permissions", async () => {
    backend.answers.get_client_status = accepted({ ...ALL, files: false });
    backend.answers.update_connection_permissions = (args: Record<string, unknown>) =>
      accepted(args.permissions as Record<string, boolean>);
    await startMain();
    expect(app().querySelector("#filePanel")).toBeNull();
    const files = app().querySelector<HTMLInputElement>('.request-card [data-perm="files"]')!;
    files.checked = true;
    files.dispatchEvent(new Event("change", { bubbles: true }));
    await emit("client-status", accepted({ ...ALL, files: false }));
    expect(app().querySelector<HTMLInputElement>('.request-card [data-perm="files"]')!.checked).toBe(true);
    mouseClick(button(app(), '[data-host="update"]'));
    await settle();
    expect(calls("update_connection_permissions")[0].args).toEqual({ permissions: ALL });
    expect(app().querySelector("#filePanel")).not.toBeNull();
  });

  it("unticks and holds the permissions that need the screen while its box is unticked, and shows what was applied", async () => {
    backend.answers.get_client_status = accepted(ALL, { channelEncrypted: true, screenSharing: true });
    backend.answers.update_connection_permissions = (args: Record<string, unknown>) =>
      accepted(args.permissions as Record<string, boolean>, { channelEncrypted: true, screenSharing: false });
    await startMain();
    const box = (name: string) => app().querySelector<HTMLInputElement>(`.request-card [data-perm="${name}"]`)!;
    const others = ["mouse", "keyboard", "files", "clipboard", "chat", "admin"];
    const reason = () => app().querySelector<HTMLElement>(".request-card .perm-needs-screen")!;
    expect(reason().hidden).toBe(true);
    const screen = box("screen");
    screen.checked = false;
    screen.dispatchEvent(new Event("change", { bubbles: true }));
    const held = () => others.every((name) => !box(name).checked && box(name).disabled);
    expect(held()).toBe(true);
    expect(reason().hidden).toBe(false);
    expect(reason().textContent).toBe("The other permissions need screen sharing: tick it to grant them.");
    // A render before Update keeps the choice as shown.
    await emit("client-status", accepted(ALL, { channelEncrypted: true, screenSharing: true }));
    expect(box("screen").checked).toBe(false);
    expect(held()).toBe(true);
    mouseClick(button(app(), '[data-host="update"]'));
    await settle();
    const none = { screen: false, mouse: false, keyboard: false, files: false, clipboard: false, chat: false, admin: false };
    expect(calls("update_connection_permissions")[0].args).toEqual({ permissions: none });
    // The applied set: nothing shared, the note says so, no session card is left.
    expect(box("screen").checked).toBe(false);
    expect(held()).toBe(true);
    const card = app().querySelector(".request-card")?.textContent ?? "";
    expect(card).toContain("Screen sharing is off");
    expect(card).not.toContain("Screen is being shared");
    expect(app().querySelector("#filePanel, .clip-card, .chat-card")).toBeNull();
    // Ticking the screen frees the others; they stay unticked until ticked.
    box("screen").checked = true;
    box("screen").dispatchEvent(new Event("change", { bubbles: true }));
    expect(others.every((name) => !box(name).checked && !box(name).disabled)).toBe(true);
    expect(reason().hidden).toBe(true);
    box("mouse").checked = true;
    box("mouse").dispatchEvent(new Event("change", { bubbles: true }));
    mouseClick(button(app(), '[data-host="update"]'));
    await settle();
    expect(calls("update_connection_permissions")[1].args).toEqual({ permissions: { ...none, screen: true, mouse: true } });
  });

  it("shows a failed card command in the card's error line", async () => {
    backend.answers.get_client_status = accepted(ALL);
    backend.answers.disconnect_connection = () => Promise.reject("Oturum kapatılamadı.");
    await startMain();
    mouseClick(button(app(), '[data-host="disconnect"]'));
    await settle();
    expect(app().querySelector(".host-card-error")?.textContent).toBe("Oturum kapatılamadı.");
  });

  it("shows the browse path as text", async () => {
    backend.answers.get_client_status = accepted(ALL);
    await startMain();
    await emit("remote-browse", `C:\\<script>x</script>`);
    expect(app().querySelector(".host-browse")?.textContent)
      .toBe("Folder the operator opened in the file manager: C:\\<script>x</script>");
    await emit("remote-browse", null);
    expect(app().querySelector(".host-browse")?.textContent).toBe("Folder the operator opened in the file manager: This computer");
  });

  it.each([
    ["expired", "The session expired"],
    ["remote", "The other side ended the connection"],
  ])("after a session ended (%s) the notice stays until the status changes", async (reason, text) => {
    backend.answers.get_client_status = accepted(ALL);
    await startMain();
    await emit("client-status", status());
    await emit("session-ended", { reason });
    expect(app().querySelector("#secHost .nv-status-note")?.textContent).toContain(text);
    await emit("client-status", status());
    expect(app().querySelector("#secHost .nv-status-note")?.textContent).toContain(text);
    await emit("client-status", incoming());
    expect(app().querySelector("#secHost .nv-status-note")).toBeNull();
  });
});

describe("security cards", () => {
  async function openSecurity(w: MainWindow): Promise<HTMLElement> {
    w.open("settings");
    await settle();
    return app().querySelector<HTMLElement>(".uni-modal")!;
  }
  function fill(form: HTMLFormElement, values: Record<string, string | boolean>): void {
    for (const [name, value] of Object.entries(values)) {
      const input = form.querySelector<HTMLInputElement>(`input[name="${name}"]`)!;
      if (typeof value === "boolean") input.checked = value;
      else input.value = value;
    }
    form.dispatchEvent(new Event("input", { bubbles: true }));
  }

  it("refuses mismatched passwords without a call", async () => {
    const m = await openSecurity(await startMain());
    const form = m.querySelector<HTMLFormElement>(".ua-form")!;
    fill(form, { username: "ops", password: "secret1", passwordRepeat: "secret2", consent: true });
    form.dispatchEvent(new Event("submit", { cancelable: true }));
    await settle();
    expect(m.querySelector(".host-ua-error")?.textContent).toBe("Passwords do not match.");
    expect(calls("enable_unattended")).toEqual([]);
  });

  it.each([
    ["a 5-character password", { username: "ops", password: "12345", passwordRepeat: "12345", consent: true }],
    ["no consent", { username: "ops", password: "123456", passwordRepeat: "123456", consent: false }],
    ["no user name", { username: "", password: "123456", passwordRepeat: "123456", consent: true }],
  ])("does not send the form with %s", async (_name, values) => {
    const m = await openSecurity(await startMain());
    const form = m.querySelector<HTMLFormElement>(".ua-form")!;
    fill(form, values);
    form.dispatchEvent(new Event("submit", { cancelable: true }));
    await settle();
    expect(calls("enable_unattended")).toEqual([]);
  });

  it("turns unattended access on and off through the back end", async () => {
    backend.answers.enable_unattended = (args: Record<string, unknown>) =>
      ({ enabled: true, username: args.username, autostart: true, lockedOut: false });
    backend.answers.disable_unattended = { enabled: false, username: "", autostart: true, lockedOut: false };
    const w = await startMain();
    const m = await openSecurity(w);
    const form = m.querySelector<HTMLFormElement>(".ua-form")!;
    fill(form, { username: HOSTILE, password: "123456", passwordRepeat: "123456", consent: true });
    form.dispatchEvent(new Event("submit", { cancelable: true }));
    await settle();
    expect(calls("enable_unattended")[0].args).toEqual({ username: HOSTILE, password: "123456", consent: true });
    const on = app().querySelector(".uni-modal #secUnattended")!;
    expect(on.querySelector(".ua-on-note strong")?.textContent).toBe(HOSTILE);
    expect(on.querySelector("img")).toBeNull();
    expect(app().querySelector<HTMLInputElement>('[data-host="autostart"]')!.disabled).toBe(true);
    mouseClick(button(app(), '[data-host="ua-disable"]'));
    await settle();
    expect(app().querySelector(".uni-modal .ua-form")).not.toBeNull();
    expect(app().querySelector<HTMLInputElement>('[data-host="autostart"]')!.disabled).toBe(false);
  });

  it("keeps the form's input across a render without writing the password into markup", async () => {
    const w = await startMain();
    const m = await openSecurity(w);
    fill(m.querySelector<HTMLFormElement>(".ua-form")!, { username: "ops", password: "gizli-parola", consent: true });
    await emit("client-status", status());
    const form = app().querySelector<HTMLFormElement>(".uni-modal .ua-form")!;
    expect(form).not.toBe(m.querySelector(".ua-form"));
    expect(form.querySelector<HTMLInputElement>('input[name="username"]')!.value).toBe("ops");
    expect(form.querySelector<HTMLInputElement>('input[name="password"]')!.value).toBe("gizli-parola");
    expect(form.querySelector<HTMLInputElement>('input[name="consent"]')!.checked).toBe(true);
    expect(app().innerHTML).not.toContain("gizli-parola");
  });

  it("shows the back end's refusal in the card's error line and puts the box back", async () => {
    backend.answers.set_autostart = () => Promise.reject("Otomatik başlatma ayarlanamadı.");
    const m = await openSecurity(await startMain());
    const box = m.querySelector<HTMLInputElement>('[data-host="autostart"]')!;
    box.checked = true;
    box.dispatchEvent(new Event("change"));
    await settle();
    expect(app().querySelector(".host-ua-error")?.textContent).toBe("Otomatik başlatma ayarlanamadı.");
    expect(app().querySelector<HTMLInputElement>('[data-host="autostart"]')!.checked).toBe(false);
  });

  it("has no unattended or autostart card when the status is unknown", async () => {
    backend.answers.get_unattended_status = () => Promise.reject("x");
    const m = await openSecurity(await startMain());
    expect(m.querySelector("#secUnattended, #secAutostart")).toBeNull();
  });
});
