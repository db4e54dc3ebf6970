// The unattended-access notice and the request toast (and, from its own module, the chat
// window): compact frameless panels. Their views fill the panels' bodies.
import { operatorLabelText } from "../backend_texts";
import { followStoredChoices, startSmallWindow } from "../boot";
import { listenEvent } from "../bridge";
import { invoke } from "../commands";
import { elapsedText } from "../elapsed";
import { isOpenTransfer, parseTransferList } from "../files/transfers";
import { parseClientStatus, parseUnattendedNotice } from "../host/payloads";
import { html, setHtml } from "../html";
import { translate } from "../i18n";

export { startChatWindow } from "../chat/window";

const MARK = (size: number) =>
  html`<img class="brand-mark" src="/brand-mark.png" alt="" width="${size}" draggable="false">`;

/**
 * The session notice: who is connected and for how long (in an unattended session, or in
 * one the user accepted while the main window is out of view), and a button that ends
 * the session. The back end opens and closes the window.
 */
export async function startNoticeWindow(): Promise<void> {
  const w = await startSmallWindow("notice.connected");
  if (!w) return;
  const t = (key: string) => translate(w.table, key);
  let notice = parseUnattendedNotice(await invoke("get_unattended_notice").catch(() => null));
  const elapsed = () => (notice ? elapsedText(notice.startedUnixMs, Date.now()) : "00:00");
  const render = () => {
    const label = operatorLabelText(notice?.label ?? "", t);
    setHtml(w.app, html`
      <section class="ua-notice">${MARK(34)}
        <div class="ua-notice-body">
          <div class="ua-notice-status" role="status" aria-live="polite">
            <div class="ua-notice-title"><span class="ua-dot"></span>${t("notice.connected")}</div>
            <div class="ua-notice-line ua-notice-who" title="${label}">${t("notice.by")}: <strong>${label}</strong></div>
          </div>
          <div class="ua-notice-line ua-notice-mode muted"><span class="ua-notice-mode-text">${t(notice?.unattended === false ? "notice.attended" : "notice.mode")} · </span><span class="ua-notice-time">${elapsed()}</span></div>
        </div>
        <button class="ua-stop">${t("notice.disconnect")}</button>
      </section>`);
    w.app.querySelector(".ua-stop")!.addEventListener("click", () => void disconnect());
  };
  // With transfers open the main window asks first, naming them; otherwise the session ends at once.
  const disconnect = async () => {
    const transfers = parseTransferList(await invoke("list_file_transfers").catch(() => []));
    const command = transfers.some(isOpenTransfer) ? "ask_disconnect_in_main_window" : "disconnect_connection";
    await invoke(command).catch(() => {});
  };
  render();
  followStoredChoices(w, render);
  const clock = setInterval(() => {
    const time = w.app.querySelector(".ua-notice-time");
    if (notice && time) time.textContent = elapsed();
  }, 1000);
  window.addEventListener("pagehide", () => clearInterval(clock));
  await listenEvent("unattended-notice", (e) => {
    notice = parseUnattendedNotice(e.payload);
    render();
  }).catch(() => {});
}

/**
 * The request toast: names the operator of a new request; a click brings the main
 * window forward, where the request waits for the decision.
 */
export async function startRequestToast(): Promise<void> {
  const w = await startSmallWindow("req.toastTitle");
  if (!w) return;
  const t = (key: string) => translate(w.table, key);
  let status = parseClientStatus(await invoke("get_client_status").catch(() => null));
  const render = () => {
    const label = operatorLabelText(status?.pendingRequest?.viewerLabel ?? "", t);
    setHtml(w.app, html`
      <button class="req-toast">
        <span class="req-toast-mark"><span class="req-toast-ring"></span><span class="req-toast-ring late"></span>${MARK(40)}</span>
        <span class="req-toast-body">
          <span class="req-toast-title">${t("req.toastTitle")}</span>
          ${label ? html`<span class="req-toast-who" title="${label}">${label}</span>` : ""}
          <span class="req-toast-hint muted">${t("req.toastHint")}</span>
        </span>
        <span class="req-toast-arrow" aria-hidden="true">›</span>
      </button>`);
    const toast = w.app.querySelector(".req-toast")!;
    toast.addEventListener("click", () => {
      toast.classList.add("leaving");
      invoke("open_request_from_toast").catch(() => {});
    });
  };
  render();
  followStoredChoices(w, render);
  await listenEvent("client-status", (e) => {
    const next = parseClientStatus(e.payload);
    if (!next) return;
    status = next;
    // Other states leave the toast as it is: the back end closes it.
    if (next.status === "incoming") render();
  }).catch(() => {});
}
