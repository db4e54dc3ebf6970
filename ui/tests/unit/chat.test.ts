// The chat window: the merge of reported messages, the typing signals and their timers,
// the composer, the compact bubble's unread count, the unread count of a chat out of view,
// and hiding when the session ends.
import { beforeEach, describe, expect, it, vi } from "vitest";
import {
  HISTORY_MAX, IDLE_AFTER_MS, parseChatEntry, PEER_TYPING_MS, TYPING_SIGNAL_GAP_MS,
} from "../../src/chat/panel";
import { chatButtonLabel, UnreadChat, unreadText } from "../../src/chat/unread";
import en from "../../src/locales/en";
import tr from "../../src/locales/tr";
import { BOOT_ANSWERS, freshModule, settle } from "./fake_backend";

const backend = await vi.hoisted(async () => (await import("./fake_backend")).createFakeBackend());
vi.mock("../../src/bridge", () => backend.bridge);
await import("../../src/chat/window");

const HOSTILE = `<img src=x onerror="window.__pwned=1">'Hi" &`;
const app = () => document.getElementById("app")!;
const calls = (cmd: string) => backend.calls.filter((c) => c.cmd === cmd);
let nextId = 0;
const message = (sender: string, text: string, extra: object = {}) =>
  ({ messageId: `m${++nextId}`, sessionId: "s", sender, text, timestampUnixMs: Date.UTC(2026, 0, 1, 9, 5), status: "received", error: null, ...extra });

async function startChat(role: "client" | "viewer" = "client", compact = false): Promise<void> {
  backend.answers.get_chat_role = { role, compact };
  const { startChatWindow } = await freshModule(() => import("../../src/chat/window"));
  await startChatWindow();
  await settle();
}
const bubbles = () => [...app().querySelectorAll(".chat-bubble")].map((b) => [b.className, b.querySelector(".chat-text")?.textContent]);
const input = () => app().querySelector<HTMLTextAreaElement>(".chat-input")!;
const type = (text: string) => {
  input().value = text;
  input().dispatchEvent(new Event("input", { bubbles: true }));
};
const signals = () => calls("send_chat_signal").map((c) => c.args.kind);

beforeEach(() => {
  nextId = 0;
  document.body.innerHTML = `<div id="app"></div>`;
  backend.reset({ ...BOOT_ANSWERS, list_chat_messages: [], send_chat_message: null, send_chat_signal: null });
});
describe("messages", () => {
  it("shows the history and new messages as text, mine and theirs, with the local time", async () => {
    backend.answers.list_chat_messages = [message("client", "hello", { status: "stored" })];
    await startChat("client");
    backend.emit("chat-message", message("viewer", HOSTILE));
    expect(bubbles()).toEqual([["chat-bubble mine", "hello"], ["chat-bubble theirs", HOSTILE]]);
    expect(app().querySelector("img:not(.brand-mark)")).toBeNull();
    expect(app().querySelector(".chat-time")?.textContent).toMatch(/^\d\d:\d\d$/);
  });

  it("shows a repeated message once and keeps the last 100", async () => {
    await startChat();
    const first = message("viewer", "first");
    backend.emit("chat-message", first);
    backend.emit("chat-message", first);
    expect(bubbles().length).toBe(1);
    for (let i = 0; i < HISTORY_MAX; i++) backend.emit("chat-message", message("viewer", `n${i}`));
    expect(bubbles().length).toBe(HISTORY_MAX);
    expect(bubbles()[0][1]).toBe("n0");
    backend.emit("chat-message", { ...first, messageId: "" });
    expect(bubbles().length).toBe(HISTORY_MAX);
  });

  it("shows a refused message's error under the list without adding it", async () => {
    await startChat();
    backend.emit("chat-message", { messageId: "x", sender: "viewer", text: "", status: "denied", error: HOSTILE });
    expect(bubbles()).toEqual([]);
    expect(app().querySelector(".chat-error")?.textContent).toBe(HOSTILE);
  });
});

describe("composer", () => {
  it("sends the trimmed text on Enter, clears it, and shows the message only when reported", async () => {
    await startChat();
    type("  hi there \n");
    input().dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
    await settle();
    expect(calls("send_chat_message").map((c) => c.args)).toEqual([{ text: "hi there" }]);
    expect(input().value).toBe("");
    expect(bubbles()).toEqual([]);
  });

  it("sends nothing for an empty or all-space text, nor with Shift+Enter", async () => {
    await startChat();
    type("   \n ");
    input().dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
    type("line");
    input().dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", shiftKey: true, bubbles: true }));
    await settle();
    expect(calls("send_chat_message")).toEqual([]);
  });

  it("keeps the text and shows the refusal when sending fails", async () => {
    backend.answers.send_chat_message = () => Promise.reject("Sohbet izni yok.");
    await startChat();
    type("hello");
    app().querySelector<HTMLButtonElement>(".chat-send")!.click();
    await settle();
    expect(input().value).toBe("hello");
    expect(app().querySelector(".chat-error")?.textContent).toBe("Chat is not allowed in this session.");
  });

  it("sends one message for two quick Enters", async () => {
    let release: () => void = () => {};
    backend.answers.send_chat_message = () => new Promise<null>((resolve) => (release = () => resolve(null)));
    await startChat();
    type("once");
    input().dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
    input().dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
    release();
    await settle();
    expect(calls("send_chat_message").length).toBe(1);
  });
});

describe("typing", () => {
  it("sends at most one typing signal per 2.5 s, idle 4 s after the last key and at once when cleared", async () => {
    await startChat();
    // The clock is the test's from here on: every timer of the typing signals starts after.
    vi.useFakeTimers({ now: Date.UTC(2026, 0, 1) });
    for (let i = 0; i < 10; i++) {
      type("x".repeat(i + 1));
      await vi.advanceTimersByTimeAsync(200);
    }
    expect(signals()).toEqual(["typing"]);
    await vi.advanceTimersByTimeAsync(TYPING_SIGNAL_GAP_MS - 2000);
    type("more");
    expect(signals()).toEqual(["typing", "typing"]);
    await vi.advanceTimersByTimeAsync(IDLE_AFTER_MS - 1);
    expect(signals()).toEqual(["typing", "typing"]);
    await vi.advanceTimersByTimeAsync(1);
    expect(signals()).toEqual(["typing", "typing", "idle"]);
    type("a");
    type("");
    expect(signals()).toEqual(["typing", "typing", "idle", "typing", "idle"]);
  });

  it("shows the peer typing for 6 s and stops at the peer's message", async () => {
    await startChat("viewer");
    vi.useFakeTimers({ now: Date.UTC(2026, 0, 1) });
    const line = () => app().querySelector(".chat-typing")!;
    expect(line().textContent).toContain("Remote user is typing");
    backend.emit("chat-typing", { active: true });
    expect(line().classList.contains("on")).toBe(true);
    await vi.advanceTimersByTimeAsync(PEER_TYPING_MS - 1);
    expect(line().classList.contains("on")).toBe(true);
    await vi.advanceTimersByTimeAsync(1);
    expect(line().classList.contains("on")).toBe(false);
    backend.emit("chat-typing", { active: true });
    backend.emit("chat-message", message("client", "done"));
    expect(line().classList.contains("on")).toBe(false);
  });
});

describe("compact bubble", () => {
  it("counts the peer's new messages once each, shows 9+ above nine, and resets on expanding", async () => {
    await startChat("client", true);
    const count = () => app().querySelector(".chat-unread")?.textContent ?? "";
    expect(app().querySelector(".chat-bubble-preview")?.textContent).toBe("Click to open the chat");
    const repeated = message("viewer", "again");
    backend.emit("chat-message", repeated);
    backend.emit("chat-message", repeated);
    expect(count()).toBe("1");
    backend.emit("chat-message", message("client", HOSTILE));
    expect(count()).toBe("1");
    expect(app().querySelector(".chat-bubble-preview")?.textContent).toBe(`You: ${HOSTILE}`);
    for (let i = 0; i < 9; i++) backend.emit("chat-message", message("viewer", `m${i}`));
    expect(count()).toBe("9+");
    expect(app().querySelector(".chat-bubble-mini")?.classList.contains("unread")).toBe(true);
    app().querySelector<HTMLElement>('[data-bubble="expand"]')!.click();
    await settle();
    expect(calls("set_chat_compact").at(-1)!.args).toEqual({ compact: false });
    expect(app().querySelector(".chat-float")).not.toBeNull();
    app().querySelector<HTMLElement>('[data-chat="minimize"]')!.click();
    expect(app().querySelector(".chat-unread")).toBeNull();
  });
});

describe("hiding", () => {
  it.each([
    ["client", "client-status", { status: "waiting", permissions: null }, true],
    ["client", "client-status", { status: "accepted", permissions: { chat: false } }, true],
    ["client", "client-status", { status: "accepted", permissions: { chat: true } }, false],
    ["viewer", "viewer-status", { status: "idle", chatEnabled: true }, true],
    ["viewer", "viewer-status", { status: "sessionOpen", chatEnabled: false }, true],
    ["viewer", "viewer-status", { status: "sessionOpen", chatEnabled: true }, false],
  ] as const)("as %s, %s %j hides the window: %s", async (role, event, payload, hides) => {
    await startChat(role);
    backend.emit(event, payload);
    await settle();
    expect(calls("hide_chat_window").length).toBe(hides ? 1 : 0);
  });

  it("starts as the host, expanded, when the role cannot be read", async () => {
    backend.answers.get_chat_role = () => Promise.reject("x");
    const { startChatWindow } = await freshModule(() => import("../../src/chat/window"));
    await startChatWindow();
    await settle();
    expect(app().querySelector(".chat-peer")?.textContent).toBe("Operator");
  });
});

describe("unread messages of a chat out of view", () => {
  const entry = (sender: string, messageId: string, extra: object = {}) =>
    parseChatEntry({ ...message(sender, "acil: dosyayi silme", extra), messageId })!;

  // Each step: the message (sender, ID, extra fields), whether the chat is in view, the count after it.
  it.each([
    ["the peer's message out of view counts", [["client", "a", {}, false, 1]]],
    ["one in view does not", [["client", "a", {}, true, 0]]],
    ["the window's own does not", [["viewer", "a", {}, false, 0]]],
    ["a repeated ID counts once", [["client", "a", {}, false, 1], ["client", "a", {}, false, 1]]],
    ["a refused or undecodable one does not", [["client", "a", { status: "denied" }, false, 0],
      ["client", "b", { status: "failed" }, false, 0]]],
    ["one without an ID does not", [["client", "", {}, false, 0]]],
    ["one seen in view is not counted when repeated out of view", [["client", "a", {}, true, 0], ["client", "a", {}, false, 0]]],
    ["several add up", [["client", "a", {}, false, 1], ["viewer", "b", {}, false, 1], ["client", "c", {}, false, 2]]],
  ] as const)("%s", (_, steps) => {
    const unread = new UnreadChat("viewer");
    for (const [sender, id, extra, inView, count] of steps) {
      unread.note(entry(sender, id, extra), inView);
      expect(unread.count).toBe(count);
    }
  });

  it("is read once the chat is seen, and forgets the session at its end", () => {
    const unread = new UnreadChat("viewer");
    expect(unread.note(entry("client", "a"), false)).toBe(true);
    expect(unread.seen()).toBe(true);
    expect(unread.count).toBe(0);
    expect(unread.seen()).toBe(false);
    expect(unread.note(entry("client", "a"), false)).toBe(false);
    unread.reset();
    // The next session's messages count anew, whatever their IDs.
    expect(unread.note(entry("client", "a"), false)).toBe(true);
    expect(unread.count).toBe(1);
  });

  it("remembers the last messages' IDs only", () => {
    const unread = new UnreadChat("viewer");
    for (let i = 0; i <= HISTORY_MAX; i++) unread.note(entry("client", `n${i}`), true);
    expect(unread.note(entry("client", `n${HISTORY_MAX}`), false)).toBe(false);
    expect(unread.note(entry("client", "n0"), false)).toBe(true);
  });

  it.each([
    [0, "Sohbet", "Chat"], [1, "Sohbet, okunmamış mesaj: 1", "Chat, unread messages: 1"],
    [12, "Sohbet, okunmamış mesaj: 12", "Chat, unread messages: 12"],
  ])("names the chat button with %d unread in both languages", (count, turkish, english) => {
    expect(chatButtonLabel((k) => tr[k], count)).toBe(turkish);
    expect(chatButtonLabel((k) => en[k], count)).toBe(english);
    expect(unreadText(count)).toBe(count > 9 ? "9+" : String(count));
  });
});
