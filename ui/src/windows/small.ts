// The chat window, the unattended-access notice and the request toast: compact
// frameless panels. Their views fill the panels' bodies.
import { startSmallWindow } from "../boot";
import { html, setHtml } from "../html";
import { translate } from "../i18n";

const MARK = (size: number) =>
  html`<img class="brand-mark" src="/brand-mark.png" alt="" width="${size}" draggable="false">`;

export async function startChatWindow(): Promise<void> {
  const w = await startSmallWindow();
  if (!w) return;
  const t = (key: string) => translate(w.table, key);
  setHtml(w.app, html`
    <section class="chat-float">
      <header class="chat-head" data-drag-region>${MARK(34)}
        <span class="chat-title">${t("chat.title")}</span><span class="chat-online"></span>
      </header>
      <div class="chat-messages"><p class="muted chat-empty">${t("chat.empty")}</p></div>
      <form class="chat-compose">
        <textarea class="chat-input" rows="1" placeholder="${t("chat.placeholder")}"></textarea>
        <button class="primary chat-send" type="submit" title="${t("chat.send")}">➤</button>
      </form>
    </section>`);
}

export async function startNoticeWindow(): Promise<void> {
  const w = await startSmallWindow();
  if (!w) return;
  const t = (key: string) => translate(w.table, key);
  setHtml(w.app, html`
    <section class="ua-notice">${MARK(34)}
      <div class="ua-notice-body">
        <div class="ua-notice-title"><span class="ua-dot"></span>${t("notice.connected")}</div>
        <div class="ua-notice-line muted">${t("notice.mode")}</div>
      </div>
      <button class="ua-stop">${t("notice.disconnect")}</button>
    </section>`);
}

export async function startRequestToast(): Promise<void> {
  const w = await startSmallWindow();
  if (!w) return;
  const t = (key: string) => translate(w.table, key);
  setHtml(w.app, html`
    <section class="req-toast">
      <div class="req-toast-mark">${MARK(40)}</div>
      <div class="req-toast-body">
        <div class="req-toast-title">${t("req.toastTitle")}</div>
        <div class="req-toast-hint muted">${t("req.toastHint")}</div>
      </div>
      <span class="req-toast-arrow">›</span>
    </section>`);
}
