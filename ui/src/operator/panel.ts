// The operator side of the main window: the connect card, the strip of recent sessions
// with their thumbnails and presence, the address book and history modals and the
// operator profile form. Everything shown comes from the operator state that the back
// end sends; the panel never checks a code itself.
import { invoke, type DeviceSummary, type ViewerState } from "../commands";
import { friendlyError } from "../errors";
import { groupFingerprint } from "../fingerprint";
import { html, setHtml, type Html } from "../html";
import { translate, type LocaleTable } from "../i18n";
import { icon } from "../icons";
import { recentLayout, SETTING_RECENT_LAYOUT, writeSetting } from "../settings";
import { confirmDialog } from "../windows/modal";
import { parseTextMap } from "./payloads";
import {
  attemptAfterStatus, attemptUnderWay, awaitingVerdict, codeDigits, entryStatusText, isDeviceCode, isThumbAddress,
  operatorStatusRow, PRESENCE_KEYS, presenceOf, recentStripItems, requestInFlight, sessionDeviceCode,
  thumbnailRequest, THUMB_ADDRESS_PREFIX, type UnattendedAttempt,
} from "./tables";

export const CODE_FIELD_MAX = 13;
export const NAME_MAX = 64;
export const PASSWORD_MAX = 128;
export const THUMB_JPEG_QUALITY = 0.78;
export const THUMB_CAPTURE_MS = 20_000;
/** How often the strip's presence is asked while the page is in view: a host that quits shows offline within it. */
export const PRESENCE_REFRESH_MS = 5_000;

export interface OperatorPanelContext {
  table(): LocaleTable;
  viewer(): ViewerState;
  /** Runs a command that answers the operator state, showing its outcome in the message line. */
  runViewerCommand(cmd: string, args?: object, successKey?: string): Promise<boolean>;
  /** Sets the operator state from an answer and renders. */
  takeViewerState(answer: unknown): void;
  /** The last painted screen, reduced for a thumbnail, or nothing. */
  snapshot(): HTMLCanvasElement | null;
  /** Whether an operator command of this name is on its way. */
  running(cmd: string): boolean;
  /** Closes the open modal and renders. */
  /** Resolves once the page is drawn without it (and the focus is back where the modal left it). */
  closeModal(): Promise<void>;
  /** Asks the main window to render. */
  onChange(): void;
}

export type StripLayout = "grid" | "list";

/** The picture as JPEG bytes, or nothing when the page cannot encode it. */
function encodeJpeg(canvas: HTMLCanvasElement, quality: number): Promise<Uint8Array | null> {
  return new Promise((resolve) => {
    canvas.toBlob((blob) => {
      if (!blob) {
        resolve(null);
        return;
      }
      blob.arrayBuffer().then((buffer) => resolve(new Uint8Array(buffer)), () => resolve(null));
    }, "image/jpeg", quality);
  });
}

function base64(bytes: Uint8Array): string {
  let binary = "";
  for (let i = 0; i < bytes.length; i += 0x8000) {
    binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  }
  return btoa(binary);
}

/** The unattended fields of the connect card, by their input's name. */
type UnattendedField = "uaUser" | "uaPassword";

const MISSING_KEYS: Readonly<Record<UnattendedField, string>> = {
  uaUser: "ua.connectUserMissing",
  uaPassword: "ua.connectPasswordMissing",
};

/** The unattended fields without a value, in the card's order: a user name of only spaces is none. */
function missingUnattendedFields(user: string, password: string): UnattendedField[] {
  const missing: UnattendedField[] = [];
  if (user.trim() === "") missing.push("uaUser");
  if (password === "") missing.push("uaPassword");
  return missing;
}

export class OperatorPanel {
  /** What the user typed in the code field, kept across renders. */
  connectText = "";
  /** The line under the connect card: the last command's outcome or the unattended result. */
  message = "";
  /** The device of the running (or last) session; the key of its thumbnail. */
  remoteCode = "";
  layout: StripLayout = recentLayout();
  /** The last unattended attempt: until the host's verdict the session is not shown as open. */
  unattendedAttempt: UnattendedAttempt = "none";
  /**
   * The operator status when the current attempt began, while it is still the status of
   * the attempt before: the connect card then shows no status of its own.
   */
  private earlierStatus: string | null = null;
  /** The host's verdict on the unattended credentials as the message line says it. */
  private verdict: { ok: boolean; text: string } | null = null;
  private unattended = false;
  private unattendedUser = "";
  private unattendedPassword = "";
  /** The unattended fields that a Connect found empty, told under each until it is typed into. */
  private unattendedMissing = new Set<UnattendedField>();
  private bookError = "";
  private readonly thumbs = new Map<string, string>();
  private readonly presence = new Map<string, string>();
  /** The codes whose presence was asked for (answered or not). */
  private readonly presenceAsked = new Set<string>();
  /** Whether a presence question is on its way: no second one goes while it is. */
  private presenceUnderWay = false;
  private lastThumbKey = "";
  private root: ParentNode | null = null;

  constructor(private readonly context: OperatorPanelContext) {}

  private t(key: string): string {
    return translate(this.context.table(), key);
  }

  private get viewer(): ViewerState {
    return this.context.viewer();
  }

  /** A request is under way, or being made: no new connection may start. */
  private get inFlight(): boolean {
    return requestInFlight(this.viewer.status) || this.awaitingUnattended || this.connecting;
  }

  /** `connect_to_device` is on its way (it can take many seconds against an unreachable server). */
  private get connecting(): boolean {
    return this.context.running("connect_to_device");
  }

  /** The session is up but the host has not yet verified the unattended credentials. */
  get awaitingUnattended(): boolean {
    return awaitingVerdict(this.unattendedAttempt, this.viewer.status);
  }

  /** After every new operator state: an attempt that can no longer be answered is over. */
  noteViewerStatus(): void {
    const { status } = this.viewer;
    this.unattendedAttempt = attemptAfterStatus(this.unattendedAttempt, status);
    if (status !== this.earlierStatus) this.earlierStatus = null;
    // A verdict is said while its session lasts, a refusal while it is the status shown.
    const verdict = this.verdict;
    if (verdict && (verdict.ok ? !attemptUnderWay(status) : this.unattendedAttempt !== "refused")) {
      if (this.message === verdict.text) this.message = "";
      this.verdict = null;
    }
  }

  /** The host's verdict on the unattended credentials, said in the message line. */
  noteUnattendedResult(ok: boolean): void {
    if (this.unattendedAttempt === "waiting") this.unattendedAttempt = ok ? "none" : "refused";
    this.message = this.t(ok ? "ua.verified" : "ua.failed");
    this.verdict = { ok, text: this.message };
  }

  private isFavorite(code: string): boolean {
    const digits = codeDigits(code);
    return digits !== "" && this.viewer.favorites.some((entry) => codeDigits(entry.displayId) === digits);
  }

  /** Reads what the user typed back from the fields before a render replaces them. */
  keepFields(root: ParentNode): void {
    const field = root.querySelector<HTMLInputElement>(".nv-connect .id-input");
    if (field) this.connectText = field.value;
    const user = root.querySelector<HTMLInputElement>('.ua-connect [name="uaUser"]');
    if (user) this.unattendedUser = user.value;
    const password = root.querySelector<HTMLInputElement>('.ua-connect [name="uaPassword"]');
    if (password) this.unattendedPassword = password.value;
  }

  // ---- markup ----

  connectCardHtml(): Html {
    const row = this.earlierStatus === null
      ? operatorStatusRow(this.viewer, this.unattendedAttempt)
      : operatorStatusRow({ status: "idle", sessionEnd: null });
    const favorite = this.isFavorite(this.connectText);
    return html`<section class="card code-card nv-connect" id="secConnect" data-slot="operator">
      <div class="nv-card-title">${icon("link")}<h2>${this.t("uni.connectTitle")}</h2></div>
      <div class="nv-id-field"><span class="nv-id-icon">${icon("monitor")}</span>
        <input class="id-input" inputmode="numeric" autocomplete="off" maxlength="${CODE_FIELD_MAX}"
          placeholder="${this.t("viewer.idPlaceholder")}" aria-label="${this.t("viewer.idLabel")}">
        <button class="${favorite ? "fav-toggle on" : "fav-toggle"}" title="${this.t("viewer.favoriteHint")}"
          aria-label="${this.t("viewer.addFavorite")}" aria-pressed="${favorite ? "true" : "false"}">${icon("star")}</button>
      </div>
      <div class="ua-connect">
        <label class="ua-toggle"><input type="checkbox" name="uaToggle" ${this.unattended ? html`checked` : ""}>
          <span>${this.t("ua.connectToggle")}</span></label>
        ${this.unattended ? html`<label class="field"><span>${this.t("ua.connectUser")}</span>
            <input name="uaUser" maxlength="${NAME_MAX}" autocomplete="off" ${this.missingAttributes("uaUser")}></label>
          ${this.missingHtml("uaUser")}
          <label class="field"><span>${this.t("ua.connectPassword")}</span>
            <input name="uaPassword" type="password" autocomplete="off" ${this.missingAttributes("uaPassword")}></label>
          ${this.missingHtml("uaPassword")}
          <p class="muted">${this.t("ua.connectNote")}</p>` : ""}
      </div>
      ${this.connectButtonHtml()}
      <div class="${row.className}"><span class="nv-dot"></span><span>${this.t(row.key)}</span></div>
      <p class="note nv-status-note">${this.t(row.noteKey)}</p>
      <p class="nv-message" role="status">${this.message}</p>
    </section>`;
  }

  /** An empty unattended field is marked invalid and described by its error line. */
  private missingAttributes(field: UnattendedField): Html | string {
    return this.unattendedMissing.has(field)
      ? html`aria-invalid="true" aria-describedby="${field}Missing"` : "";
  }

  private missingHtml(field: UnattendedField): Html | string {
    if (!this.unattendedMissing.has(field)) return "";
    return html`<p class="field-error uni-notice err" id="${field}Missing" role="alert">${this.t(MISSING_KEYS[field])}</p>`;
  }

  private connectButtonHtml(): Html {
    // Being made: the button stays focusable (a key user keeps their place) but takes no press.
    if (this.connecting) {
      return html`<button class="primary connect-button busy" data-op="connect" aria-disabled="true" aria-busy="true">
        <span class="busy-spinner" aria-hidden="true"></span>${this.t("viewer.sessionConnecting")}</button>`;
    }
    return this.inFlight
      ? html`<button class="danger connect-button" data-op="cancel">${this.t("viewer.cancelConnect")}</button>`
      : html`<button class="primary connect-button" data-op="connect">${this.t("viewer.connect")}</button>`;
  }

  private stripItems(): DeviceSummary[] {
    return recentStripItems(this.viewer.recent, (digits) => this.thumbs.has(digits));
  }

  recentHtml(): Html {
    const layoutButton = (layout: StripLayout, key: string) => html`<button
      class="${this.layout === layout ? "tiny active" : "tiny"}" data-layout="${layout}" title="${this.t(key)}"
      aria-label="${this.t(key)}">${icon(layout)}</button>`;
    return html`<section class="card recent-card" data-slot="recent">
      <div class="recent-head">
        <div class="nv-card-title">${icon("clock")}<h2>${this.t("recent.title")}</h2></div>
        <button class="tiny recent-all" data-menu="history">${this.t("recent.all")}</button>
        <div class="recent-layout">${layoutButton("grid", "recent.grid")}${layoutButton("list", "recent.list")}</div>
      </div>
      <div class="recent-strip ${this.layout}">${this.stripHtml()}</div>
    </section>`;
  }

  private stripHtml(): Html {
    const items = this.stripItems();
    if (items.length === 0) return html`<p class="muted recent-empty">${this.t("recent.empty")}</p>`;
    return html`${items.map((entry) => {
      const digits = codeDigits(entry.displayId);
      const thumb = this.thumbs.get(digits);
      const presenceText = this.presence.get(digits) ?? "";
      const presence = presenceOf(presenceText);
      const title = entry.name || entry.displayId;
      const starKey = entry.favorite ? "viewer.unfavorite" : "viewer.addFavorite";
      // The tile's connect button and its star are siblings: no control inside another.
      return html`<div class="recent-item" data-code="${entry.displayId}">
        <button class="recent-open" data-open="${entry.displayId}" title="${this.t("recent.connect")}">
          <span class="recent-thumb">${thumb
            ? html`<img src="${thumb}" alt="" draggable="false">`
            : html`<span class="recent-placeholder">${icon("monitor", 32)}</span>`}
            <span class="recent-dot ${presence}" title="${presenceText}"></span></span>
          <span class="recent-meta"><strong>${title}</strong>
            <span>${entry.name ? `${entry.displayId} · ` : ""}${this.t(PRESENCE_KEYS[presence])}</span></span>
        </button>
        <button class="${entry.favorite ? "recent-star on" : "recent-star"}" data-star="${entry.displayId}"
          title="${this.t(starKey)}" aria-label="${this.t(starKey)}">${icon("star", 16)}</button>
      </div>`;
    })}`;
  }

  bookHtml(): Html {
    const favorites = this.viewer.favorites;
    return html`<p class="muted">${this.t("book.note")}</p>
      <div class="uni-inline">
        <input class="id-input uni-book-input" maxlength="${CODE_FIELD_MAX}" autocomplete="off" inputmode="numeric"
          placeholder="${this.t("viewer.idPlaceholder")}" aria-label="${this.t("viewer.idLabel")}">
        <input class="uni-book-name" maxlength="${NAME_MAX}" autocomplete="off" placeholder="${this.t("book.namePlaceholder")}"
          aria-label="${this.t("book.name")}">
        <button class="primary" data-book="add">${this.t("book.add")}</button>
      </div>
      <p class="uni-notice err book-error" role="status">${this.bookError}</p>
      ${favorites.length === 0 ? html`<p class="muted">${this.t("viewer.emptyFavorites")}</p>`
        : html`<div class="device-list book-list">${favorites.map((entry) => html`<div class="book-row"
            data-code="${entry.displayId}">
          <input class="book-name" maxlength="${NAME_MAX}" value="${entry.name}" data-name="${entry.name}"
            placeholder="${this.t("book.namePlaceholder")}" aria-label="${`${this.t("book.name")} · ${entry.displayId}`}">
          <button class="id-button" data-fill="${entry.displayId}" title="${this.t("book.fillHint")}">${entry.displayId}</button>
          ${this.fingerprintHtml(entry)}
          <button class="tiny" data-connect="${entry.displayId}">${this.t("viewer.connect")}</button>
          <button class="tiny danger" data-remove="${entry.displayId}">${this.t("book.removeEntry")}</button>
        </div>`)}</div>`}`;
  }

  historyHtml(): Html {
    const recent = this.viewer.recent;
    return html`<p class="muted">${this.t("history.note")}</p>
      ${recent.length === 0 ? html`<p class="muted">${this.t("viewer.emptyRecent")}</p>`
        : html`<div class="device-list">${recent.map((entry) => html`<div class="device-row">
          <button class="id-button" data-fill="${entry.displayId}">${entry.displayId}</button>
          ${entry.name ? html`<strong class="device-name">${entry.name}</strong>` : ""}
          <span class="muted">${entryStatusText(entry.lastStatus, (key) => this.t(key))}</span>
          ${this.fingerprintHtml(entry)}
          <button class="tiny" data-star="${entry.displayId}">${
            this.t(entry.favorite ? "viewer.unfavorite" : "viewer.favorite")}</button>
          <button class="tiny" data-forget="${entry.displayId}">${this.t("viewer.remove")}</button>
        </div>`)}</div>`}`;
  }

  /** The pinned host key's fingerprint of an entry, when it has one. */
  private fingerprintHtml(entry: DeviceSummary): Html | string {
    if (entry.hostFingerprint === "") return "";
    return html`<span class="muted host-fingerprint" title="${this.t("viewer.hostFingerprint")}">${this.t("client.fingerprint")}:
      <code>${groupFingerprint(entry.hostFingerprint)}</code></span>`;
  }

  profileHtml(): Html {
    const v = this.viewer;
    return html`<div class="nv-profile">
      <label class="field"><span>${this.t("viewer.username")}</span>
        <input name="profileUser" maxlength="${NAME_MAX}" value="${v.username}" autocomplete="off"></label>
      <label class="field"><span>${this.t("viewer.password")}</span>
        <input name="profilePassword" type="password" maxlength="${PASSWORD_MAX}" autocomplete="new-password"
          placeholder="${v.hasPassword ? "••••••••" : ""}"></label>
      <label class="field"><span>${this.t("viewer.deviceName")}</span>
        <input name="profileDevice" maxlength="${NAME_MAX}" value="${v.deviceName}" autocomplete="off"></label>
      <p class="muted nv-hint">${this.t("viewer.passwordHint")}</p>
      <button class="primary nv-save">${this.t("viewer.saveProfile")}</button>
    </div>`;
  }

  // ---- behaviour ----

  /** Binds the panel's controls after a render of the main page. */
  bind(root: ParentNode): void {
    this.root = root;
    const field = root.querySelector<HTMLInputElement>(".nv-connect .id-input");
    if (field) {
      field.value = this.connectText;
      field.addEventListener("input", () => {
        this.connectText = field.value;
        const favorite = this.isFavorite(field.value);
        const toggle = root.querySelector(".fav-toggle");
        toggle?.classList.toggle("on", favorite);
        toggle?.setAttribute("aria-pressed", favorite ? "true" : "false");
      });
      field.addEventListener("keydown", (e) => {
        if (e.key === "Enter") void this.connect();
      });
    }
    const user = root.querySelector<HTMLInputElement>('.ua-connect [name="uaUser"]');
    if (user) user.value = this.unattendedUser;
    const password = root.querySelector<HTMLInputElement>('.ua-connect [name="uaPassword"]');
    if (password) {
      password.value = this.unattendedPassword;
      password.addEventListener("keydown", (e) => {
        if (e.key === "Enter") void this.connect();
      });
    }
    for (const input of [user, password]) {
      input?.addEventListener("input", () => this.clearMissing(input.name as UnattendedField, root));
    }
    root.querySelector<HTMLInputElement>('.ua-connect [name="uaToggle"]')?.addEventListener("change", (e) => {
      this.keepFields(root);
      this.unattended = (e.target as HTMLInputElement).checked;
      if (!this.unattended) this.unattendedPassword = "";
      this.unattendedMissing.clear();
      this.context.onChange();
    });
    root.querySelector('[data-op="connect"]')?.addEventListener("click", () => void this.connect());
    root.querySelector('[data-op="cancel"]')?.addEventListener("click", () =>
      void this.context.runViewerCommand("cancel_connection_request", {}, "viewer.cancelled"));
    root.querySelector(".fav-toggle")?.addEventListener("click", () => {
      this.keepFields(root);
      void this.context.runViewerCommand("toggle_favorite", { targetId: this.connectText });
    });
    for (const button of root.querySelectorAll<HTMLElement>("[data-layout]")) {
      button.addEventListener("click", () => this.setLayout(button.dataset.layout === "list" ? "list" : "grid"));
    }
    this.bindStrip(root);
    this.bindBook(root);
    this.bindHistory(root);
    this.bindProfile(root);
  }

  private setLayout(layout: StripLayout): void {
    this.layout = layout;
    writeSetting(SETTING_RECENT_LAYOUT, layout);
    const strip = this.root?.querySelector(".recent-strip");
    strip?.classList.toggle("grid", layout === "grid");
    strip?.classList.toggle("list", layout === "list");
    for (const button of this.root?.querySelectorAll<HTMLElement>("[data-layout]") ?? []) {
      button.classList.toggle("active", button.dataset.layout === layout);
    }
  }

  private bindStrip(root: ParentNode): void {
    for (const button of root.querySelectorAll<HTMLElement>(".recent-open")) {
      const code = button.dataset.open ?? "";
      button.addEventListener("click", () => void this.connectListed(code, false));
    }
    for (const star of root.querySelectorAll<HTMLElement>(".recent-star")) {
      star.addEventListener("click", () =>
        void this.context.runViewerCommand("toggle_favorite", { targetId: star.dataset.star ?? "" }));
    }
  }

  /**
   * A listed device's Connect: its code goes into the connect card, which then connects as its own Connect does
   * (with "connect unattended" ticked, an empty field stops it there too).
   */
  private async connectListed(code: string, fromModal: boolean): Promise<void> {
    if (this.inFlight) return;
    // From a modal, only once it is gone: a refusal's focus would otherwise go back to the modal's opener.
    if (fromModal) await this.fill(code);
    else this.setConnectCode(code);
    await this.connect();
  }

  /** Puts a code into the connect field (and its text) and empties the message line. */
  private setConnectCode(code: string): void {
    this.connectText = code;
    this.message = "";
    const field = this.root?.querySelector<HTMLInputElement>(".nv-connect .id-input");
    if (field) field.value = code;
  }

  /** Puts a code into the connect field and closes the modal. */
  private fill(code: string): Promise<void> {
    this.setConnectCode(code);
    return this.context.closeModal();
  }

  private bindBook(root: ParentNode): void {
    const modal = root.querySelector('.uni-modal[data-kind="book"]');
    if (!modal) return;
    const codeField = modal.querySelector<HTMLInputElement>(".uni-book-input");
    const nameField = modal.querySelector<HTMLInputElement>(".uni-book-name");
    const add = () => void this.addFavorite(codeField?.value ?? "", nameField?.value ?? "");
    modal.querySelector('[data-book="add"]')?.addEventListener("click", add);
    for (const el of [codeField, nameField]) {
      el?.addEventListener("keydown", (e) => {
        if (e.key === "Enter") add();
      });
    }
    for (const button of modal.querySelectorAll<HTMLElement>("[data-fill]")) {
      button.addEventListener("click", () => void this.fill(button.dataset.fill ?? ""));
    }
    for (const button of modal.querySelectorAll<HTMLElement>("[data-connect]")) {
      button.addEventListener("click", () => void this.connectListed(button.dataset.connect ?? "", true));
    }
    for (const button of modal.querySelectorAll<HTMLElement>("[data-remove]")) {
      button.addEventListener("click", () => void this.removeFromBook(button.dataset.remove ?? ""));
    }
    for (const input of modal.querySelectorAll<HTMLInputElement>(".book-name")) this.bindNameEdit(input);
  }

  private bindNameEdit(input: HTMLInputElement): void {
    let shown = input.dataset.name ?? "";
    const code = input.closest<HTMLElement>(".book-row")?.dataset.code ?? "";
    let cancelled = false;
    input.addEventListener("keydown", (e) => {
      if (e.key === "Enter") {
        input.blur();
      } else if (e.key === "Escape") {
        // Escape belongs to the edit: the modal stays open.
        e.preventDefault();
        e.stopPropagation();
        cancelled = true;
        input.value = shown;
        input.blur();
      }
    });
    input.addEventListener("blur", () => {
      const name = input.value.trim();
      if (cancelled) {
        cancelled = false;
        return;
      }
      if (name === shown.trim()) return;
      shown = name;
      void this.saveFavorite(codeDigits(code), name);
    });
  }

  private async addFavorite(code: string, name: string): Promise<void> {
    if (code.trim() === "") return;
    // A code already in the book is not renamed behind the user's back: the entry is
    // pointed out and its own name field takes the focus.
    const digits = codeDigits(code);
    const saved = this.viewer.favorites.find((entry) => digits !== "" && codeDigits(entry.displayId) === digits);
    if (saved) {
      this.showBookError(this.t("book.alreadySaved"));
      const rows = this.root?.querySelectorAll<HTMLElement>(".book-row") ?? [];
      const row = [...rows].find((r) => r.dataset.code === saved.displayId);
      row?.querySelector<HTMLInputElement>(".book-name")?.focus();
      return;
    }
    await this.saveFavorite(code.trim(), name.trim());
  }

  private showBookError(text: string): void {
    this.bookError = text;
    const line = this.root?.querySelector(".book-error");
    if (line) line.textContent = text;
  }

  private async saveFavorite(targetId: string, name: string): Promise<void> {
    this.showBookError("");
    try {
      const answer = await invoke("save_favorite", { targetId, name });
      this.context.takeViewerState(answer);
    } catch (error) {
      this.showBookError(friendlyError(error, this.context.table()));
    }
  }

  private async removeFromBook(code: string): Promise<void> {
    // The host's pinned key goes with its entry; the user is told so.
    const digits = codeDigits(code);
    const pinned = [...this.viewer.recent, ...this.viewer.favorites]
      .some((entry) => codeDigits(entry.displayId) === digits && entry.hostFingerprint !== "");
    const confirmed = await confirmDialog({
      table: this.context.table(),
      title: this.t("book.removeTitle"),
      text: this.t(pinned ? "book.removeConfirmPin" : "book.removeConfirm"),
      confirmLabel: this.t("book.removeOk"),
      icon: "trash",
      tone: "danger",
    });
    if (confirmed) await this.context.runViewerCommand("remove_viewer_entry", { targetId: digits });
  }

  private bindHistory(root: ParentNode): void {
    const modal = root.querySelector('.uni-modal[data-kind="history"]');
    if (!modal) return;
    for (const button of modal.querySelectorAll<HTMLElement>("[data-fill]")) {
      button.addEventListener("click", () => void this.fill(button.dataset.fill ?? ""));
    }
    for (const button of modal.querySelectorAll<HTMLElement>("[data-star]")) {
      button.addEventListener("click", () =>
        void this.context.runViewerCommand("toggle_favorite", { targetId: button.dataset.star ?? "" }));
    }
    for (const button of modal.querySelectorAll<HTMLElement>("[data-forget]")) {
      button.addEventListener("click", () => void this.removeFromBook(button.dataset.forget ?? ""));
    }
  }

  private bindProfile(root: ParentNode): void {
    const form = root.querySelector(".nv-profile");
    form?.querySelector(".nv-save")?.addEventListener("click", () => {
      const value = (name: string) => form.querySelector<HTMLInputElement>(`[name="${name}"]`)?.value ?? "";
      const password = value("profilePassword");
      const args = password === ""
        ? { username: value("profileUser"), deviceName: value("profileDevice") }
        : { username: value("profileUser"), deviceName: value("profileDevice"), password };
      void this.context.runViewerCommand("save_operator_profile", args, "viewer.profileSaved");
    });
  }

  /** Typing into a field that a Connect found empty takes its error away. */
  private clearMissing(field: UnattendedField, root: ParentNode): void {
    if (!this.unattendedMissing.delete(field)) return;
    root.querySelector(`#${field}Missing`)?.remove();
    const input = root.querySelector<HTMLInputElement>(`.ua-connect [name="${field}"]`);
    input?.removeAttribute("aria-invalid");
    input?.removeAttribute("aria-describedby");
  }

  /**
   * With "connect unattended" ticked, a Connect with an empty field sends nothing (the back end would send an
   * ordinary request instead): each empty field says so and the first takes the focus. True when it did.
   */
  private refuseMissingFields(): boolean {
    this.unattendedMissing = new Set(this.unattended
      ? missingUnattendedFields(this.unattendedUser, this.unattendedPassword) : []);
    if (this.unattendedMissing.size === 0) return false;
    // Focused before the render, which keeps the focus where it is.
    const [first] = this.unattendedMissing;
    this.root?.querySelector<HTMLInputElement>(`.ua-connect [name="${first}"]`)?.focus();
    this.message = "";
    this.context.onChange();
    return true;
  }

  /** Starts a connection to the typed code, unless a request is already under way. */
  async connect(): Promise<void> {
    if (this.root) this.keepFields(this.root);
    if (this.inFlight || this.refuseMissingFields()) return;
    const args: { targetId: string; unattendedUser?: string; unattendedPassword?: string } = { targetId: this.connectText };
    if (this.unattended) {
      args.unattendedUser = this.unattendedUser;
      args.unattendedPassword = this.unattendedPassword;
      this.unattendedPassword = "";
      const field = this.root?.querySelector<HTMLInputElement>('.ua-connect [name="uaPassword"]');
      if (field) field.value = "";
    }
    this.unattendedAttempt = this.unattended ? "waiting" : "none";
    this.earlierStatus = this.viewer.status;
    // Its own answer is the attempt's status, even where it reads as the one before.
    if (await this.context.runViewerCommand("connect_to_device", args) && this.earlierStatus !== null) {
      this.earlierStatus = null;
      this.context.onChange();
    }
    // Only a request the server took waits for a verdict.
    if (this.viewer.status !== "requestPending" && this.unattendedAttempt === "waiting") {
      this.unattendedAttempt = "none";
      this.context.onChange();
    }
  }

  // ---- thumbnails and presence ----

  /**
   * After a render of the main page: asks for thumbnails when the first recent codes
   * changed, and for the presence of the strip's devices when one was never asked for. (A
   * device joins the strip when its first session ends, its code already among the recent
   * ones since the connect.)
   */
  async refreshThumbnails(): Promise<void> {
    const request = thumbnailRequest(this.viewer.recent);
    if (request.key !== this.lastThumbKey) {
      this.lastThumbKey = request.key;
      try {
        const answer = parseTextMap(await invoke("get_session_thumbs", { targetIds: request.ids }), isThumbAddress);
        for (const [code, address] of answer) this.thumbs.set(codeDigits(code), address);
      } catch {
        // The strip keeps what it had.
      }
      this.refreshStrip();
      await this.refreshPresence();
    } else if (this.stripItems().some((entry) => !this.presenceAsked.has(codeDigits(entry.displayId)))) {
      await this.refreshPresence();
    }
  }

  /** Asks whether the strip's devices are online, unless a session is open or the last question is unanswered. */
  async refreshPresence(): Promise<void> {
    const ids = this.stripItems().map((entry) => codeDigits(entry.displayId));
    if (ids.length === 0 || this.viewer.status === "sessionOpen" || this.presenceUnderWay) return;
    for (const id of ids) this.presenceAsked.add(id);
    this.presenceUnderWay = true;
    try {
      const answer = parseTextMap(await invoke("recent_presence", { targetIds: ids }), () => true);
      for (const [code, presence] of answer) this.presence.set(codeDigits(code), presence);
      this.refreshStrip();
    } catch {
      // Presence stays as it was.
    } finally {
      this.presenceUnderWay = false;
    }
  }

  /** Rebuilds only the strip and binds its items again. */
  refreshStrip(): void {
    const strip = this.root?.querySelector(".recent-strip");
    if (!strip || !this.root) return;
    setHtml(strip, this.stripHtml());
    this.bindStrip(strip);
  }

  /** The session's device: kept while the session runs, for its thumbnail and the file panes. */
  noteSessionDevice(): string {
    this.remoteCode = sessionDeviceCode(this.viewer.recent, this.remoteCode, this.connectText);
    return this.remoteCode;
  }

  /** Saves the last screen as the session device's thumbnail; any failure is ignored. */
  async captureThumbnail(): Promise<void> {
    const digits = codeDigits(this.remoteCode);
    if (!isDeviceCode(digits)) return;
    const picture = this.context.snapshot();
    if (!picture) return;
    const jpeg = await encodeJpeg(picture, THUMB_JPEG_QUALITY);
    if (!jpeg) return;
    try {
      await invoke("save_session_thumb", { targetId: digits, jpeg: Array.from(jpeg) });
    } catch {
      return;
    }
    this.thumbs.set(digits, THUMB_ADDRESS_PREFIX + base64(jpeg));
    this.refreshStrip();
  }
}
