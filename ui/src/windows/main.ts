// The main window: the host side and the operator side in one screen, the menu bar and
// the modal layer, rebuilt from one state by one render function. While an operator
// session is open the page is the session view instead.
import { loadBootInfo, mainWindowTitle, prepareWindow, type BootInfo } from "../boot";
import { invokeCommand, listenEvent, onBridgeLost, type BridgeLoss } from "../bridge";
import { invoke, type ViewerState } from "../commands";
import { parseClipboardShare, type ClipboardShare } from "../clipboard/panel";
import { filterCodeFields } from "../code_field";
import { findMark, focusElement, LAYER_MODAL, markFocus, openLayer, topLayer, type FocusMark, type Layer } from "../dialogs";
import { friendlyError } from "../errors";
import { FileManagerView } from "../files/manager";
import {
  deniedReason, endedWithSession, isOpenTransfer, mergeTransfer, parseTransferList, parseTransferRecord,
} from "../files/transfers";
import { unfinishedCardHtml, unfinishedListHtml, UnfinishedTransfers } from "../files/unfinished";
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
import { adminPromptAnswered, remoteAudioMuted, SETTING_LOCALE, SETTING_THEME, showPageLanguage, writeSetting } from "../settings";
import {
  emptyUpdateState, paintUpdateProgress, parseUpdateInfo, parseUpdateProgress, SILENT_CHECK_DELAY_MS,
  updateViewHtml, type UpdateState,
} from "../settings/update";
import {
  accountTabHtml, appearanceTabHtml, bindFeedbackForm, brandLogoHtml, helpTabHtml, languageTabHtml,
} from "../settings/views";
import { applyTheme, type Theme } from "../theme";
import {
  confirmDialog, MENU_ITEMS, MODAL_KINDS, isModalKind, modalClosable, modalHtml, noticeHtml, openingModal, showNotice,
  type ModalKind, type OpenModal, type StoredNotice,
} from "./modal";
import { PageWindows, followCoveringWindows, shownInBrowser } from "./page_windows";
import { programLostNoteHtml } from "./program_lost";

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

export class MainWindow {
  viewer: ViewerState = EMPTY_VIEWER_STATE;
  viewerChanges = 0;
  modal: OpenModal | null = null;
  update: UpdateState = emptyUpdateState();
  updatePending = false;
  /** The operator side's last clipboard share, kept for the life of the window. */
  clipboardLast: ClipboardShare | null = null;
  readonly files: FileManagerView;
  /** The transfers the last session's end cut short, told on the main page. */
  readonly unfinished = new UnfinishedTransfers();
  /** Whether the last build was of a running session (operated or hosted). */
  private inSession = false;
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
  /** Set when the page goes: a render on its way then writes nothing. */
  private pageGone = false;
  /** Set when the program behind the page is lost to it, with the reason. */
  private programGone: BridgeLoss | null = null;

  /** Whether the menu bar offers "Quit": where no tray icon does. */
  private quitOffered = false;

  /** The chat and notice windows, shown in this page when a browser shows the program's windows. */
  private readonly pageWindows: PageWindows | null;

  constructor(private readonly app: HTMLElement, private readonly boot: BootInfo, start: {
    language: Language; theme: Theme; table: LocaleTable; inBrowser: boolean;
  }) {
    this.language = start.language;
    this.theme = start.theme;
    this.table = start.table;
    this.pageWindows = start.inBrowser
      ? new PageWindows((label) => this.t(label === "chat" ? "chat.title" : "notice.mode"),
        () => this.session.onChatSight())
      : null;
    this.host = new HostPanel({
      table: () => this.table,
      language: () => this.language,
      debug: boot.info.debug === true,
      inBrowser: start.inBrowser,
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
    this.files = new FileManagerView({
      table: () => this.table,
      language: () => this.language,
      localLabel: () => this.viewer.deviceName,
      permitted: () => this.viewer.filesEnabled,
      clipboardPermitted: () => this.viewer.clipboardEnabled,
      remoteLabel: () => this.operator.remoteCode,
    });
    this.session = new SessionView({
      files: this.files,
      clipboard: () => this.clipboardLast,
      noteClipboard: (share) => {
        this.clipboardLast = share;
      },
      table: () => this.table,
      viewer: () => this.viewer,
      brandName: () => this.boot.branding.viewerName || this.boot.branding.shortName,
      screen: () => this.screen,
      sound: this.sound,
      message: () => this.operator.message,
      runViewerCommand: (cmd, args, successKey) => this.runViewerCommand(cmd, args, successKey),
      say: (text) => {
        this.operator.message = text;
      },
      onChange: () => void this.render(),
      pageWindows: this.pageWindows,
    });
    this.screen = new ScreenView({
      onAudio: (bytes) => this.sound.play(bytes),
      onFirstPaint: () => this.session.onFirstPaint(),
      onMoved: () => this.session.onScreenMoved(),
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
    this.unsubscribes.push(onBridgeLost((reason) => this.onProgramGone(reason)));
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
    this.files.setTransfers(parseTransferList(await invoke("list_file_transfers").catch(() => [])));
    this.quitOffered = await invoke("quit_offered").catch(() => false) === true;
    this.unsubscribes.push(...await Promise.all([
      listenEvent("viewer-status", (e) => {
        const viewer = parseViewerState(e.payload);
        if (!viewer) return;
        this.viewerChanges++;
        const opening = viewer.status === "sessionOpen" && this.viewer.status !== "sessionOpen";
        this.viewer = viewer;
        if (opening) this.showScreenInFront();
        this.operator.noteViewerStatus();
        this.session.takeCaptureChoice(viewer);
        void this.render();
      }),
      listenEvent("unattended-result", (e) => {
        const ok = (e.payload as { ok?: unknown } | null)?.ok === true;
        this.operator.noteUnattendedResult(ok);
        void this.render();
      }),
      listenEvent("screen-frame", (e) => this.session.onScreenFrame(e.payload)),
      listenEvent("remote-monitors", (e) => this.session.onRemoteMonitors(e.payload)),
      listenEvent("file-transfer", (e) => this.onFileTransfer(e.payload)),
      listenEvent("remote-dir", (e) => this.files.onRemoteListing(e.payload)),
      listenEvent("clipboard-share", (e) => this.onClipboardShare(e.payload)),
      listenEvent("chat-window", (e) => this.session.onChatWindow(e.payload)),
      listenEvent("chat-message", (e) => {
        if (this.sessionOpen) this.session.onChatMessage(e.payload);
      }),
      listenEvent("update-progress", (e) => this.onUpdateProgress(e.payload)),
    ]));
    this.unsubscribes.push(await (this.pageWindows ? this.pageWindows.follow() : followCoveringWindows()));
    const silentCheck = setTimeout(() => void this.silentUpdateCheck(), SILENT_CHECK_DELAY_MS);
    this.unsubscribes.push(() => clearTimeout(silentCheck));
    await this.screen.attach();
    // The strip's presence is asked again while the page is in view, and at once when it
    // comes into view.
    const askPresence = () => {
      if (!this.sessionOpen && document.visibilityState === "visible") void this.operator.refreshPresence();
    };
    const inFront = () => {
      if (this.showScreenInFront()) void this.render();
      askPresence();
    };
    document.addEventListener("visibilitychange", inFront);
    this.unsubscribes.push(() => document.removeEventListener("visibilitychange", inFront));
    const timers = [
      setInterval(() => {
        if (!this.sessionOpen || !this.screen.painted) return;
        this.operator.noteSessionDevice();
        void this.operator.captureThumbnail();
      }, THUMB_CAPTURE_MS),
      setInterval(askPresence, PRESENCE_REFRESH_MS),
    ];
    this.unsubscribes.push(() => timers.forEach(clearInterval));
    window.addEventListener("pagehide", () => {
      this.pageGone = true;
      for (const unsubscribe of this.unsubscribes.splice(0)) unsubscribe();
    });
    this.ready = true;
    await this.render();
    return true;
  }

  /**
   * The program behind the page has ended: nothing on the page can work any more. What
   * listens, ticks or plays stops (the in-page windows close, as a program's windows do
   * when it ends), and every render from now on says so and turns the controls off.
   */
  private onProgramGone(reason: BridgeLoss): void {
    this.programGone = reason;
    const open = [...this.host.hosting ? this.host.transfers : [], ...this.files.transfers].filter(isOpenTransfer);
    for (const record of open) this.unfinished.note(record);
    this.session.programGone = true;
    for (const unsubscribe of this.unsubscribes.splice(0)) unsubscribe();
    this.sound.reset();
    void this.render();
  }

  /** The page after the program ended: its controls off, and a note of what happened and what to do. */
  private showProgramGone(reason: BridgeLoss): void {
    this.app.inert = true;
    this.app.classList.add("program-gone");
    for (const control of this.app.querySelectorAll<HTMLButtonElement>("button, input, select, textarea")) {
      control.disabled = true;
    }
    if (document.querySelector(".program-gone-note")) return;
    const note = document.createElement("div");
    note.className = "program-gone-layer";
    const unfinished = this.unfinished.list.length > 0
      ? html`<p>${this.t("program.goneTransfers")}</p>${unfinishedListHtml((key) => this.t(key), this.unfinished.list, this.language)}`
      : "";
    setHtml(note, programLostNoteHtml(reason, (key) => this.t(key), this.boot.branding.shortName || "Velmarot", unfinished));
    document.body.append(note);
  }

  /**
   * The page in front shows the screen: one whose screen another tab took takes it back when
   * it comes to the front or a session begins (the other tab may be gone, or behind).
   * True when it did, so that the page is drawn again.
   */
  private showScreenInFront(): boolean {
    if (!this.screen.elsewhere || document.visibilityState !== "visible") return false;
    void this.screen.attach();
    return true;
  }

  /** The host panel's render requests wait for the start and skip the session view. */
  private requestRender(): void {
    if (this.ready && !this.sessionOpen) void this.render();
  }

  // ---- session events ----

  /** While hosting, the host panel's; otherwise the operator's list and file manager. */
  private onFileTransfer(payload: unknown): void {
    const denied = deniedReason(payload);
    if (denied !== null) {
      this.onFileDenied(denied === "" ? this.t("files.statusDenied") : friendlyError(denied, this.table));
      return;
    }
    const update = parseTransferRecord(payload);
    if (!update) return;
    const cutShort = endedWithSession(update);
    if (cutShort) {
      this.unfinished.note(update);
      void this.render();
    }
    if (this.host.hosting) {
      this.host.onTransfer(update);
      return;
    }
    // A hosted session's transfers that its end cut short belong to no list of the operator.
    if (cutShort && !this.files.transfers.some((r) => r.transferId === update.transferId)) return;
    this.files.setTransfers(mergeTransfer(this.files.transfers, update));
    this.files.onTransfer(update);
    this.session.onTransfersChanged();
    if (update.status === "offered" && this.viewer.status === "sessionOpen" && !this.session.filesMode) {
      this.session.showFiles();
      void this.render();
    }
  }

  /**
   * A file message the permissions refused, said on the operator's message line. On the
   * host it is no error: the host's own choice refused it, and the file card says that
   * transfers wait for the permission.
   */
  private onFileDenied(text: string): void {
    if (this.host.hosting) return;
    // Every refused message of a transfer says the same; the page is drawn once for it.
    if (this.operator.message === text) return;
    this.operator.message = text;
    void this.render();
  }

  private onClipboardShare(payload: unknown): void {
    const share = parseClipboardShare(payload);
    if (!share) return;
    if (this.host.hosting) {
      this.host.onClipboard(share);
      return;
    }
    this.clipboardLast = share;
    if (share.status === "requested") this.session.showClipboard();
    if (this.sessionOpen && (this.session.clipboardOpen || share.status === "requested")) void this.render();
  }

  // ---- update ----

  private onUpdateProgress(payload: unknown): void {
    const progress = parseUpdateProgress(payload);
    if (!progress) return;
    this.update.progress = progress;
    paintUpdateProgress((key) => this.t(key), progress, this.app);
  }

  /** Shortly after start: a found update is offered now or when a modal next closes; failures stay silent. */
  private async silentUpdateCheck(): Promise<void> {
    this.update.checking = true;
    this.update.error = "";
    try {
      const status = parseUpdateInfo(await invoke("get_update_status"));
      this.update.status = status;
      if (status?.available) {
        this.updatePending = true;
        if (!this.modal && !this.sessionOpen) {
          this.updatePending = false;
          this.modal = openingModal("update");
          this.animate = true;
        }
      }
    } catch {
      // The silent check shows nothing.
    }
    this.update.checking = false;
    if (this.modal?.kind === "update") await this.render();
  }

  checkUpdate(): void {
    void (async () => {
      this.update.checking = true;
      this.update.error = "";
      await this.render();
      try {
        this.update.status = parseUpdateInfo(await invoke("get_update_status"));
      } catch (error) {
        this.update.error = friendlyError(error, this.table);
      }
      this.update.checking = false;
      await this.render();
    })();
  }

  installUpdate(): void {
    if (this.update.installing) return;
    this.update.installing = true;
    this.update.progress = null;
    this.update.error = "";
    void this.render();
    invoke("install_update").catch((error) => {
      // Once the new version is starting this program ends, often before its answer
      // leaves: the lost connection is then no failure.
      if (this.update.progress?.stage === "restart") return;
      this.update.installing = false;
      this.update.progress = null;
      this.update.error = friendlyError(error, this.table);
      void this.render();
    });
  }

  /** The update modal, when a found update waits and nothing else is open. */
  private pendingUpdateModal(): OpenModal | null {
    if (!this.updatePending) return null;
    this.updatePending = false;
    this.animate = true;
    return openingModal("update");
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

  /** Closes the modal; resolves once the page is drawn without it. */
  close(): Promise<void> {
    if (this.update.installing) return Promise.resolve();
    this.modal = null;
    this.modal = this.pendingUpdateModal();
    return this.render();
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
    this.modal = this.pendingUpdateModal();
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

  /**
   * Runs an operator command; its answer is taken unless a newer status came meanwhile.
   * Resolves to whether the command succeeded.
   */
  async runViewerCommand(cmd: string, args: object = {}, successKey = ""): Promise<boolean> {
    this.keepFields();
    const changes = this.viewerChanges;
    // The last outcome goes as the new attempt starts; the page shows the command as running.
    this.operator.message = "";
    this.running.set(cmd, (this.running.get(cmd) ?? 0) + 1);
    void this.render();
    let succeeded = false;
    try {
      const answer = parseViewerState(await invokeCommand(cmd, args));
      if (answer && changes === this.viewerChanges) {
        this.viewer = answer;
        this.operator.noteViewerStatus();
      }
      this.operator.message = successKey ? this.t(successKey) : "";
      succeeded = true;
    } catch (error) {
      this.operator.message = friendlyError(error, this.table);
    } finally {
      const left = (this.running.get(cmd) ?? 1) - 1;
      if (left > 0) this.running.set(cmd, left);
      else this.running.delete(cmd);
    }
    await this.render();
    return succeeded;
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
    await this.build();
    if (this.programGone && !this.pageGone) this.showProgramGone(this.programGone);
  }

  private async build(): Promise<void> {
    const generation = this.cycle.begin();
    let table: LocaleTable;
    try {
      table = await loadLocaleTable(this.language);
    } catch {
      return;  // the previous page stays
    }
    if (this.pageGone || !this.cycle.isCurrent(generation)) return;
    this.table = table;
    const active = document.activeElement;
    const kept = active && this.app.contains(active) ? markFocus(active, this.app) : null;
    applyTheme(this.boot.branding, this.theme);
    showPageLanguage(this.language);
    document.title = mainWindowTitle(this.boot, table);
    this.pageWindows?.retitle();
    // What an earlier session left unfinished is told until the next one starts.
    const inSession = this.sessionOpen || this.host.hosting;
    if (inSession && !this.inSession) this.unfinished.clear();
    this.inSession = inSession;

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
        ${unfinishedCardHtml((key) => this.t(key), this.unfinished.list, this.language)}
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
    this.app.querySelector("[data-quit]")?.addEventListener("click", () => void this.quit());
    this.app.querySelector("[data-unfinished]")?.addEventListener("click", () => {
      this.unfinished.clear();
      void this.render();
    });
    this.placeFocus(kept);
    this.animate = false;
    void this.operator.refreshThumbnails();
  }

  private menuBarHtml(): Html {
    const alt = this.boot.branding.shortName || "Velmarot";
    return html`<nav class="uni-menubar">
      <div class="uni-logo">${brandLogoHtml((key) => this.t(key), alt)}</div>
      <div class="uni-menu">${MENU_ITEMS.map((item) => html`<button
        class="${this.modal?.kind === item.kind ? "uni-menu-item active" : "uni-menu-item"}"
        data-menu="${item.kind}">${icon(item.icon)}<span>${this.t(item.key)}</span></button>`)}${
        this.quitOffered ? html`<button class="uni-menu-item" data-quit>${icon("power")}<span>${this.t("menu.quit")}</span></button>` : ""}</div>
      <span class="uni-menubar-version">${fillPlaceholder(this.t("help.version"), "v", this.boot.info.version)}</span>
    </nav>`;
  }

  /** The tray's "Quit" where there is no tray: asked first while a session runs, which quitting ends. */
  private async quit(): Promise<void> {
    if (this.sessionOpen || this.host.hosting) {
      const confirmed = await confirmDialog({
        table: this.table, title: this.t("quit.title"), text: this.t("quit.sessionRuns"),
        confirmLabel: this.t("menu.quit"), icon: "power", tone: "danger",
      });
      if (!confirmed) return;
    }
    await invoke("quit_program").catch(() => {});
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
        return helpTabHtml((key) => this.t(key), modal.tab,
          { version: this.boot.info.version, update: this.update, year: new Date().getFullYear() }, notice);
      case "book":
        return html`${this.operator.bookHtml()}${notice}`;
      case "history":
        return html`${this.operator.historyHtml()}${notice}`;
      case "update":
        return html`<div class="upd-view">${updateViewHtml((key) => this.t(key), this.update,
          { buildVersion: this.boot.info.version, withLater: true })}</div>`;
    }
  }

  private settingsTab(tab: string): Html {
    const t = (key: string) => this.t(key);
    switch (tab) {
      case "security":
        return html`<h3>${this.t("set.security")}</h3><div class="uni-cards">${this.host.securityHtml()}</div>`;
      case "appearance":
        return appearanceTabHtml(t, this.theme);
      case "language":
        return languageTabHtml(t, this.language);
      default:
        return accountTabHtml(t, this.operator.profileHtml());
    }
  }

  /** A result in the open modal's notice line, kept for the next render of the tab. */
  private showNotice(notice: StoredNotice): void {
    this.notice = notice;
    showNotice(notice, this.app);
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
        if (closable) void this.close();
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
    for (const el of layer.querySelectorAll<HTMLElement>("[data-link]")) {
      el.addEventListener("click", () => {
        invoke("open_link", { kind: el.dataset.link === "mail" ? "mail" : "site" })
          .catch((error) => this.showNotice({ ok: false, text: friendlyError(error, this.table) }));
      });
    }
    for (const el of layer.querySelectorAll<HTMLElement>("[data-update]")) {
      el.addEventListener("click", () => {
        if (el.dataset.update === "install") this.installUpdate();
        else if (el.dataset.update === "check") this.checkUpdate();
        else void this.close();
      });
    }
    bindFeedbackForm(layer, () => this.table, (key) => this.t(key), (notice) => this.showNotice(notice));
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
  const start = { ...await prepareWindow(app, boot), inBrowser: await shownInBrowser() };
  filterCodeFields(document);
  const window = new MainWindow(app, boot, start);
  return (await window.start()) ? window : null;
}
