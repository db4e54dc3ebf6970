// The operator panel in the main window: connecting (as typed, unattended, not while a
// request is in flight), the favourite toggle by digits, the recent strip and its
// thumbnails, the address book (add, rename, Escape, remove with confirmation), the
// history, the profile form and the message line.
import { beforeEach, describe, expect, it, vi } from "vitest";
import { PRESENCE_REFRESH_MS } from "../../src/operator/panel";
import { SETTING_LOCALE } from "../../src/settings";
import type { MainWindow } from "../../src/windows/main";
import { settle } from "./fake_backend";
import { $, app, MAIN_ANSWERS, startFreshMainWindow } from "./main_window_harness";

const backend = await vi.hoisted(async () => (await import("./fake_backend")).createFakeBackend());
vi.mock("../../src/bridge", () => backend.bridge);

const entry = (displayId: string, lastStatus: string, fields: object = {}) =>
  ({ displayId, name: "", favorite: false, lastStatus, lastAttemptUnixMs: 1, ...fields });
const FAVORITE = entry("481 516 234", "requestClosed", { name: "Ofis", favorite: true });
const viewer = (fields: object = {}) => ({
  status: "idle", username: "op", deviceName: "masa", hasPassword: true,
  recent: [FAVORITE, entry("222 333 444", "requestRejected")], favorites: [FAVORITE], ...fields,
});

const baseAnswers = {
  ...MAIN_ANSWERS,
  get_viewer_state: viewer(),
};

const startMain = async (): Promise<MainWindow> => (await startFreshMainWindow())!;
const field = () => $<HTMLInputElement>("#secConnect .id-input")!;
const calls = (cmd: string) => backend.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
const type = (input: HTMLInputElement, text: string) => {
  input.value = text;
  input.dispatchEvent(new Event("input"));
};
const key = (target: Element, name: string) =>
  target.dispatchEvent(new KeyboardEvent("keydown", { key: name, bubbles: true, cancelable: true }));

/** Connects to 481516234 with unattended credentials; the back end answers `status`. */
async function connectUnattended(password: string, status: string, byEnter = false): Promise<void> {
  const toggle = $<HTMLInputElement>('[name="uaToggle"]')!;
  toggle.checked = true;
  toggle.dispatchEvent(new Event("change"));
  await settle();
  type(field(), "481516234");
  $<HTMLInputElement>('[name="uaUser"]')!.value = "admin";
  $<HTMLInputElement>('[name="uaPassword"]')!.value = password;
  backend.answers.connect_to_device = viewer({ status });
  if (byEnter) key($('[name="uaPassword"]')!, "Enter");
  else $(".connect-button")!.click();
  await settle();
}

beforeEach(() => {
  document.body.innerHTML = `<div id="app"></div>`;
  localStorage.clear();
  backend.reset(baseAnswers);
});

describe("connecting", () => {
  it("sends the code as typed (digits and spaces) on Enter and empties the message line", async () => {
    await startMain();
    backend.answers.connect_to_device = viewer({ status: "online" });
    type(field(), "481-516 234");
    key(field(), "Enter");
    await settle();
    expect(calls("connect_to_device")).toEqual([{ targetId: "481516 234" }]);
    expect($(".nv-message")?.textContent).toBe("");
    expect($("#secConnect .badge")?.className).toBe("badge");
    expect(field().value).toBe("481516 234");
  });

  it("shows a refusal in the message line and keeps the state", async () => {
    await startMain();
    backend.answers.connect_to_device = () => Promise.reject("Error: Bağlantı kodu geçersiz.");
    $(".connect-button")!.click();
    await settle();
    expect($(".nv-message")?.textContent).toBe("The connection code is not valid.");
    expect($("#secConnect .badge")?.className).toBe("badge idle");
  });

  it("sends the unattended credentials and forgets the password after the attempt", async () => {
    await startMain();
    await connectUnattended("gizli-parola", "requestPending", true);
    expect(calls("connect_to_device")).toEqual([
      { targetId: "481516234", unattendedUser: "admin", unattendedPassword: "gizli-parola" },
    ]);
    expect($<HTMLInputElement>('[name="uaPassword"]')!.value).toBe("");
    expect($<HTMLInputElement>('[name="uaUser"]')!.value).toBe("admin");
    expect(app().innerHTML).not.toContain("gizli-parola");
  });

  // With "connect unattended" ticked, a Connect with a field empty (or a user name of only spaces) would go out
  // as an ordinary request: it sends nothing, each empty field says so in the page's language, and the first one
  // takes the focus; typing into a field takes its error away, and the filled fields then connect unattended.
  it.each([
    ["", "", ["uaUser", "uaPassword"]],
    ["admin", "", ["uaPassword"]],
    ["   ", "gizli-parola", ["uaUser"]],
  ])("an unattended Connect with user %j and password %j sends nothing and names %j", async (user, password, empty) => {
    const texts = {
      en: { uaUser: "Enter the remote username.", uaPassword: "Enter the remote password." },
      tr: { uaUser: "Uzak kullanıcı adını girin.", uaPassword: "Uzak şifreyi girin." },
    };
    for (const language of ["en", "tr"] as const) {
      document.body.innerHTML = `<div id="app"></div>`;
      localStorage.setItem(SETTING_LOCALE, language);
      backend.reset(baseAnswers);
      await startMain();
      const toggle = $<HTMLInputElement>('[name="uaToggle"]')!;
      toggle.checked = true;
      toggle.dispatchEvent(new Event("change"));
      await settle();
      type(field(), "481516234");
      $<HTMLInputElement>('[name="uaUser"]')!.value = user;
      $<HTMLInputElement>('[name="uaPassword"]')!.value = password;
      for (const press of [() => $(".connect-button")!.click(), () => key(field(), "Enter")]) {
        press();
        await settle();
        expect(calls("connect_to_device"), language).toEqual([]);
        const errors = [...app().querySelectorAll<HTMLElement>(".ua-connect .field-error")];
        expect(errors.map((e) => e.textContent), language).toEqual(empty.map((f) => texts[language][f as "uaUser"]));
        for (const name of empty) {
          const input = $<HTMLInputElement>(`[name="${name}"]`)!;
          expect(input.getAttribute("aria-invalid")).toBe("true");
          expect($(`#${input.getAttribute("aria-describedby")}`)?.textContent).toBe(texts[language][name as "uaUser"]);
        }
        expect((document.activeElement as HTMLInputElement | null)?.name, language).toBe(empty[0]);
      }
      for (const name of empty) type($<HTMLInputElement>(`[name="${name}"]`)!, name === "uaUser" ? "admin" : "gizli-parola");
      expect(app().querySelectorAll(".ua-connect .field-error").length).toBe(0);
      expect(app().querySelectorAll('.ua-connect [aria-invalid]').length).toBe(0);
      backend.answers.connect_to_device = viewer({ status: "requestPending" });
      $(".connect-button")!.click();
      await settle();
      expect(calls("connect_to_device")).toEqual([{
        targetId: "481516234", unattendedUser: user.trim() === "" ? "admin" : user, unattendedPassword: "gizli-parola",
      }]);
    }
  });

  it("after an unattended attempt asks for the password again instead of connecting without it", async () => {
    await startMain();
    await connectUnattended("gizli-parola", "requestPending");
    backend.emit("viewer-status", viewer({ status: "requestClosed" }));
    await settle();
    $(".connect-button")!.click();
    await settle();
    expect(calls("connect_to_device")).toHaveLength(1);
    expect($(".ua-connect .field-error")?.textContent).toBe("Enter the remote password.");
    expect((document.activeElement as HTMLInputElement | null)?.name).toBe("uaPassword");
    // Unticked, the box asks for nothing: an ordinary request goes.
    const toggle = $<HTMLInputElement>('[name="uaToggle"]')!;
    toggle.checked = false;
    toggle.dispatchEvent(new Event("change"));
    await settle();
    $(".connect-button")!.click();
    await settle();
    expect(calls("connect_to_device")).toEqual([
      { targetId: "481516234", unattendedUser: "admin", unattendedPassword: "gizli-parola" }, { targetId: "481516234" },
    ]);
    expect($(".ua-connect .field-error")).toBeNull();
  });

  it("shows an unattended attempt as waiting for the host's verdict, then a refusal as the status", async () => {
    const w = await startMain();
    await connectUnattended("yanlis", "requestPending");
    expect($("#secConnect .badge")?.textContent).toBe("Status: Checking unattended access");
    // The session opens at the server: still the page with the waiting state, no session view.
    backend.emit("viewer-status", viewer({ status: "sessionOpen", channelEncrypted: true, screenSharing: true }));
    await settle();
    expect(w.sessionOpen).toBe(false);
    expect($("#statStatus")).toBeNull();
    expect($("#secConnect .badge")?.className).toBe("badge pending");
    expect($('[data-op="cancel"]')).not.toBeNull();
    backend.emit("unattended-result", { ok: false });
    backend.emit("viewer-status", viewer({ status: "requestClosed" }));
    await settle();
    expect($("#secConnect .badge")?.className).toBe("badge error");
    expect($("#secConnect .badge")?.textContent).toBe("Status: Unattended access refused");
    expect($("#secConnect .nv-status-note")?.textContent).toBe("The username or password is wrong. Check them and connect again.");
  });

  it("opens the session view once the unattended credentials are verified", async () => {
    const w = await startMain();
    await connectUnattended("gizli-parola", "requestPending");
    backend.emit("viewer-status", viewer({ status: "sessionOpen", channelEncrypted: true, screenSharing: true }));
    await settle();
    expect(w.sessionOpen).toBe(false);
    backend.emit("unattended-result", { ok: true });
    await settle();
    expect(w.sessionOpen).toBe(true);
    expect($("#statStatus")?.textContent).toBe("Connected");
  });

  it("does not wait for a verdict when the request did not reach the server", async () => {
    await startMain();
    await connectUnattended("gizli-parola", "unreachable");
    expect($("#secConnect .badge")?.textContent).toBe("Status: Identity server is unreachable");
    expect($('[data-op="connect"]')).not.toBeNull();
  });

  it("shows Connect as busy while connect_to_device runs, takes no second press, and clears the old message", async () => {
    let answer: (value: unknown) => void = () => {};
    backend.answers.connect_to_device = () => new Promise((resolve) => (answer = resolve));
    backend.answers.toggle_favorite = () => Promise.reject("Cihaz bulunamadı.");
    await startMain();
    $('.fav-toggle')!.click();
    await settle();
    expect($(".nv-connect .nv-message")?.textContent).not.toBe("");
    type(field(), "481 516 234");
    $('[data-op="connect"]')!.click();
    await settle();
    const busy = $('[data-op="connect"]')!;
    expect(busy.getAttribute("aria-busy")).toBe("true");
    expect($(".nv-connect .nv-message")?.textContent).toBe("");
    busy.click();
    key(field(), "Enter");
    $(".recent-open")?.click();
    await settle();
    expect(calls("connect_to_device")).toHaveLength(1);
    answer(viewer({ status: "requestPending" }));
    await settle();
    expect($('[data-op="cancel"]')).not.toBeNull();
  });

  it("shows cancel instead of connect while a request is in flight, and starts nothing", async () => {
    backend.answers.get_viewer_state = viewer({ status: "requestPending", recent: [entry("555 666 777", "sessionOpen")] });
    const w = await startMain();
    expect($('[data-op="connect"]')).toBeNull();
    key(field(), "Enter");
    $(".recent-open")!.click();
    w.open("book");
    await settle();
    $("[data-connect]")!.click();
    await settle();
    expect(calls("connect_to_device")).toEqual([]);
    w.close();
    await settle();
    backend.answers.cancel_connection_request = viewer();
    $('[data-op="cancel"]')!.click();
    await settle();
    expect($(".nv-message")?.textContent).toBe("Connection request cancelled.");
    expect($('[data-op="connect"]')).not.toBeNull();
  });

  it("lights the favourite toggle when the typed digits match a favourite, without a render", async () => {
    await startMain();
    const card = $("#secConnect");
    type(field(), "481 516-234");
    expect($(".fav-toggle")?.classList.contains("on")).toBe(true);
    type(field(), "48151623");
    expect($(".fav-toggle")?.classList.contains("on")).toBe(false);
    expect($("#secConnect")).toBe(card);
  });

  it("shows only the current attempt's status: a failed attempt hides the one before until a new one comes", async () => {
    backend.answers.get_viewer_state = viewer({ status: "notFound" });
    const w = await startMain();
    expect($("#secConnect .badge")?.textContent).toBe("Status: Code is not on the server");
    backend.answers.connect_to_device = () => Promise.reject("Bu, bu cihazın kendi bağlantı kodu. Başka bir cihazın kodunu girin.");
    type(field(), "123456789");
    $(".connect-button")!.click();
    await settle();
    expect($("#secConnect .badge")?.className).toBe("badge idle");
    expect($("#secConnect .nv-status-note")?.textContent).toBe(
      "A connection starts only after the other person accepts. Screen and control are limited to the permissions they grant.");
    expect($(".nv-message")?.textContent).toBe("This is this device's own connection code. Enter another device's code.");
    // Another command answering the same status does not bring the earlier attempt's back.
    backend.answers.toggle_favorite = viewer({ status: "notFound" });
    await w.runViewerCommand("toggle_favorite", { targetId: "123456789" });
    expect($("#secConnect .badge")?.className).toBe("badge idle");
    // An attempt answered with the same status shows it as its own.
    backend.answers.connect_to_device = viewer({ status: "notFound" });
    type(field(), "999888777");
    $(".connect-button")!.click();
    await settle();
    expect($("#secConnect .badge")?.textContent).toBe("Status: Code is not on the server");
  });

  it("says the unattended verification while the session lasts, not once the host ended it", async () => {
    const w = await startMain();
    await connectUnattended("gizli-parola", "requestPending");
    backend.emit("viewer-status", viewer({ status: "sessionOpen", channelEncrypted: true, screenSharing: true }));
    backend.emit("unattended-result", { ok: true });
    await settle();
    expect(w.operator.message).toBe("Unattended connection verified.");
    backend.emit("viewer-status", viewer({ status: "requestClosed", sessionEnd: "remote" }));
    await settle();
    expect($("#secConnect .nv-status-note")?.textContent).toBe("The other side ended the connection.");
    expect($(".nv-message")?.textContent).toBe("");
  });

  it("shows the unattended result in the message line", async () => {
    await startMain();
    backend.emit("unattended-result", { ok: false });
    await settle();
    expect($(".nv-message")?.textContent).toBe("Unattended connection refused: wrong username or password.");
  });
});

describe("recent strip", () => {
  it("shows entries with a thumbnail or a session and names as text", async () => {
    backend.answers.get_viewer_state = viewer({
      recent: [entry("100 000 001", "requestRejected", { name: "<b>x</b>" }), entry("100 000 002", "requestRejected"), FAVORITE],
    });
    backend.answers.get_session_thumbs = { "100000001": "data:image/jpeg;base64,AAAA" };
    backend.answers.recent_presence = { "100000001": "online" };
    await startMain();
    await settle();
    const items = app().querySelectorAll<HTMLElement>(".recent-item");
    expect([...items].map((i) => i.dataset.code)).toEqual(["100 000 001", "481 516 234"]);
    expect(items[0].querySelector("strong")?.textContent).toBe("<b>x</b>");
    expect(items[0].querySelector("img")?.getAttribute("src")).toBe("data:image/jpeg;base64,AAAA");
    expect(items[0].querySelector(".recent-dot")?.className).toBe("recent-dot online");
    expect(items[1].querySelector(".recent-meta span")?.textContent).toBe("481 516 234 · Status unknown");
    expect(calls("recent_presence")).toEqual([{ targetIds: ["100000001", "481516234"] }]);
  });

  it("asks for the presence of a device that joins the strip when its first session ends", async () => {
    backend.answers.recent_presence = { "555666777": "online", "481516234": "offline" };
    await startMain();
    await settle();
    // The connect puts the code first among the recent ones; the strip takes it only once a
    // session came about, and the recent codes are the same then.
    backend.emit("viewer-status", viewer({ status: "requestPending", recent: [entry("555 666 777", "requestPending"), FAVORITE] }));
    await settle();
    expect(calls("recent_presence").flatMap((c) => (c as { targetIds: string[] }).targetIds)).not.toContain("555666777");
    backend.emit("viewer-status", viewer({ recent: [entry("555 666 777", "requestClosed"), FAVORITE] }));
    await settle();
    expect(calls("recent_presence").at(-1)).toEqual({ targetIds: ["555666777", "481516234"] });
    const first = app().querySelector<HTMLElement>('.recent-item[data-code="555 666 777"]');
    expect(first?.querySelector(".recent-dot")?.className).toBe("recent-dot online");
    // Each render after that asks nothing more.
    const asked = calls("recent_presence").length;
    backend.emit("viewer-status", viewer({ recent: [entry("555 666 777", "requestClosed"), FAVORITE] }));
    await settle();
    expect(calls("recent_presence")).toHaveLength(asked);
  });

  it("asks for the strip's presence again every few seconds while the page is in view, and at once back in view", async () => {
    const showIn = (state: DocumentVisibilityState) => {
      Object.defineProperty(document, "visibilityState", { value: state, configurable: true });
      document.dispatchEvent(new Event("visibilitychange"));
    };
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    backend.answers.recent_presence = { "481516234": "online", "222333444": "online" };
    await startMain();
    await settle();
    const asked = () => calls("recent_presence").length;
    const dot = () => $('.recent-item[data-code="481 516 234"] .recent-dot')?.className;
    expect(dot()).toBe("recent-dot online");
    const first = asked();
    // The host quits: its next answer, within one interval, shows it offline.
    backend.answers.recent_presence = { "481516234": "offline", "222333444": "online" };
    await vi.advanceTimersByTimeAsync(PRESENCE_REFRESH_MS);
    await settle();
    expect(asked()).toBe(first + 1);
    expect(dot()).toBe("recent-dot offline");
    try {
      showIn("hidden");
      await vi.advanceTimersByTimeAsync(3 * PRESENCE_REFRESH_MS);
      await settle();
      expect(asked()).toBe(first + 1);
      showIn("visible");
      await settle();
      expect(asked()).toBe(first + 2);
    } finally {
      delete (document as { visibilityState?: DocumentVisibilityState }).visibilityState;
    }
    // A question still unanswered when the next is due: none goes beside it.
    let answer: (value: unknown) => void = () => {};
    backend.answers.recent_presence = () => new Promise((resolve) => { answer = resolve; });
    await vi.advanceTimersByTimeAsync(3 * PRESENCE_REFRESH_MS);
    await settle();
    expect(asked()).toBe(first + 3);
    answer({ "481516234": "online" });
    await settle();
    expect(dot()).toBe("recent-dot online");
  });

  it("asks for thumbnails again only when the first codes change", async () => {
    const w = await startMain();
    await w.render();
    await settle();
    expect(calls("get_session_thumbs")).toEqual([{ targetIds: ["481516234", "222333444"] }]);
    backend.emit("viewer-status", viewer({ recent: [entry("999 999 999", "saved"), FAVORITE] }));
    await settle();
    expect(calls("get_session_thumbs")).toHaveLength(2);
  });

  it("the star toggles the favourite without connecting; the item connects with its code", async () => {
    await startMain();
    backend.answers.toggle_favorite = viewer();
    $(".recent-star")!.click();
    await settle();
    expect(calls("toggle_favorite")).toEqual([{ targetId: "481 516 234" }]);
    expect(calls("connect_to_device")).toEqual([]);
    // The star sits beside the tile's button, never inside it.
    expect($(".recent-open .recent-star, [role=button] button")).toBeNull();
    $(".recent-open")!.click();
    await settle();
    expect(calls("connect_to_device")).toEqual([{ targetId: "481 516 234" }]);
    expect(field().value).toBe("481 516 234");
  });

  // A listed device's Connect goes the connect card's way: with "connect unattended" ticked and the password
  // empty it sends nothing and marks the field; filled, it connects to the listed code with the credentials.
  it.each([
    ["the strip's tile", ".recent-open", false],
    ["the address book's Connect", "[data-connect]", true],
  ])("%s checks the unattended fields as the connect card does", async (_, button, inBook) => {
    const w = await startMain();
    const toggle = $<HTMLInputElement>('[name="uaToggle"]')!;
    toggle.checked = true;
    toggle.dispatchEvent(new Event("change"));
    await settle();
    $<HTMLInputElement>('[name="uaUser"]')!.value = "admin";
    const press = async () => {
      if (inBook) {
        w.open("book");
        await settle();
      }
      $(button)!.click();
      await settle();
    };
    await press();
    expect(calls("connect_to_device")).toEqual([]);
    expect(w.modal).toBeNull();
    expect(field().value).toBe("481 516 234");
    expect($(".ua-connect .field-error")?.textContent).toBe("Enter the remote password.");
    expect($('[name="uaPassword"]')?.getAttribute("aria-invalid")).toBe("true");
    expect((document.activeElement as HTMLInputElement | null)?.name).toBe("uaPassword");
    type($<HTMLInputElement>('[name="uaPassword"]')!, "gizli-parola");
    backend.answers.connect_to_device = viewer({ status: "requestPending" });
    await press();
    expect(calls("connect_to_device")).toEqual([
      { targetId: "481 516 234", unattendedUser: "admin", unattendedPassword: "gizli-parola" },
    ]);
  });

  it("switches the layout at once and stores it", async () => {
    await startMain();
    const strip = $(".recent-strip");
    $('[data-layout="list"]')!.click();
    expect(strip?.className).toBe("recent-strip list");
    expect($('[data-layout="list"]')?.classList.contains("active")).toBe(true);
    expect(localStorage.getItem("vm-recent-layout")).toBe("list");
    expect($(".recent-strip")).toBe(strip);
  });
});

describe("address book", () => {
  async function openBook(): Promise<MainWindow> {
    const w = await startMain();
    w.open("book");
    await settle();
    return w;
  }

  it("adds with the trimmed code and name; a refusal shows in the book's error line", async () => {
    await openBook();
    backend.answers.save_favorite = () => Promise.reject("Bağlantı kodu geçersiz.");
    $<HTMLInputElement>(".uni-book-input")!.value = " 987654321 ";
    $<HTMLInputElement>(".uni-book-name")!.value = "  Ev ";
    key($(".uni-book-name")!, "Enter");
    await settle();
    expect(calls("save_favorite")).toEqual([{ targetId: "987654321", name: "Ev" }]);
    expect($(".book-error")?.textContent).toBe("The connection code is not valid.");
    expect($(".nv-message")?.textContent).toBe("");
  });

  it("does not add an empty code", async () => {
    await openBook();
    $('[data-book="add"]')!.click();
    await settle();
    expect(calls("save_favorite")).toEqual([]);
  });

  it("renames on Enter with the code's digits; leaving with the same name sends nothing", async () => {
    await openBook();
    backend.answers.save_favorite = viewer();
    const name = $<HTMLInputElement>(".book-name")!;
    name.focus();
    name.dispatchEvent(new Event("blur"));
    expect(calls("save_favorite")).toEqual([]);
    name.value = " Büro ";
    key(name, "Enter");
    name.dispatchEvent(new Event("blur"));
    await settle();
    expect(calls("save_favorite")).toEqual([{ targetId: "481516234", name: "Büro" }]);
  });

  it("Escape restores the name, sends nothing and keeps the modal open", async () => {
    const w = await openBook();
    const name = $<HTMLInputElement>(".book-name")!;
    name.value = "Yeni";
    key(name, "Escape");
    name.dispatchEvent(new Event("blur"));
    await settle();
    expect(name.value).toBe("Ofis");
    expect(calls("save_favorite")).toEqual([]);
    expect(w.modal?.kind).toBe("book");
  });

  it("removes only after the confirmation, by the code's digits", async () => {
    await openBook();
    backend.answers.remove_viewer_entry = viewer({ favorites: [] });
    $("[data-remove]")!.click();
    await settle();
    document.querySelector<HTMLElement>('[data-confirm="cancel"]')!.click();
    await settle();
    expect(calls("remove_viewer_entry")).toEqual([]);
    $("[data-remove]")!.click();
    await settle();
    expect(document.querySelector(".uni-confirm h2")?.textContent).toBe("Remove from address book?");
    document.querySelector<HTMLElement>('[data-confirm="ok"]')!.click();
    await settle();
    expect(calls("remove_viewer_entry")).toEqual([{ targetId: "481516234" }]);
    expect($(".book-list")).toBeNull();
  });

  it("shows a pinned host's fingerprint and says its key goes with the entry", async () => {
    const pinned = entry("481 516 234", "requestClosed", { name: "Ofis", favorite: true, hostFingerprint: "0123456789abcdef" });
    backend.answers.get_viewer_state = viewer({ recent: [pinned], favorites: [pinned] });
    await openBook();
    expect($(".book-row .host-fingerprint code")?.textContent).toBe("0123 4567 89ab cdef");
    $("[data-remove]")!.click();
    await settle();
    expect(document.querySelector(".uni-confirm")?.textContent).toContain("The identity key kept for this device is deleted too");
    document.querySelector<HTMLElement>('[data-confirm="cancel"]')!.click();
    await settle();
    expect(calls("remove_viewer_entry")).toEqual([]);
  });

  it("the code button fills the connect field and closes the modal", async () => {
    const w = await openBook();
    $("[data-fill]")!.click();
    await settle();
    expect(w.modal).toBeNull();
    expect(field().value).toBe("481 516 234");
  });
});

describe("history and profile", () => {
  it("removes from the history after the confirmation", async () => {
    const w = await startMain();
    w.open("history");
    await settle();
    expect(app().querySelectorAll(".device-row")).toHaveLength(2);
    expect($(".device-row .muted")?.textContent).toBe("Status: Request closed");
    backend.answers.remove_viewer_entry = viewer({ recent: [] });
    $("[data-forget]")!.click();
    await settle();
    expect(calls("remove_viewer_entry")).toEqual([]);
    document.querySelector<HTMLElement>('[data-confirm="ok"]')!.click();
    await settle();
    expect(calls("remove_viewer_entry")).toEqual([{ targetId: "481516234" }]);
    expect($(".uni-modal")?.textContent).toContain("No recent connections.");
  });

  it.each([
    ["", { username: "op2", deviceName: "masa" }],
    ["yeni-parola", { username: "op2", deviceName: "masa", password: "yeni-parola" }],
  ])("saves the profile with password %j as %j", async (password, args) => {
    const w = await startMain();
    w.open("settings");
    w.tab("account");
    await settle();
    expect($<HTMLInputElement>('[name="profilePassword"]')?.placeholder).toBe("••••••••");
    $<HTMLInputElement>('[name="profileUser"]')!.value = "op2";
    $<HTMLInputElement>('[name="profilePassword"]')!.value = password;
    backend.answers.save_operator_profile = viewer();
    $(".nv-save")!.click();
    await settle();
    expect(calls("save_operator_profile")).toEqual([args]);
    expect($(".nv-message")?.textContent).toBe("Operator profile saved.");
  });
});
