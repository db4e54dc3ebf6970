// The main window: the host side and the operator side in one screen, the menu bar and
// the modal layer, rebuilt from one state by one render function. While an operator
// session is open the page is the session view instead.
import { loadBootInfo, prepareWindow, type BootInfo } from "../boot";
import { invokeCommand, listenEvent } from "../bridge";
import { invoke, type ViewerState } from "../commands";
import { filterCodeFields } from "../code_field";
import { findMark, focusElement, LAYER_MODAL, markFocus, openLayer, topLayer, type FocusMark, type Layer } from "../dialogs";
import { friendlyError } from "../errors";
import { HostPanel } from "../host/panel";
import { OperatorPanel, PRESENCE_REFRESH_MS, THUMB_CAPTURE_MS } from "../operator/panel";
import { EMPTY_VIEWER_STATE, parseViewerState } from "../operator/payloads";
import { html, setHtml, type Html } from "../html";
import { fillPlaceholder, loadLocaleTable, translate, type Language, type LocaleTable } from "../i18n";
import { icon } from "../icons";
import { RenderCycle } from "../render_cycle";
import { ScreenView } from "../session/screen_view";
import { SoundPlayer } from "../session/sound";
import { SessionView } from "../session/view";
import { adminPromptAnswered, remoteAudioMuted, SETTING_LOCALE, SETTING_THEME, writeSetting } from "../settings";
import { applyTheme, type Theme } from "../theme";
import {
  MENU_ITEMS, MODAL_KINDS, isModalKind, modalClosable, modalHtml, noticeHtml, openingModal,
  type ModalKind, type OpenModal, type StoredNotice,
} from "./modal";

/** Title of the boot-failure card when even the Turkish table cannot be loaded. */
const BOOTSTRAP_ERROR_TR = "Altyapı hatası";
const VIEWER_ERROR_TR = "Viewer hatası";
const IDENTITY_ERROR_TR = "Kimlik hatası";

/**
 * A start failure replaces the page with a card: its title (from the Turkish table when
 * it loads, the fixed text otherwise) and the error's text, in the window's language once
 * that is known. Without the boot info there is no configured language: the card is Turkish.
 */
async function startFailure(
  app: HTMLElement, titleKey: string, fallback: string, error: unknown, table?: LocaleTable,
): Promise<void> {
  const title = titleKey
    ? await loadLocaleTable("tr").then((tr) => translate(tr, titleKey), () => fallback)
    : fallback;
  app.className = "app uni-shell";
  setHtml(app, html`<div class="nv-main"><section class="card boot-error">${[
    html`<h2>${title}</h2>`,
    html`<p class="uni-notice err">${friendlyError(error, table)}</p>`,
  ]}</section></div>`);
}

export interface UpdateState {
  status: unknown;
  checking: boolean;
  installing: boolean;
  progress: unknown;
  error: string;
}

export class MainWindow {
  viewer: ViewerState = EMPTY_VIEWER_STATE;
  viewerChanges = 0;
  modal: OpenModal | null = null;
  update: UpdateState = { status: null, checking: false, installing: false, progress: null, error: "" };
  updatePending = false;
  readonly host: HostPanel;
  readonly operator: OperatorPanel;
  readonly screen: ScreenView;
  readonly sound = new SoundPlayer();
  readonly session: SessionView;
  private table: LocaleTable;
  private language: Language;
  private theme: Theme;
  private animate = false;
  private ready = false;
  private notice: StoredNotice | null = null;
  /** The open modal's focus layer, and what had the focus when it was opened. */
  private modalLayer: Layer | null = null;
  private modalOpener: FocusMark | null = null;
  private readonly cycle = new RenderCycle();
  /** The markup of the main page as last built into the window. */
  private shownMarkup = "";
  /** Operator commands on their way, by name, with how many of each. */
  private readonly running = new Map<string, number>();
  private readonly unsubscribes: Array<() => void> = [];

  constructor(private readonly app: HTMLElement, private readonly boot: BootInfo, start: {
    language: Language; theme: Theme; table: LocaleTable;
  }) {
    this.language = start.language;
    this.theme = start.theme;
    this.table = start.table;
    this.host = new HostPanel({
      table: () => this.table,
      debug: boot.info.debug === true,
      onChange: () => this.requestRender(),
      onAdminContinue: () => this.continueWithoutAdmin(),
      now: () => performance.now(),
    });
    this.operator = new OperatorPanel({
      table: () => this.table,
      viewer: () => this.viewer,
      runViewerCommand: (cmd, args, successKey) => this.runViewerCommand(cmd, args, successKey),
      takeViewerState: (answer) => {
        const viewer = parseViewerState(answer);
        if (viewer) {
          this.viewer = viewer;
          this.operator.noteViewerStatus();
        }
        void this.render();
      },
      snapshot: () => this.screen.snapshot(),
      running: (cmd) => this.commandRunning(cmd),
      closeModal: () => this.close(),
      onChange: () => void this.render(),
    });
    this.session = new SessionView({
      table: () => this.table,
      viewer: () => this.viewer,
      brandName: () => this.boot.branding.viewerName || this.boot.branding.shortName,
      screen: () => this.screen,
      sound: this.sound,
      message: () => this.operator.message,
      runViewerCommand: (cmd, args, successKey) => this.runViewerCommand(cmd, args, successKey),
      onChange: () => void this.render(),
    });
    this.screen = new ScreenView({
      onAudio: (bytes) => this.sound.play(bytes),
      onFirstPaint: () => this.session.onFirstPaint(),
      sendMouse: (record) => this.session.sendMouse(record),
      onKey: (kind, e) => this.session.onKey(kind, e),
      onText: (text) => this.session.onText(text),
      onInteract: () => this.sound.unlock(),
    });
    this.sound.setMuted(remoteAudioMuted());
  }

  private t(key: string): string {
    return translate(this.table, key);
  }

  /** The session view is shown once the session is open and any unattended verdict came. */
  get sessionOpen(): boolean {
    return this.viewer.status === "sessionOpen" && !this.operator.awaitingUnattended;
  }

  /** The start after the boot info: operator state, host panel, prompt, events, first render. */
  async start(): Promise<boolean> {
    try {
      const viewer = parseViewerState(await invoke("get_viewer_state"));
      if (!viewer) throw new Error("");
      this.viewer = viewer;
      this.session.takeCaptureChoice(viewer);
    } catch (error) {
      await startFailure(this.app, "", VIEWER_ERROR_TR, error, this.table);
      return false;
    }
    try {
      this.unsubscribes.push(...await this.host.init());
    } catch (error) {
      await startFailure(this.app, "error.identity", IDENTITY_ERROR_TR, error, this.table);
      return false;
    }
    if (this.host.needsElevationPrompt && !adminPromptAnswered()) {
      this.modal = openingModal("admin");
      this.animate = true;
    }
    this.unsubscribes.push(...await Promise.all([
      listenEvent("viewer-status", (e) => {
        const viewer = parseViewerState(e.payload);
        if (!viewer) return;
        this.viewerChanges++;
        this.viewer = viewer;
        this.operator.noteViewerStatus();
        this.session.takeCaptureChoice(viewer);
        void this.render();
      }),
      listenEvent("unattended-result", (e) => {
        const ok = (e.payload as { ok?: unknown } | null)?.ok === true;
        this.operator.noteUnattendedResult(ok);
        this.operator.message = this.t(ok ? "ua.verified" : "ua.failed");
        void this.render();
      }),
      listenEvent("screen-frame", (e) => this.session.onScreenFrame(e.payload)),
      listenEvent("remote-monitors", (e) => this.session.onRemoteMonitors(e.payload)),
      listenEvent("chat-window", (e) => this.session.onChatWindow(e.payload)),
    ]));
    await this.screen.attach();
    const timers = [
      setInterval(() => {
        if (!this.sessionOpen || !this.screen.painted) return;
        this.operator.noteSessionDevice();
        void this.operator.captureThumbnail();
      }, THUMB_CAPTURE_MS),
      setInterval(() => {
        if (!this.sessionOpen) void this.operator.refreshPresence();
      }, PRESENCE_REFRESH_MS),
    ];
    this.unsubscribes.push(() => timers.forEach(clearInterval));
    window.addEventListener("pagehide", () => {
      for (const unsubscribe of this.unsubscribes.splice(0)) unsubscribe();
    });
    this.ready = true;
    await this.render();
    return true;
  }

  /** The host panel's render requests wait for the start and skip the session view. */
  private requestRender(): void {
    if (this.ready && !this.sessionOpen) void this.render();
  }

  // ---- modal controller ----

  open(kind: ModalKind): void {
    this.keepFields();
    if (!this.modal) this.modalOpener = markFocus(document.activeElement, this.app);
    this.modal = openingModal(kind);
    this.animate = true;
    this.notice = null;
    void this.render();
  }

  close(): void {
    if (this.update.installing) return;
    this.modal = this.updatePending ? openingModal("update") : null;
    void this.render();
  }

  tab(name: string): void {
    if (!this.modal || !MODAL_KINDS[this.modal.kind].tabs.some((t) => t.name === name)) return;
    this.modal = { ...this.modal, tab: name };
    this.notice = null;
    void this.render();
  }

  setTheme(theme: Theme): void {
    this.theme = theme;
    writeSetting(SETTING_THEME, theme);
    void this.render();
  }

  setLanguage(language: Language): void {
    this.language = language;
    writeSetting(SETTING_LOCALE, language);
    void this.render();
  }

  private continueWithoutAdmin(): void {
    this.modal = this.updatePending ? openingModal("update") : null;
    void this.render();
  }

  /** Escape on the modal when it is the topmost layer. */
  private onEscape(): void {
    if (!this.modal || this.modal.kind === "admin" || this.sessionOpen || this.update.installing) return;
    // Escape closes without bringing up a pending update.
    this.modal = null;
    void this.render();
  }

  /** After a rebuild: the modal's focus layer follows the modal; focus returns where it was. */
  private placeFocus(kept: FocusMark | null): void {
    const element = this.app.querySelector<HTMLElement>(".uni-modal");
    if (element && !this.modalLayer) {
      this.modalLayer = openLayer(element, {
        level: LAYER_MODAL,
        opener: this.modalOpener,
        onEscape: () => this.onEscape(),
        initialFocus: () => element.querySelector<HTMLElement>(".uni-tab.active")
          ?? element.querySelector<HTMLElement>(".uni-modal-body input, .uni-modal-body button"),
      });
      return;
    }
    if (!element && this.modalLayer) {
      // Closed: focus goes back to what opened it.
      this.modalLayer.release();
      this.modalLayer = null;
      return;
    }
    if (element) this.modalLayer?.update(element);
    const again = findMark(kept, this.app);
    const layer = topLayer();
    if (again && (!layer || layer.contains(again))) focusElement(again);
    this.modalLayer?.focus();
  }

  // ---- operator commands ----

  /** Runs an operator command; its answer is taken unless a newer status came meanwhile. */
  async runViewerCommand(cmd: string, args: object = {}, successKey = ""): Promise<void> {
    this.keepFields();
    const changes = this.viewerChanges;
    // The last outcome goes as the new attempt starts; the page shows the command as running.
    this.operator.message = "";
    this.running.set(cmd, (this.running.get(cmd) ?? 0) + 1);
    void this.render();
    try {
      const answer = parseViewerState(await invokeCommand(cmd, args));
      if (answer && changes === this.viewerChanges) {
        this.viewer = answer;
        this.operator.noteViewerStatus();
      }
      this.operator.message = successKey ? this.t(successKey) : "";
    } catch (error) {
      this.operator.message = friendlyError(error, this.table);
    } finally {
      const left = (this.running.get(cmd) ?? 1) - 1;
      if (left > 0) this.running.set(cmd, left);
      else this.running.delete(cmd);
    }
    await this.render();
  }

  /** Whether an operator command of this name is on its way. */
  commandRunning(cmd: string): boolean {
    return this.running.has(cmd);
  }

  private keepFields(): void {
    if (!this.sessionOpen) this.operator.keepFields(this.app);
  }

  // ---- render ----

  /** Rebuilds the page from the state; a render that finishes after a newer one started is dropped. */
  async render(): Promise<void> {
    const generation = this.cycle.begin();
    let table: LocaleTable;
    try {
      table = await loadLocaleTable(this.language);
    } catch {
      return;  // the previous page stays
    }
    if (!this.cycle.isCurrent(generation)) return;
    this.table = table;
    const active = document.activeElement;
    const kept = active && this.app.contains(active) ? markFocus(active, this.app) : null;
    applyTheme(this.boot.branding, this.theme);
    document.documentElement.lang = this.language;
    document.title = this.boot.branding.unifiedWindowTitle || "Velmarot";

    if (this.sessionOpen) {
      // The administrator prompt waits for after the session; a modal the user cannot
      // close (an update being installed) stays over the session view.
      if (this.modal && this.modal.kind !== "admin" && modalClosable(this.modal, this.update.installing)) {
        this.modal = null;
      }
      const modal = this.modal && this.modal.kind !== "admin" ? this.modalMarkup(this.modal) : html``;
      this.app.className = "app viewer-app uni-shell session-mode";
      this.operator.noteSessionDevice();
      this.shownMarkup = "";
      this.session.render(this.app, modal);
      this.bindModal();
      this.placeFocus(kept);
      this.animate = false;
      return;
    }
    if (this.session.hasSessionState) {
      // Leaving the session view: a last thumbnail, then the session's picture, sound
      // schedule and figures are cleared.
      void this.operator.captureThumbnail();
      this.session.leave();
    }
    this.session.clearOutsideSession();
    this.operator.remoteCode = "";

    const column = this.app.querySelector(".uni-main");
    const scrollTop = column?.scrollTop ?? 0;
    this.app.className = "app viewer-app uni-shell";
    const page = html`<div class="nv-main uni-main">
        ${this.menuBarHtml()}
        <div class="nv-duo">${this.host.codeHtml()}${this.operator.connectCardHtml()}</div>
        ${this.host.detailsHtml()}
        ${this.operator.recentHtml()}
      </div>
      ${this.modal ? this.modalMarkup(this.modal) : ""}`;
    // The same page as the one shown (an event that changed nothing on it) is not built
    // again: without a GPU every rebuild repaints the whole window.
    if (column && page.markup === this.shownMarkup) {
      this.animate = false;
      void this.operator.refreshThumbnails();
      return;
    }
    this.shownMarkup = page.markup;
    setHtml(this.app, page);
    const rebuilt = this.app.querySelector(".uni-main");
    if (rebuilt) rebuilt.scrollTop = scrollTop;
    this.host.bind(this.app);
    this.bindModal();
    this.operator.bind(this.app);
    this.placeFocus(kept);
    this.animate = false;
    void this.operator.refreshThumbnails();
  }

  private menuBarHtml(): Html {
    const alt = this.boot.branding.shortName || "Velmarot";
    return html`<nav class="uni-menubar">
      <div class="uni-logo">
        <img class="brand-logo brand-logo-dark" src="/brand-logo-dark.png" alt="${alt}" draggable="false">
        <img class="brand-logo brand-logo-light" src="/brand-logo-light.png" alt="${alt}" draggable="false">
      </div>
      <div class="uni-menu">${MENU_ITEMS.map((item) => html`<button
        class="${this.modal?.kind === item.kind ? "uni-menu-item active" : "uni-menu-item"}"
        data-menu="${item.kind}">${icon(item.icon)}<span>${this.t(item.key)}</span></button>`)}</div>
      <span class="uni-menubar-version">${fillPlaceholder(this.t("help.version"), "v", this.boot.info.version)}</span>
    </nav>`;
  }

  private modalMarkup(modal: OpenModal): Html {
    return modalHtml((key) => this.t(key), modal, this.modalContent(modal),
      { animate: this.animate, closable: modalClosable(modal, this.update.installing) });
  }

  private modalContent(modal: OpenModal): Html {
    const notice = noticeHtml(this.notice);
    switch (modal.kind) {
      case "admin":
        return this.host.adminPromptHtml();
      case "settings":
        return html`${this.settingsTab(modal.tab)}${notice}`;
      case "help":
        return html`<p>${this.t("help.aboutBody")}</p>
          <p class="muted">${fillPlaceholder(this.t("help.version"), "v", this.boot.info.version)}</p>${notice}`;
      case "book":
        return html`${this.operator.bookHtml()}${notice}`;
      case "history":
        return html`${this.operator.historyHtml()}${notice}`;
      case "update":
        return html`<p class="muted">${this.t("upd.unknown")}</p>${notice}`;
    }
  }

  private settingsTab(tab: string): Html {
    const choice = (attr: string, value: string, key: string, active: boolean) =>
      html`<button class="${active ? "uni-choice active" : "uni-choice"}" ${attr === "theme"
        ? html`data-theme-choice="${value}"` : html`data-locale-choice="${value}"`}>${this.t(key)}</button>`;
    switch (tab) {
      case "security":
        return this.host.securityHtml();
      case "appearance":
        return html`<p class="muted">${this.t("set.appearanceNote")}</p><div class="uni-choices">
          ${choice("theme", "dark", "set.themeDark", this.theme === "dark")}
          ${choice("theme", "light", "set.themeLight", this.theme === "light")}</div>`;
      case "language":
        return html`<p class="muted">${this.t("set.languageNote")}</p><div class="uni-choices">
          ${choice("locale", "tr", "lang.tr", this.language === "tr")}
          ${choice("locale", "en", "lang.en", this.language === "en")}</div>`;
      default:
        return html`<p class="muted">${this.t("set.accountNote")}</p>${this.operator.profileHtml()}`;
    }
  }

  private bindModal(): void {
    for (const button of this.app.querySelectorAll<HTMLElement>("[data-menu]")) {
      button.addEventListener("click", () => {
        if (isModalKind(button.dataset.menu)) this.open(button.dataset.menu);
      });
    }
    const layer = this.app.querySelector(".uni-modal");
    if (!layer) return;
    const closable = this.modal !== null && modalClosable(this.modal, this.update.installing);
    for (const el of layer.querySelectorAll('[data-modal="close"], [data-modal="backdrop"]')) {
      el.addEventListener("click", () => {
        if (closable) this.close();
      });
    }
    for (const el of layer.querySelectorAll<HTMLElement>("[data-tab]")) {
      el.addEventListener("click", () => this.tab(el.dataset.tab ?? ""));
    }
    for (const el of layer.querySelectorAll<HTMLElement>("[data-theme-choice]")) {
      el.addEventListener("click", () => this.setTheme(el.dataset.themeChoice === "light" ? "light" : "dark"));
    }
    for (const el of layer.querySelectorAll<HTMLElement>("[data-locale-choice]")) {
      el.addEventListener("click", () => this.setLanguage(el.dataset.localeChoice === "en" ? "en" : "tr"));
    }
  }

}

export async function startMainWindow(): Promise<MainWindow | null> {
  const app = document.getElementById("app");
  if (!app) throw new Error("#app missing");
  let boot: BootInfo;
  try {
    boot = await loadBootInfo();
  } catch (error) {
    await startFailure(app, "error.bootstrap", BOOTSTRAP_ERROR_TR, error);
    return null;
  }
  const start = await prepareWindow(app, boot);
  filterCodeFields(document);
  const window = new MainWindow(app, boot, start);
  return (await window.start()) ? window : null;
}
