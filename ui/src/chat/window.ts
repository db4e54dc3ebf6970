// The chat window: the chat panel, or folded into a bubble that counts the peer's unread
// messages. The back end shows, places and hides the window; the page hides it itself
// when the session or the chat permission ends.
import { followStoredChoices, startSmallWindow } from "../boot";
import { listenEvent } from "../bridge";
import { invoke } from "../commands";
import { html, setHtml } from "../html";
import { translate } from "../i18n";
import { icon } from "../icons";
import { ChatPanel, isRejected, parseChatEntry, parseChatList, type ChatEntry, type ChatRole } from "./panel";
import { unreadText } from "./unread";

/** The bubble's preview: the last message, marked when it is the window's own. */
export function previewText(t: (key: string) => string, last: ChatEntry | null, self: ChatRole): string {
  if (!last) return t("chat.bubbleHint");
  return last.sender === self ? `${t("chat.you")}: ${last.text}` : last.text;
}

function parseRole(value: unknown): { role: ChatRole; compact: boolean } {
  const fields = typeof value === "object" && value !== null ? (value as Record<string, unknown>) : {};
  return { role: fields.role === "viewer" ? "viewer" : "client", compact: fields.compact === true };
}

export async function startChatWindow(): Promise<void> {
  const w = await startSmallWindow("chat.title");
  if (!w) return;
  const t = (key: string) => translate(w.table, key);
  const hide = () => void invoke("hide_chat_window").catch(() => {});
  const { role, compact: startCompact } = parseRole(await invoke("get_chat_role").catch(() => null));
  let compact = startCompact;
  let unread = 0;
  let last: ChatEntry | null = null;

  const panel = new ChatPanel({
    messages: () => w.table,
    self: role,
    onClose: hide,
    onMinimize: () => setCompact(true),
    now: () => Date.now(),
  });
  panel.setItems(parseChatList(await invoke("list_chat_messages").catch(() => [])));
  last = panel.items.at(-1) ?? null;

  const render = () => {
    if (!compact) {
      setHtml(w.app, html`<div class="chat-window-host chat-opening"></div>`);
      panel.mount(w.app.querySelector<HTMLElement>(".chat-window-host")!);
      return;
    }
    const peer = t(panel.peerKey);
    setHtml(w.app, html`<div class="chat-bubble-row">
      <button class="${unread > 0 ? "chat-bubble-mini unread" : "chat-bubble-mini"}" data-bubble="expand"
        title="${t("chat.expand")}" aria-label="${t("chat.expand")}">
        <span class="chat-bubble-mark"><img class="brand-mark" src="/brand-mark.png" alt="" width="30" draggable="false">
          ${unread > 0 ? html`<span class="chat-unread">${unreadText(unread)}</span>` : ""}</span>
        <span class="chat-bubble-text"><span class="chat-bubble-title">${t("chat.title")} · ${peer}</span>
          <span class="chat-bubble-preview">${previewText(t, last, role)}</span></span>
        <span class="chat-bubble-up" aria-hidden="true">${icon("up", 16)}</span>
      </button>
      <button class="icon-btn chat-bubble-x" data-bubble="close" title="${t("chat.close")}"
        aria-label="${t("chat.close")}">×</button>
    </div>`);
    w.app.querySelector('[data-bubble="expand"]')!.addEventListener("click", () => setCompact(false));
    w.app.querySelector('[data-bubble="close"]')!.addEventListener("click", hide);
  };

  const setCompact = (on: boolean) => {
    compact = on;
    if (!on) unread = 0;
    invoke("set_chat_compact", { compact: on }).catch(() => {});
    render();
    if (!on) panel.focusInput();
  };

  render();
  followStoredChoices(w, render);
  const subscriptions = [
    listenEvent("chat-message", (e) => {
      const entry = parseChatEntry(e.payload);
      if (!entry) return;
      // Only a message the panel took counts: a repeated ID is shown and counted once.
      const appended = panel.onMessage(entry);
      if (!appended || isRejected(entry)) return;
      last = entry;
      if (compact) {
        if (entry.sender !== role) unread++;
        render();
      }
    }),
    listenEvent("chat-typing", (e) => {
      panel.onTyping((e.payload as { active?: unknown } | null)?.active === true);
    }),
    role === "client"
      ? listenEvent("client-status", (e) => {
        const s = (e.payload ?? {}) as { status?: unknown; permissions?: { chat?: unknown } | null };
        if (s.status !== "accepted" || s.permissions?.chat !== true) hide();
      })
      : listenEvent("viewer-status", (e) => {
        const s = (e.payload ?? {}) as { status?: unknown; chatEnabled?: unknown };
        if (s.status !== "sessionOpen" || s.chatEnabled !== true) hide();
      }),
  ];
  await Promise.all(subscriptions).catch(() => {});
}
