// The main window: the host side and the operator side in one screen, the menu bar and
// the modal layer, rebuilt from one state by one render function. While an operator
// session is open the page is the session view instead.
import { loadBootInfo, prepareWindow, type BootInfo } from "../boot";
import { invokeCommand, listenEvent } from "../bridge";
import { invoke } from "../commands";
import { friendlyError } from "../errors";
import { HostPanel } from "../host/panel";
import { viewerStatusOf } from "../host/payloads";
import { html, setHtml, type Html } from "../html";
import { fillPlaceholder, loadLocaleTable, translate, type Language, type LocaleTable } from "../i18n";
import { icon } from "../icons";
import { RenderCycle } from "../render_cycle";
import { adminPromptAnswered, SETTING_LOCALE, SETTING_THEME, writeSetting } from "../settings";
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
 * it loads, the fixed text otherwise) and the error's text. Without the boot info there
 * is no configured language, so the card is Turkish.
 */
async function startFailure(app: HTMLElement, titleKey: string, fallback: string, error: unknown): Promise<void> {
  const title = titleKey
    ? await loadLocaleTable("tr").then((table) => translate(table, titleKey), () => fallback)
    : fallback;
  app.className = "app uni-shell";
  setHtml(app, html`<div class="nv-main"><section class="card boot-error">${[
    html`<h2>${title}</h2>`,
    html`<p class="uni-notice err">${friendlyError(error)}</p>`,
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
  viewer: { status: string } = { status: "idle" };
  viewerChanges = 0;
  modal: OpenModal | null = null;
  update: UpdateState = { status: null, checking: false, installing: false, progress: null, error: "" };
  updatePending = false;
  readonly host: HostPanel;
  private table: LocaleTable;
  private language: Language;
  private theme: Theme;
  private animate = false;
  private ready = false;
  private notice: StoredNotice | null = null;
  private connectText = "";
  private message = "";
  private readonly cycle = new RenderCycle();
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
  }

  private t(key: string): string {
    return translate(this.table, key);
  }

  get sessionOpen(): boolean {
    return this.viewer.status === "sessionOpen";
  }

  /** The start after the boot info: operator state, host panel, prompt, events, first render. */
  async start(): Promise<boolean> {
    try {
      const viewer = viewerStatusOf(await invoke("get_viewer_state"));
      if (!viewer) throw new Error("");
      this.viewer = viewer;
    } catch (error) {
      await startFailure(this.app, "", VIEWER_ERROR_TR, error);
      return false;
    }
    try {
      this.unsubscribes.push(...await this.host.init());
    } catch (error) {
      await startFailure(this.app, "error.identity", IDENTITY_ERROR_TR, error);
      return false;
    }
    if (this.host.needsElevationPrompt && !adminPromptAnswered()) {
      this.modal = openingModal("admin");
      this.animate = true;
    }
    document.addEventListener("keydown", (e) => this.onKey(e));
    this.unsubscribes.push(...await Promise.all([
      listenEvent("viewer-status", (e) => {
        const viewer = viewerStatusOf(e.payload);
        if (!viewer) return;
        this.viewerChanges++;
        this.viewer = viewer;
        void this.render();
      }),
      listenEvent("unattended-result", (e) => {
        const ok = (e.payload as { ok?: unknown } | null)?.ok === true;
        this.message = this.t(ok ? "ua.verified" : "ua.failed");
        void this.render();
      }),
    ]));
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
    this.keepConnectText();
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

  private onKey(e: KeyboardEvent): void {
    if (e.key !== "Escape" || !this.modal) return;
    if (this.modal.kind === "admin" || this.sessionOpen || this.update.installing) return;
    // Escape closes without bringing up a pending update.
    this.modal = null;
    void this.render();
  }

  // ---- operator commands ----

  /** Runs an operator command; its answer is taken unless a newer status came meanwhile. */
  async runViewerCommand(cmd: string, args: object = {}, successKey = ""): Promise<void> {
    this.keepConnectText();
    const changes = this.viewerChanges;
    try {
      const answer = viewerStatusOf(await invokeCommand(cmd, args));
      if (answer && changes === this.viewerChanges) this.viewer = answer;
      this.message = successKey ? this.t(successKey) : "";
    } catch (error) {
      this.message = friendlyError(error, this.table);
    }
    await this.render();
  }

  private keepConnectText(): void {
    const field = this.app.querySelector<HTMLInputElement>(".id-input");
    if (field) this.connectText = field.value;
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
      setHtml(this.app, html`<section class="session-view card">
        <h2>${this.t("viewer.sessionTitle")}</h2><p class="muted">${this.t("viewer.sessionConnecting")}</p>
      </section>${modal}`);
      this.bindModal();
      this.animate = false;
      return;
    }

    const column = this.app.querySelector(".uni-main");
    const scrollTop = column?.scrollTop ?? 0;
    this.app.className = "app viewer-app uni-shell";
    setHtml(this.app, html`<div class="nv-main uni-main">
        ${this.menuBarHtml()}
        <div class="nv-duo">${this.host.codeHtml()}${this.connectCardHtml()}</div>
        ${this.host.detailsHtml()}
        ${this.recentHtml()}
      </div>
      ${this.modal ? this.modalMarkup(this.modal) : ""}`);
    const rebuilt = this.app.querySelector(".uni-main");
    if (rebuilt) rebuilt.scrollTop = scrollTop;
    this.host.bind(this.app);
    this.bindModal();
    this.bindConnect();
    this.animate = false;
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

  private connectCardHtml(): Html {
    return html`<section class="card nv-connect" data-slot="operator">
      <div class="nv-card-title">${icon("link")}<h2>${this.t("uni.connectTitle")}</h2></div>
      <div class="nv-id-field"><input class="id-input" inputmode="numeric" autocomplete="off"
        placeholder="${this.t("viewer.idPlaceholder")}" value="${this.connectText}"></div>
      <button class="primary connect-button">${this.t("viewer.connect")}</button>
      <p class="muted">${this.t("viewer.architectureNote")}</p>
      <p class="nv-message" role="status">${this.message}</p>
    </section>`;
  }

  private recentHtml(): Html {
    return html`<section class="card" data-slot="recent">
      <div class="nv-card-title">${icon("clock")}<h2>${this.t("recent.title")}</h2></div>
      <p class="muted">${this.t("recent.empty")}</p>
    </section>`;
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
        return html`<p class="muted">${this.t("viewer.emptyFavorites")}</p>${notice}`;
      case "history":
        return html`<p class="muted">${this.t("viewer.emptyRecent")}</p>${notice}`;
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
        return html`<p class="muted">${this.t("set.accountNote")}</p>`;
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

  private bindConnect(): void {
    const field = this.app.querySelector<HTMLInputElement>(".id-input");
    field?.addEventListener("input", () => {
      this.connectText = field.value;
    });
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
  const window = new MainWindow(app, boot, start);
  return (await window.start()) ? window : null;
}
