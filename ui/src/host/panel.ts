// The host side of the main window: this device's code and state, the incoming request,
// the running session's permissions and cards, and the security cards of the settings
// view. Everything shown comes from the back end; the panel sends the user's decisions
// and renders the answers.
import { listenEvent } from "../bridge";
import { bindClipboardActions, clipboardBodyHtml, type ClipboardShare } from "../clipboard/panel";
import { mergeTransfer, runFileAction, showTransferRows, type TransferRecord } from "../files/transfers";
import { confirmEndingTransfers } from "../files/unfinished";
import { invoke, type ClientStatus, type ElevationStatus, type Permissions, type UnattendedStatus } from "../commands";
import { operatorLabelText } from "../backend_texts";
import { friendlyError } from "../errors";
import { groupFingerprint } from "../fingerprint";
import { html, setHtml, type Html } from "../html";
import { fillPlaceholder, translate, type LocaleTable } from "../i18n";
import { icon } from "../icons";
import { SETTING_ADMIN_ASKED, writeSetting } from "../settings";
import {
  DEFAULT_PERMISSIONS, parseClientStatus, parseDirectoryState, parseUnattendedStatus, sessionEndedReason,
  type DirectoryState,
} from "./payloads";
import { bindPermissionGrid, permissionGridHtml, readPermissionGrid } from "./permission_grid";
import { RequestModal } from "./request_modal";
import { serverLine, sessionEndedKey, statusBadge } from "./tables";

/** How long the copy tip stays after a click. */
export const COPY_TIP_MS = 1800;
export const USERNAME_MAX = 64;
export const PASSWORD_MIN = 6;

export interface HostPanelContext {
  table(): LocaleTable;
  language(): string;
  debug: boolean;
  /** A browser shows the windows: the program has no window host, and so no file chooser. */
  inBrowser: boolean;
  /** Asks the main window to render. */
  onChange(): void;
  /** The administrator prompt's "continue": the main window closes it and renders. */
  onAdminContinue(): void;
  now(): number;
}

interface UnattendedDraft {
  username: string;
  password: string;
  passwordRepeat: string;
  consent: boolean;
}

type Outcome<T> = { ok: true; value: T } | { ok: false; text: string };

/** A call's answer, or its failure turned into the user's text. */
async function attempt<T>(call: Promise<T>, table: LocaleTable): Promise<Outcome<T>> {
  try {
    return { ok: true, value: await call };
  } catch (error) {
    return { ok: false, text: friendlyError(error, table) };
  }
}

export class HostPanel {
  view: ClientStatus | null = null;
  directoryState: DirectoryState = "idle";
  unattended: UnattendedStatus | null = null;
  elevation: ElevationStatus = { supported: false, elevated: false };
  private permDraft: Permissions | null = null;
  private endedNoticeKey = "";
  private remoteBrowsePath: string | null = null;
  private copyTip: "ok" | "error" | null = null;
  private copyTimer: ReturnType<typeof setTimeout> | undefined;
  private cardError = "";
  /** Why the last "send file" sent nothing. */
  private fileError = "";
  private unattendedError = "";
  private adminError = "";
  private unattendedDraft: UnattendedDraft | null = null;
  private root: ParentNode | null = null;
  /** The hosted session's transfers, newest first, and its last clipboard share. */
  transfers: TransferRecord[] = [];
  clipboardLast: ClipboardShare | null = null;
  /** The question before a Disconnect is open. */
  private askingDisconnect = false;
  readonly requestModal: RequestModal;

  constructor(private readonly context: HostPanelContext) {
    this.requestModal = new RequestModal({
      table: () => context.table(),
      accept: (permissions, requestId) => invoke("accept_connection", { permissions, requestId }),
      reject: (requestId) => invoke("reject_connection", { requestId }),
      decided: (status) => this.takeAnswer(status),
      withdrawn: () => {
        this.endedNoticeKey = "client.requestWithdrawn";
        this.context.onChange();
      },
      now: () => context.now(),
    });
  }

  private t(key: string): string {
    return translate(this.context.table(), key);
  }

  get hosting(): boolean {
    return this.view?.status === "accepted";
  }

  get needsElevationPrompt(): boolean {
    return this.elevation.supported && !this.elevation.elevated;
  }

  /**
   * Start: reads the host's state and subscribes to its events; resolves to the
   * unsubscribe functions. A failure of the first call fails the main window's start.
   */
  async init(): Promise<Array<() => void>> {
    const view = parseClientStatus(await invoke("get_client_status"));
    if (!view) throw new Error("");
    this.view = view;
    this.unattended = parseUnattendedStatus(await invoke("get_unattended_status").catch(() => null));
    const elevation = await invoke("get_elevation_status").catch(() => null);
    this.elevation = { supported: elevation?.supported === true, elevated: elevation?.elevated === true };
    this.directoryState = parseDirectoryState(await invoke("get_directory_status").catch(() => null));
    this.requestModal.sync(this.view);
    return Promise.all([
      listenEvent("client-status", (e) => void this.onClientStatus(e.payload)),
      listenEvent("directory-status", (e) => this.onDirectoryStatus(e.payload)),
      listenEvent("session-ended", (e) => {
        this.endedNoticeKey = sessionEndedKey(sessionEndedReason(e.payload));
        this.context.onChange();
      }),
      listenEvent("remote-browse", (e) => this.onRemoteBrowse(e.payload)),
      listenEvent("disconnect-asked", () => {
        if (this.hosting) void this.disconnect();
      }),
    ]);
  }

  private async onClientStatus(payload: unknown): Promise<void> {
    const view = parseClientStatus(payload);
    if (!view) return;
    this.view = view;
    this.requestModal.sync(view);
    const unattended = parseUnattendedStatus(await invoke("get_unattended_status").catch(() => null));
    if (unattended) this.unattended = unattended;
    this.context.onChange();
  }

  private onDirectoryStatus(payload: unknown): void {
    this.directoryState = parseDirectoryState(payload);
    const line = this.root?.querySelector<HTMLElement>(".nv-server");
    if (line) this.fillServerLine(line);
  }

  private onRemoteBrowse(payload: unknown): void {
    if (typeof payload === "string") this.remoteBrowsePath = payload;
    else if (payload === null) this.remoteBrowsePath = "";
    const line = this.root?.querySelector<HTMLElement>(".host-browse");
    if (line) line.textContent = this.browseText();
  }

  /** A decision's answer becomes the state; the unsent choice goes. */
  private takeAnswer(status: unknown): void {
    const view = parseClientStatus(status);
    if (view) this.view = view;
    this.permDraft = null;
    this.requestModal.sync(this.view);
    this.context.onChange();
  }

  // ---- markup ----

  private housekeeping(): void {
    const status = this.view?.status ?? "waiting";
    if (status === "waiting") this.permDraft = null;
    else this.endedNoticeKey = "";
    if (status !== "accepted") {
      this.cardError = "";
      this.fileError = "";
      this.remoteBrowsePath = null;
      this.transfers = [];
      this.clipboardLast = null;
    }
  }

  /** A transfer of the hosted session: drawn in place, or a render when it needs one. */
  onTransfer(update: TransferRecord): void {
    if (!this.hosting) return;
    this.transfers = mergeTransfer(this.transfers, update);
    const list = this.root?.querySelector<HTMLElement>("#fileList");
    if (list) this.showFileList(list);
    if (update.status === "offered" || !list) this.context.onChange();
  }

  onClipboard(share: ClipboardShare): void {
    if (!this.hosting) return;
    this.clipboardLast = share;
    this.context.onChange();
  }

  private showFileList(list: HTMLElement): void {
    const granted = this.view?.permissions ?? DEFAULT_PERMISSIONS;
    showTransferRows(list, (key) => this.t(key), this.transfers, html`<p class="muted">${this.t("files.empty")}</p>`,
      this.context.language(), { files: granted.files, clipboard: granted.clipboard });
  }

  /**
   * The file card: with the permission, the way to send a file; without it (taken away
   * during the session), what the session's transfers wait for. Their rows stay, with Cancel.
   */
  private fileCardHtml(granted: Permissions): Html {
    if (!granted.files && this.transfers.length === 0) return html``;
    const send = !granted.files ? html`<p class="note file-waiting-note" role="status">${this.t("files.offHostNote")}</p>`
      : this.context.inBrowser ? html`<p class="note file-send-note">${this.t("files.sendInBrowser")}</p>`
      : html`<button id="sendFileBtn" class="primary">${this.t("files.send")}</button>`;
    return html`<section class="card file-card">
        ${granted.files ? html`<p class="muted host-browse">${this.browseText()}</p>` : ""}
        <aside id="filePanel" class="session-settings open file-panel">
          <div class="nv-card-title">${icon("doc")}<h2>${this.t("files.title")}</h2></div>
          <p class="muted">${this.t("files.hint")}</p>
          ${send}
          ${this.fileError ? html`<p class="note host-file-error" role="alert">${this.fileError}</p>` : ""}
          <div id="fileList" class="file-list"></div>
        </aside></section>`;
  }

  private serverLineHtml(): Html {
    const line = serverLine(this.directoryState);
    return html`<p class="nv-server"><span class="nv-dot ${line.dot}"></span><span class="nv-server-text">${this.t(line.key)}</span></p>`;
  }

  private fillServerLine(element: HTMLElement): void {
    const line = serverLine(this.directoryState);
    const dot = element.querySelector(".nv-dot");
    if (dot) dot.className = `nv-dot ${line.dot}`;
    const text = element.querySelector(".nv-server-text");
    if (text) text.textContent = this.t(line.key);
  }

  private copyTipState(): { className: string; text: string } {
    if (this.copyTip === "ok") return { className: "nv-copy-tip show", text: this.t("uni.copied") };
    if (this.copyTip === "error") return { className: "nv-copy-tip show error", text: this.t("uni.copyFailed") };
    return { className: "nv-copy-tip", text: "" };
  }

  codeHtml(): Html {
    this.housekeeping();
    const status = this.view?.status ?? "waiting";
    const badge = statusBadge(status);
    const copied = this.copyTip === "ok";
    const tip = this.copyTipState();
    return html`<section class="card code-card nv-connect nv-host" id="secHost">
      <div class="nv-card-title">${icon("monitor")}<h2 class="code-label">${this.t("uni.hostTitle")}</h2></div>
      <div class="nv-id-field"><span class="nv-id-icon">${icon("key", 22)}</span>
        <span class="connection-code">${this.view?.displayId ?? ""}</span>
        <button class="${copied ? "nv-copy-btn done" : "nv-copy-btn"}" data-host="copy" title="${this.t("uni.copyCode")}"
          aria-label="${this.t("uni.copyCode")}">${icon(copied ? "check" : "copy")}</button>
      </div>
      ${this.view?.fingerprint ? html`<p class="muted host-fingerprint">${this.t("client.fingerprint")}:
        <code>${groupFingerprint(this.view.fingerprint)}</code></p>` : ""}
      <span class="${tip.className}" role="status" aria-live="polite">${tip.text}</span>
      <p class="muted copy-hint">${this.t("uni.hostHint")}</p>
      <span class="${badge.className}">${this.t(badge.key)}</span>
      ${this.endedNoticeKey ? html`<p class="note nv-status-note" role="status">${this.t(this.endedNoticeKey)}</p>` : ""}
      ${this.serverLineHtml()}
      ${this.context.debug && status === "waiting"
        ? html`<button data-host="test">${this.t("client.injectTest")}</button>` : ""}
    </section>`;
  }

  private browseText(): string {
    if (this.remoteBrowsePath === null) return this.t("client.remoteBrowseIdle");
    const path = this.remoteBrowsePath === "" ? this.t("fm.roots") : this.remoteBrowsePath;
    return fillPlaceholder(this.t("client.remoteBrowse"), "path", path);
  }

  private channelNote(): string {
    const view = this.view;
    if (view?.screenSharing) return this.t("client.screenSharing");
    if (!view?.channelEncrypted) return this.t("client.channelWait");
    return this.t(view.permissions?.screen === false ? "client.screenOff" : "client.channelReady");
  }

  detailsHtml(): Html {
    this.housekeeping();
    const view = this.view;
    if (!view || view.status !== "accepted") return html``;
    const granted = view.permissions ?? DEFAULT_PERMISSIONS;
    const request = view.pendingRequest;
    return html`<section class="card request-card" id="secRequest">
        <p>${this.t("client.requestBody")}</p>
        ${request ? html`<p class="request-who">${this.t("req.from")} <strong>${operatorLabelText(request.viewerLabel, (k) => this.t(k))}</strong></p>` : ""}
        ${request?.testOnly ? html`<p class="muted">${this.t("client.requestTestNote")}</p>` : ""}
        ${permissionGridHtml((key) => this.t(key), this.permDraft ?? granted)}
        <p class="muted">${this.t("client.requestAcceptedNote")} ${this.channelNote()}</p>
        ${view.screenMissing ? html`<p class="note host-screen-missing" role="status">${this.t("client.screenMissing")}</p>` : ""}
        <div class="actions action-row">
          <button class="primary" data-host="update">${this.t("client.permUpdate")}</button>
          <button data-host="reject" ${view.canReject ? "" : html`disabled`}>${this.t("client.reject")}</button>
          <button class="danger" data-host="disconnect" ${view.canDisconnect ? "" : html`disabled`}>${this.t("client.disconnect")}</button>
        </div>
        <p class="muted host-card-error" role="alert">${this.cardError}</p>
      </section>
      ${this.fileCardHtml(granted)}
      ${granted.clipboard ? html`<section class="card file-card clip-card">${
        clipboardBodyHtml((k) => this.t(k), this.clipboardLast, "h2")}</section>` : ""}
      ${granted.chat ? html`<section class="card chat-card">
        <div class="nv-card-title">${icon("chat")}<h2>${this.t("chat.title")}</h2></div>
        <p class="muted">${this.t("chat.windowHint")}</p>
        <button data-host="chat">${this.t("chat.openWindow")}</button></section>` : ""}`;
  }

  private unattendedHtml(status: UnattendedStatus): Html {
    if (status.enabled) {
      const [before, after] = this.t("ua.onNote").split("{user}", 2);
      return html`<p class="muted ua-on-note">${before}${after === undefined ? "" : html`<strong>${status.username}</strong>${after}`}</p>
        ${status.lockedOut ? html`<p class="note">${this.t("ua.lockedNote")}</p>` : ""}
        <button class="danger" data-host="ua-disable">${this.t("ua.disable")}</button>`;
    }
    return html`<p class="muted">${this.t("ua.offNote")}</p>
      <form class="ua-form" autocomplete="off">
        <label class="field"><span>${this.t("ua.username")}</span>
          <input name="username" required maxlength="${USERNAME_MAX}" autocomplete="off"></label>
        <label class="field"><span>${this.t("ua.password")}</span>
          <input name="password" type="password" required minlength="${PASSWORD_MIN}" autocomplete="new-password"></label>
        <label class="field"><span>${this.t("ua.passwordRepeat")}</span>
          <input name="passwordRepeat" type="password" required minlength="${PASSWORD_MIN}" autocomplete="new-password"></label>
        <label class="ua-consent"><input name="consent" type="checkbox" required>
          <span>${this.t("ua.consent")}</span></label>
        <button class="primary" type="submit">${this.t("ua.enable")}</button>
      </form>`;
  }

  securityHtml(): Html {
    const ua = this.unattended;
    const admin = this.elevation.supported
      ? html`<section class="card" id="secAdmin">
          <div class="nv-card-title">${icon("shield")}<h2>${this.t("client.adminTitle")}</h2></div>
          ${this.elevation.elevated ? html`<p class="muted">${this.t("client.adminOn")}</p>`
            : html`<p class="muted">${this.t("client.adminOff")}</p>
              <button class="admin-restart" data-host="admin">${this.t("client.adminRestart")}</button>
              <p class="muted host-admin-error" role="alert">${this.adminError}</p>`}
        </section>` : "";
    if (!ua) return html`${admin}`;
    return html`<section class="card" id="secUnattended">
        <div class="nv-card-title">${icon("key")}<h2>${this.t("ua.title")}</h2></div>
        ${this.unattendedHtml(ua)}
        <p class="muted host-ua-error" role="alert">${this.unattendedError}</p>
      </section>
      <section class="card" id="secAutostart">
        <div class="nv-card-title">${icon("power")}<h2>${this.t("ua.autostartTitle")}</h2></div>
        <p class="muted">${this.t("ua.autostartNote")}</p>
        <label class="perm-item"><input type="checkbox" data-host="autostart" ${ua.autostart ? html`checked` : ""}
          ${ua.enabled ? html`disabled` : ""}><span>${this.t(ua.autostart ? "ua.autostartOn" : "ua.autostartOff")}</span></label>
      </section>
      ${admin}`;
  }

  /** The administrator prompt's body (the main window's modal of kind "admin"). */
  adminPromptHtml(): Html {
    return html`<p>${this.t("adm.body")}</p>
      <div class="uni-admin-actions">
        <button class="primary admin-restart" data-host="admin">${this.t("adm.restart")}</button>
        <button data-host="admin-continue">${this.t("adm.continue")}</button>
      </div>
      <p class="muted host-admin-error" role="alert">${this.adminError}</p>`;
  }

  // ---- controls ----

  /**
   * Ends the hosted session, asked first while transfers are open: the end cuts them short. One question at a
   * time: the card's button and the notice's may both ask.
   */
  private async disconnect(): Promise<void> {
    if (this.askingDisconnect) return;
    this.askingDisconnect = true;
    try {
      if (!await confirmEndingTransfers(this.context.table(), this.transfers, this.t("client.disconnect"))) return;
    } finally {
      this.askingDisconnect = false;
    }
    await this.cardCommand(invoke("disconnect_connection"));
  }

  bind(root: ParentNode): void {
    this.root = root;
    const on = (name: string, handler: (el: HTMLElement) => void) => {
      for (const el of root.querySelectorAll<HTMLElement>(`[data-host="${name}"]`)) {
        el.addEventListener(el instanceof HTMLInputElement ? "change" : "click", () => handler(el));
      }
    };
    on("copy", () => void this.copyCode());
    on("test", () => void this.cardCommand(invoke("inject_test_connection_request")));
    on("update", () => {
      const grid = root.querySelector(".request-card .perm-grid");
      if (grid) void this.cardCommand(invoke("update_connection_permissions", { permissions: readPermissionGrid(grid) }));
    });
    on("reject", () => void this.cardCommand(invoke("reject_connection", {})));
    on("disconnect", () => void this.disconnect());
    on("chat", () => void invoke("show_chat_window").catch(() => {}));
    on("ua-disable", () => void this.unattendedCommand(invoke("disable_unattended")));
    on("autostart", (el) => void this.setAutostart((el as HTMLInputElement).checked));
    on("admin", () => void this.restartAsAdmin());
    on("admin-continue", () => {
      writeSetting(SETTING_ADMIN_ASKED, "1", "session");
      this.context.onAdminContinue();
    });
    root.querySelector("#sendFileBtn")?.addEventListener("click", () => void this.sendFile());
    const fileList = root.querySelector<HTMLElement>("#fileList");
    if (fileList) this.showFileList(fileList);
    root.querySelector("#filePanel")?.addEventListener("click", (e) => {
      const button = e.target instanceof Element ? e.target.closest<HTMLElement>("[data-file-act]") : null;
      if (button) void runFileAction(button).then(() => this.context.onChange());
    });
    const clip = root.querySelector(".clip-card");
    if (clip) {
      bindClipboardActions(clip, () => this.context.table(), (failed) => {
        if (failed) this.clipboardLast = failed;
        this.context.onChange();
      });
    }
    const grid = root.querySelector(".request-card .perm-grid");
    if (grid) bindPermissionGrid(grid, (reading) => (this.permDraft = reading));
    const form = root.querySelector<HTMLFormElement>(".ua-form");
    if (form) this.bindUnattendedForm(form);
  }

  private bindUnattendedForm(form: HTMLFormElement): void {
    const field = (name: string) => form.querySelector<HTMLInputElement>(`input[name="${name}"]`)!;
    const read = (): UnattendedDraft => ({
      username: field("username").value,
      password: field("password").value,
      passwordRepeat: field("passwordRepeat").value,
      consent: field("consent").checked,
    });
    // What the user typed before a render, put back through the fields' properties so
    // that no password is ever written into markup.
    const draft = this.unattendedDraft;
    if (draft) {
      field("username").value = draft.username;
      field("password").value = draft.password;
      field("passwordRepeat").value = draft.passwordRepeat;
      field("consent").checked = draft.consent;
    }
    form.addEventListener("input", () => {
      this.unattendedDraft = read();
    });
    form.addEventListener("submit", (e) => {
      e.preventDefault();
      const draft = read();
      // The field rules hold in the browser already; checked again for any other way in.
      const rulesHold = draft.username.length > 0 && draft.username.length <= USERNAME_MAX &&
        draft.password.length >= PASSWORD_MIN && draft.passwordRepeat.length >= PASSWORD_MIN && draft.consent;
      if (!rulesHold) return;
      if (draft.password !== draft.passwordRepeat) {
        this.showUnattendedError(this.t("ua.mismatch"));
        return;
      }
      void this.unattendedCommand(invoke("enable_unattended", {
        username: draft.username, password: draft.password, consent: draft.consent,
      }));
    });
  }

  private showUnattendedError(text: string): void {
    this.unattendedError = text;
    const line = this.root?.querySelector(".host-ua-error");
    if (line) line.textContent = text;
  }

  private async cardCommand(call: Promise<ClientStatus>): Promise<void> {
    const outcome = await attempt(call, this.context.table());
    if (outcome.ok) {
      this.cardError = "";
      this.takeAnswer(outcome.value);
      return;
    }
    this.showCardError(outcome.text);
  }

  /** A text in the session card's error line, written in place. */
  private showCardError(text: string): void {
    this.cardError = text;
    const line = this.root?.querySelector(".host-card-error");
    if (line) line.textContent = text;
  }

  /** The file chooser, then the offer; what went wrong (no file chosen, say) is told in the file card. */
  private async sendFile(): Promise<void> {
    const outcome = await attempt(invoke("start_file_send"), this.context.table());
    this.fileError = outcome.ok ? "" : outcome.text;
    this.context.onChange();
  }

  private async unattendedCommand(call: Promise<UnattendedStatus>): Promise<void> {
    const outcome = await attempt(call, this.context.table());
    if (!outcome.ok) {
      this.showUnattendedError(outcome.text);
      return;
    }
    this.unattended = parseUnattendedStatus(outcome.value) ?? this.unattended;
    this.unattendedError = "";
    this.unattendedDraft = null;
    this.context.onChange();
  }

  private async setAutostart(enabled: boolean): Promise<void> {
    const outcome = await attempt(invoke("set_autostart", { enabled }), this.context.table());
    if (!outcome.ok) {
      // The render puts the box back to the state that still holds.
      this.unattendedError = outcome.text;
      this.context.onChange();
      return;
    }
    if (this.unattended) this.unattended = { ...this.unattended, autostart: outcome.value === true };
    this.unattendedError = "";
    this.context.onChange();
  }

  private async restartAsAdmin(): Promise<void> {
    const outcome = await attempt(invoke("restart_as_admin"), this.context.table());
    this.adminError = outcome.ok ? "" : outcome.text;
    for (const line of this.root?.querySelectorAll(".host-admin-error") ?? []) line.textContent = this.adminError;
  }

  private async copyCode(): Promise<void> {
    const copied = await invoke("copy_connection_code").then(() => true, () => false);
    this.copyTip = copied ? "ok" : "error";
    this.showCopyTip();
    clearTimeout(this.copyTimer);
    this.copyTimer = setTimeout(() => {
      this.copyTip = null;
      this.showCopyTip();
    }, COPY_TIP_MS);
  }

  /** Writes the copy tip and button in place, without a render. */
  private showCopyTip(): void {
    const tip = this.root?.querySelector<HTMLElement>(".nv-copy-tip");
    const button = this.root?.querySelector<HTMLElement>(".nv-copy-btn");
    if (!tip || !button) return;
    const state = this.copyTipState();
    tip.className = state.className;
    tip.textContent = state.text;
    button.classList.toggle("done", this.copyTip === "ok");
    setHtml(button, icon(this.copyTip === "ok" ? "check" : "copy"));
  }
}
