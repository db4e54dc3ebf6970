// The session notice and the request toast.
import { beforeEach, describe, expect, it, vi } from "vitest";
import { BOOT_ANSWERS, freshModule, settle } from "./fake_backend";

const backend = await vi.hoisted(async () => (await import("./fake_backend")).createFakeBackend());
vi.mock("../../src/bridge", () => backend.bridge);
await import("../../src/windows/small");

const HOSTILE = `<img src=x onerror="window.__pwned=1">'Op" &`;
const NOW = Date.UTC(2026, 0, 1, 12, 0, 0);
const baseAnswers = {
  ...BOOT_ANSWERS,
};
const app = () => document.getElementById("app")!;

async function start(name: "startNoticeWindow" | "startRequestToast"): Promise<void> {
  const small = await freshModule(() => import("../../src/windows/small"));
  await small[name]();
  await settle();
}

beforeEach(() => {
  document.body.innerHTML = `<div id="app"></div>`;
  backend.reset(baseAnswers);
});
describe("session notice", () => {
  it.each([
    [3_725_000, "1:02:05"],
    [3_599_000, "59:59"],
    [-60_000, "00:00"],
  ])("a session started %i ms ago shows %s", async (ago, text) => {
    vi.useFakeTimers({ toFake: ["Date"], now: NOW });
    backend.answers.get_unattended_notice = { sessionId: "s", label: "Op", startedUnixMs: NOW - ago };
    await start("startNoticeWindow");
    expect(app().querySelector(".ua-notice-time")?.textContent).toBe(text);
  });

  it.each([
    [true, "Unattended access · "],
    [false, "Screen shared · "],
  ])("an unattended session (%s) is named as such; one the user accepted says the screen is shared", async (unattended, mode) => {
    backend.answers.get_unattended_notice = { sessionId: "s", label: "Op", startedUnixMs: Date.now(), unattended };
    await start("startNoticeWindow");
    expect(app().querySelector(".ua-notice-mode-text")?.textContent).toBe(mode);
  });

  it("shows the label as text and as the line's tooltip", async () => {
    backend.answers.get_unattended_notice = { sessionId: "s", label: HOSTILE, startedUnixMs: Date.now() };
    await start("startNoticeWindow");
    const who = app().querySelector(".ua-notice-who")!;
    expect(who.querySelector("strong")?.textContent).toBe(HOSTILE);
    expect(who.getAttribute("title")).toBe(HOSTILE);
    expect(app().querySelector("img:not(.brand-mark)")).toBeNull();
  });

  it("ticks every second in place and takes a new label at once", async () => {
    vi.useFakeTimers({ now: NOW });
    backend.answers.get_unattended_notice = { sessionId: "s", label: "First", startedUnixMs: NOW };
    const started = start("startNoticeWindow");
    await vi.advanceTimersByTimeAsync(50);
    await started;
    const time = app().querySelector(".ua-notice-time");
    await vi.advanceTimersByTimeAsync(2000);
    expect(app().querySelector(".ua-notice-time")).toBe(time);
    expect(time?.textContent).toBe("00:02");
    backend.emit("unattended-notice", { sessionId: "s", label: "Second", startedUnixMs: NOW });
    expect(app().querySelector(".ua-notice-who strong")?.textContent).toBe("Second");
  });

  it("without a notice shows no name, 00:00 and does not tick", async () => {
    vi.useFakeTimers({ now: NOW });
    backend.answers.get_unattended_notice = () => Promise.reject("x");
    const started = start("startNoticeWindow");
    await vi.advanceTimersByTimeAsync(50);
    await started;
    await vi.advanceTimersByTimeAsync(5000);
    expect(app().querySelector(".ua-notice-who strong")?.textContent).toBe("");
    expect(app().querySelector(".ua-notice-time")?.textContent).toBe("00:00");
  });

  const transfer = (status: string) => ({ transferId: status, name: "yedek.zip", size: 10, bytesDone: 1, direction: "send",
    status, speedBps: 0, etaSecs: 0, error: null, byRemote: false });
  it.each([
    ["no transfers", "disconnect_connection", []],
    ["no list", "disconnect_connection", () => Promise.reject("x")],
    ["only ended transfers", "disconnect_connection", ["completed", "failed", "cancelled", "rejected"].map(transfer)],
    ["a transfer under way", "ask_disconnect_in_main_window", [transfer("completed"), transfer("transferring")]],
    ["an offer not yet answered", "ask_disconnect_in_main_window", [transfer("offered")]],
  ])("its button with %s: %s, ignoring a failure", async (_, command, list) => {
    backend.answers.list_file_transfers = list;
    backend.answers.disconnect_connection = () => Promise.reject("x");
    backend.answers.ask_disconnect_in_main_window = () => Promise.reject("x");
    await start("startNoticeWindow");
    app().querySelector<HTMLElement>(".ua-stop")!.click();
    await settle();
    const ends = backend.calls.map((c) => c.cmd).filter((cmd) => cmd === "disconnect_connection" || cmd === "ask_disconnect_in_main_window");
    expect(ends).toEqual([command]);
  });
});

describe("request toast", () => {
  const incoming = (viewerLabel: string) => ({
    displayId: "1", status: "incoming", pendingRequest: { requestId: "r", viewerLabel, testOnly: false },
  });

  it("names the operator as text and as the tooltip", async () => {
    backend.answers.get_client_status = incoming(HOSTILE);
    await start("startRequestToast");
    expect(app().querySelector(".req-toast-who")?.textContent).toBe(HOSTILE);
    expect(app().querySelector(".req-toast-who")?.getAttribute("title")).toBe(HOSTILE);
    // Its accessible name is its text: the title, then the operator's name.
    const toast = app().querySelector(".req-toast")!;
    expect(toast.hasAttribute("aria-label")).toBe(false);
    expect(toast.textContent!.replace(/\s+/g, " ")).toContain(`Connection request ${HOSTILE}`);
    expect(app().querySelector("img:not(.brand-mark)")).toBeNull();
  });

  it.each([
    ["no pending request", { displayId: "1", status: "waiting", pendingRequest: null }],
    ["a failed status", undefined],
  ])("with %s shows title and hint without a name", async (_name, answer) => {
    backend.answers.get_client_status = answer ?? (() => Promise.reject("x"));
    await start("startRequestToast");
    expect(app().querySelector(".req-toast-title")?.textContent).toBe("Connection request");
    expect(app().querySelector(".req-toast-hint")?.textContent).toBe("Click to view and respond");
    expect(app().querySelector(".req-toast-who")).toBeNull();
  });

  it("a newer request replaces the name; other statuses leave the toast as it is", async () => {
    backend.answers.get_client_status = incoming("First");
    await start("startRequestToast");
    backend.emit("client-status", incoming("Second"));
    expect(app().querySelector(".req-toast-who")?.textContent).toBe("Second");
    backend.emit("client-status", { displayId: "1", status: "waiting", pendingRequest: null });
    expect(app().querySelector(".req-toast-who")?.textContent).toBe("Second");
  });

  it("a click leaves and brings the main window forward", async () => {
    backend.answers.get_client_status = incoming("Op");
    backend.answers.open_request_from_toast = () => Promise.reject("x");
    await start("startRequestToast");
    app().querySelector<HTMLElement>(".req-toast")!.click();
    await settle();
    expect(app().querySelector(".req-toast")?.classList.contains("leaving")).toBe(true);
    expect(backend.calls.map((c) => c.cmd)).toContain("open_request_from_toast");
  });
});
