// The chat panel of the chat window: the session's messages, the peer's typing line and
// the composer. Messages appear when the back end reports them (`chat-message`), the
// window's own included; the panel sends texts and typing signals.
import { invoke } from "../commands";
import { friendlyError } from "../errors";
import { record, text } from "../files/transfers";
import { html, setHtml, type Html } from "../html";
import { fillPlaceholder, translate, type LocaleTable } from "../i18n";
import { icon } from "../icons";

export const PEER_TYPING_MS = 6000;
export const TYPING_SIGNAL_GAP_MS = 2500;
export const IDLE_AFTER_MS = 4000;
export const COMPOSER_MAX = 2000;
export const COMPOSER_MAX_HEIGHT = 110;
export const HISTORY_MAX = 100;
/** Longer texts from the peer are cut for display; the back end sends at most the composer's length. */
const SHOWN_TEXT_MAX = 4000;

export type ChatRole = "client" | "viewer";

export interface ChatEntry {
  messageId: string;
  sender: string;
  text: string;
  timestampUnixMs: number;
  status: string;
  error: string;
}

export function parseChatEntry(value: unknown): ChatEntry | null {
  const fields = record(value);
  if (!fields) return null;
  const time = fields.timestampUnixMs;
  return {
    messageId: text(fields.messageId),
    sender: text(fields.sender),
    text: text(fields.text).slice(0, SHOWN_TEXT_MAX),
    timestampUnixMs: typeof time === "number" && Number.isFinite(time) && time > 0 ? time : 0,
    status: text(fields.status),
    error: text(fields.error),
  };
}

export function parseChatList(value: unknown): ChatEntry[] {
  if (!Array.isArray(value)) return [];
  return value.map(parseChatEntry).filter((e): e is ChatEntry => e !== null);
}

/** A refused or undecodable message: its error is shown, the entry is not kept. */
export function isRejected(entry: ChatEntry): boolean {
  return entry.status === "denied" || entry.status === "failed";
}

/**
 * The list with the entry appended when it has an ID not yet in it, keeping the last
 * `HISTORY_MAX`; `null` when the entry is not taken.
 */
export function mergeChatEntry(items: readonly ChatEntry[], entry: ChatEntry): ChatEntry[] | null {
  if (entry.messageId === "" || items.some((m) => m.messageId === entry.messageId)) return null;
  return [...items, entry].slice(-HISTORY_MAX);
}

const twoDigits = (n: number) => String(n).padStart(2, "0");

/** Local hour and minute of a positive time; empty otherwise. */
export function clockText(ms: number): string {
  if (!(ms > 0)) return "";
  const date = new Date(ms);
  return Number.isNaN(date.getTime()) ? "" : `${twoDigits(date.getHours())}:${twoDigits(date.getMinutes())}`;
}

export interface ChatPanelContext {
  messages(): LocaleTable;
  self: ChatRole;
  onClose(): void;
  /** Offered when the window can fold into its bubble. */
  onMinimize?: () => void;
  now(): number;
}

export class ChatPanel {
  items: ChatEntry[] = [];
  draft = "";
  error = "";
  peerTyping = false;
  lastTypingSent = 0;
  private sending = false;
  private typingTimer: ReturnType<typeof setTimeout> | undefined;
  private idleTimer: ReturnType<typeof setTimeout> | undefined;
  private root: HTMLElement | null = null;
  private readonly bound = new WeakSet<HTMLElement>();

  constructor(private readonly context: ChatPanelContext) {}

  private t(key: string): string {
    return translate(this.context.messages(), key);
  }

  get peerKey(): string {
    return this.context.self === "viewer" ? "chat.peerClient" : "chat.peerViewer";
  }

  setItems(list: readonly ChatEntry[]): void {
    let items: ChatEntry[] = [];
    for (const entry of list) {
      if (!isRejected(entry)) items = mergeChatEntry(items, entry) ?? items;
    }
    this.items = items;
  }

  mount(container: HTMLElement): void {
    this.root = container;
    setHtml(container, this.html());
    if (!this.bound.has(container)) {
      this.bound.add(container);
      container.addEventListener("click", (e) => this.onClick(e));
      container.addEventListener("input", (e) => this.onInput(e));
      container.addEventListener("keydown", (e) => this.onKey(e));
      container.addEventListener("submit", (e) => {
        e.preventDefault();
        void this.send();
      });
    }
    const input = this.input();
    if (input) {
      // The draft is the user's own text; put back through the property.
      input.value = this.draft;
      this.grow(input);
    }
    this.scrollToEnd();
  }

  focusInput(): void {
    this.input()?.focus();
  }

  /** Takes a reported message; answers whether it was appended to the list. */
  onMessage(entry: ChatEntry): boolean {
    if (isRejected(entry)) {
      this.error = entry.error;
      this.paintList();
      return false;
    }
    const merged = mergeChatEntry(this.items, entry);
    if (!merged) return false;
    this.items = merged;
    if (entry.sender !== this.context.self) this.setPeerTyping(false);
    this.paintList();
    this.scrollToEnd();
    return true;
  }

  onTyping(active: boolean): void {
    this.setPeerTyping(active);
  }

  setPeerTyping(on: boolean): void {
    clearTimeout(this.typingTimer);
    this.peerTyping = on;
    if (on) this.typingTimer = setTimeout(() => this.setPeerTyping(false), PEER_TYPING_MS);
    this.root?.querySelector(".chat-typing")?.classList.toggle("on", on);
  }

  html(): Html {
    const peer = this.t(this.peerKey);
    return html`<section class="chat-float" role="dialog" aria-label="${this.t("chat.title")}">
      <header class="chat-head" data-drag-region>
        <div class="chat-head-drag">
          <img class="brand-mark" src="/brand-mark.png" alt="" width="30" draggable="false">
          <div class="chat-head-text"><span class="chat-title">${this.t("chat.title")}</span>
            <span class="chat-peer"><span class="chat-online"></span>${peer}</span></div>
        </div>
        ${this.context.onMinimize ? html`<button class="icon-btn chat-min" data-chat="minimize" title="${this.t("chat.minimize")}"
          aria-label="${this.t("chat.minimize")}">${icon("minimize")}</button>` : ""}
        <button class="icon-btn chat-x" data-chat="close" title="${this.t("chat.close")}"
          aria-label="${this.t("chat.close")}">${icon("close")}</button>
      </header>
      <div class="chat-float-list" role="log">${this.listInner()}</div>
      <div class="${this.peerTyping ? "chat-typing on" : "chat-typing"}" aria-live="polite">
        <span class="chat-dots"><i></i><i></i><i></i></span><span>${fillPlaceholder(this.t("chat.typing"), "name", peer)}</span>
      </div>
      <form class="chat-compose">
        <textarea class="chat-input" rows="1" maxlength="${COMPOSER_MAX}" placeholder="${this.t("chat.placeholder")}"
          aria-label="${this.t("chat.placeholder")}"></textarea>
        <button class="primary chat-send" type="submit" title="${this.t("chat.send")}"
          aria-label="${this.t("chat.send")}">${icon("send")}</button>
      </form>
    </section>`;
  }

  listInner(): Html {
    const body = this.items.length === 0
      ? html`<div class="chat-empty"><p>${this.t("chat.empty")}</p><p class="muted small">${this.t("chat.hint")}</p></div>`
      : html`${this.items.map((m) => {
        const time = clockText(m.timestampUnixMs);
        return html`<div class="${m.sender === this.context.self ? "chat-bubble mine" : "chat-bubble theirs"}">
          <p class="chat-text">${m.text}</p>${time ? html`<time class="chat-time">${time}</time>` : ""}</div>`;
      })}`;
    return html`${body}${this.error ? html`<p class="chat-error" role="alert">${this.error}</p>` : ""}`;
  }

  paintList(): void {
    const list = this.root?.querySelector(".chat-float-list");
    if (list) setHtml(list, this.listInner());
  }

  scrollToEnd(): void {
    const list = this.root?.querySelector(".chat-float-list");
    if (list) list.scrollTop = list.scrollHeight;
  }

  private input(): HTMLTextAreaElement | null {
    return this.root?.querySelector<HTMLTextAreaElement>(".chat-input") ?? null;
  }

  private grow(input: HTMLTextAreaElement): void {
    input.style.height = "auto";
    if (input.value !== "") input.style.height = `${Math.min(input.scrollHeight, COMPOSER_MAX_HEIGHT)}px`;
  }

  onClick(e: Event): void {
    const button = e.target instanceof Element ? e.target.closest<HTMLElement>("[data-chat]") : null;
    if (button?.dataset.chat === "close") this.context.onClose();
    else if (button?.dataset.chat === "minimize") this.context.onMinimize?.();
  }

  onInput(e: Event): void {
    const input = e.target;
    if (!(input instanceof HTMLTextAreaElement) || !input.classList.contains("chat-input")) return;
    this.draft = input.value;
    this.grow(input);
    clearTimeout(this.idleTimer);
    if (this.draft.trim() === "") {
      this.signal("idle");
      return;
    }
    const now = this.context.now();
    if (this.lastTypingSent === 0 || now - this.lastTypingSent >= TYPING_SIGNAL_GAP_MS) {
      this.lastTypingSent = now;
      this.signal("typing");
    }
    this.idleTimer = setTimeout(() => this.signal("idle"), IDLE_AFTER_MS);
  }

  onKey(e: KeyboardEvent): void {
    if (!(e.target instanceof HTMLTextAreaElement) || e.key !== "Enter" || e.shiftKey || e.isComposing) return;
    e.preventDefault();
    void this.send();
  }

  signal(kind: "typing" | "idle"): void {
    if (kind === "idle") this.lastTypingSent = 0;
    invoke("send_chat_signal", { kind }).catch(() => {});
  }

  async send(): Promise<void> {
    const message = this.draft.trim();
    // One send at a time: a second Enter while the first is on its way sends nothing.
    if (message === "" || this.sending) return;
    this.sending = true;
    clearTimeout(this.idleTimer);
    this.lastTypingSent = 0;
    try {
      await invoke("send_chat_message", { text: message });
      this.draft = "";
      this.error = "";
      const input = this.input();
      if (input) {
        input.value = "";
        this.grow(input);
      }
    } catch (error) {
      this.error = friendlyError(error, this.context.messages());
    } finally {
      this.sending = false;
    }
    this.paintList();
    this.scrollToEnd();
    this.focusInput();
  }
}
