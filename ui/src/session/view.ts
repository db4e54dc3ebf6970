// The session view: while an operator session is open the main window shows the remote
// screen with a top bar of tools, statistics, full screen and disconnect, and at most one
// side panel. Its state lives as long as the window; what belongs to one session is
// cleared when the session ends.
import { parseChatEntry } from "../chat/panel";
import { chatButtonLabel, UnreadChat, unreadText } from "../chat/unread";
import { bindClipboardActions, clipboardBodyHtml, type ClipboardShare } from "../clipboard/panel";
import { invoke, type MonitorInfo, type StreamStats, type ViewerState } from "../commands";
import { groupFingerprint } from "../fingerprint";
import { html, setHtml, type Html } from "../html";
import { fillPlaceholder, translate, type LocaleTable } from "../i18n";
import { icon, type IconName } from "../icons";
import type { FileManagerView } from "../files/manager";
import { isOpenTransfer } from "../files/transfers";
import { confirmEndingTransfers } from "../files/unfinished";
import { parseRemoteMonitors, parseStreamStats } from "../operator/payloads";
import { SETTING_REMOTE_AUDIO, writeSetting } from "../settings";
import type { PageWindows } from "../windows/page_windows";
import { keyRecord, textRecords, type KeyKind, type MouseRecord } from "./input_mapping";
import type { ScreenView } from "./screen_view";
import type { SoundPlayer } from "./sound";
import {
  choiceOf, FRAME_RATES, monitorChosen, monitorLabel, monitorSelectionKnown, qualityClass, RESOLUTIONS, STAT_IDS,
  statTexts,
} from "./stats";

export interface SessionViewContext {
  table(): LocaleTable;
  viewer(): ViewerState;
  brandName(): string;
  screen(): ScreenView;
  sound: SoundPlayer;
  /** The operator panel's message line, shown in the settings panel too. */
  message(): string;
  runViewerCommand(cmd: string, args?: object, successKey?: string): Promise<boolean>;
  /** The file manager the stage shows in files mode. */
  files: FileManagerView;
  /** The operator side's last clipboard share, and the way to replace it. */
  clipboard(): ClipboardShare | null;
  noteClipboard(share: ClipboardShare): void;
  /** Puts a text on the operator panel's message line (shown in the top bar). */
  say(text: string): void;
  /** Asks the main window to render. */
  onChange(): void;
  /** The chat and notice windows shown in the page, when a browser shows the program's windows. */
  pageWindows: PageWindows | null;
}

type ToolName = "toggleMouse" | "toggleKeyboard" | "toggleFiles" | "toggleClipboard" | "toggleChat" | "toggleAudio"
  | "toggleSettings";

interface ToolRow {
  name: ToolName;
  key: string;
  icon: IconName;
}

const TOOLS: readonly ToolRow[] = [
  { name: "toggleMouse", key: "viewer.toolMouse", icon: "mouse" },
  { name: "toggleKeyboard", key: "viewer.toolKeyboard", icon: "keyboard" },
  { name: "toggleFiles", key: "viewer.toolFiles", icon: "folder" },
  { name: "toggleClipboard", key: "viewer.toolClipboard", icon: "clipboard" },
  { name: "toggleChat", key: "viewer.toolChat", icon: "chat" },
  { name: "toggleAudio", key: "viewer.toolAudio", icon: "speaker" },
  { name: "toggleSettings", key: "viewer.toolSettings", icon: "sliders" },
];

export class SessionView {
  stats: StreamStats | null = null;
  resolution = "automatic";
  fps = "automatic";
  monitor = "primary";
  edited = false;
  monitors: MonitorInfo[] = [];
  private monitorKey = "";
  /** The host said it has no monitor (an empty list): it has no screen to share. */
  remoteScreenMissing = false;
  mouseOn = true;
  keyboardOn = true;
  filesMode = false;
  clipboardOpen = false;
  settingsOpen = false;
  chatOpen = false;
  /** The host's messages that came while the chat was out of view, told on the chat button until it is seen. */
  readonly chatUnread = new UnreadChat("viewer");
  /** The program behind the page has ended: the bar shows no live figures any more. */
  programGone = false;
  /** The file manager stays open without the file permission: it shows transfers that wait for it. */
  private holdsWaitingTransfers = false;
  /** How many waiting transfers the bar counted when last drawn. */
  private drawnWaiting = 0;
  private root: HTMLElement | null = null;

  constructor(private readonly context: SessionViewContext) {
    this.takeCaptureChoice(context.viewer());
  }

  private t(key: string): string {
    return translate(this.context.table(), key);
  }

  private get viewer(): ViewerState {
    return this.context.viewer();
  }

  get mouseActive(): boolean {
    return this.viewer.mouseEnabled && this.mouseOn;
  }

  get keyboardActive(): boolean {
    return this.viewer.keyboardEnabled && this.keyboardOn;
  }

  /** Transfers under way while the host does not permit file transfer: they wait for it. */
  private get waitingTransfers(): number {
    return this.viewer.filesEnabled ? 0 : this.context.files.transfers.filter(isOpenTransfer).length;
  }

  /** A transfer changed: the bar is drawn again when its count of waiting transfers is no longer true. */
  onTransfersChanged(): void {
    if (this.root?.isConnected && this.waitingTransfers !== this.drawnWaiting) this.context.onChange();
  }

  /** Whether the session has anything to clear when it ends. */
  get hasSessionState(): boolean {
    return this.filesMode || this.stats !== null || this.context.screen().painted;
  }

  // ---- input callbacks of the screen ----

  sendMouse(record: MouseRecord): void {
    if (!this.mouseActive) return;
    invoke("send_mouse_event", { event: record }).catch(() => {});
  }

  onKey(kind: KeyKind, e: KeyboardEvent): void {
    if (!this.keyboardActive) return;
    e.preventDefault();
    invoke("send_keyboard_event", { event: keyRecord(kind, e) }).catch(() => {});
  }

  /** Text that came without keys (an input method's result, dictation), sent as text. */
  onText(text: string): void {
    if (!this.keyboardActive) return;
    for (const event of textRecords(text)) invoke("send_keyboard_event", { event }).catch(() => {});
  }

  // ---- events ----

  /** The capture choices follow the back end unless the operator is editing them. */
  takeCaptureChoice(viewer: ViewerState): void {
    if (this.edited) return;
    this.resolution = choiceOf(viewer.captureResolution, RESOLUTIONS) ?? this.resolution;
    this.fps = choiceOf(viewer.captureFps, FRAME_RATES) ?? this.fps;
    if (viewer.captureMonitor !== "") this.monitor = viewer.captureMonitor;
  }

  onScreenFrame(payload: unknown): void {
    const stats = parseStreamStats(payload);
    if (!stats) return;
    this.stats = stats;
    if (this.needsScreenSlot()) this.context.onChange();
    else this.writeStats();
  }

  onRemoteMonitors(payload: unknown): void {
    const list = parseRemoteMonitors(payload);
    if (!list) return;
    const key = JSON.stringify([list.monitors, list.selected]);
    if (key === this.monitorKey) return;
    this.monitorKey = key;
    this.monitors = list.monitors;
    this.remoteScreenMissing = list.monitors.length === 0;
    // A selector that names nothing on the list is not taken.
    if (list.selected !== "" && !this.edited && monitorSelectionKnown(list.selected, list.monitors)) {
      this.monitor = list.selected;
    }
    this.context.onChange();
  }

  onChatWindow(payload: unknown): void {
    this.chatOpen = (payload as { open?: unknown } | null)?.open === true;
    const button = this.root?.querySelector('[data-tool="toggleChat"]');
    button?.classList.toggle("active", this.chatOpen);
    button?.setAttribute("aria-pressed", String(this.chatOpen));
    this.onChatSight();
  }

  /**
   * Whether a person sees the chat: in a browser, its window in the page within the viewport of a page in
   * front; on a desktop, its own window (always on top) open.
   */
  private get chatInView(): boolean {
    const windows = this.context.pageWindows;
    return windows ? windows.inView("chat") : this.chatOpen;
  }

  /** A reported chat message: one of the host's that comes while the chat is out of view marks the chat button. */
  onChatMessage(payload: unknown): void {
    const entry = parseChatEntry(payload);
    if (entry && this.chatUnread.note(entry, this.chatInView)) this.paintChatButton();
  }

  /** The chat may have come into view or gone out of it: once seen, its messages are read. */
  onChatSight(): void {
    if (this.chatInView && this.chatUnread.seen()) this.paintChatButton();
  }

  onFirstPaint(): void {
    if (this.needsScreenSlot()) this.context.onChange();
  }

  /** Another page took the screen: the stage says so instead of showing a picture that no longer changes. */
  onScreenMoved(): void {
    if (this.viewer.status === "sessionOpen") this.context.onChange();
  }

  /** The stage shows the waiting text while a picture or figures would now show the screen. */
  private needsScreenSlot(): boolean {
    return this.viewer.status === "sessionOpen" && !this.filesMode && !this.remoteScreenMissing
      && !this.screenStopped && !this.context.screen().elsewhere && this.root !== null && this.root.isConnected
      && !this.root.querySelector("#screenSlot");
  }

  /** The session's channel is up but the host does not share its screen (it withdrew the permission). */
  private get screenStopped(): boolean {
    return this.viewer.channelEncrypted && !this.viewer.screenSharing;
  }

  /** The end of a session: what belonged to it is cleared; the window's choices stay. */
  leave(): void {
    this.filesMode = false;
    this.stats = null;
    // The next host says anew whether it has a screen (its list must not count as a repeat).
    if (this.remoteScreenMissing) this.monitorKey = "";
    this.remoteScreenMissing = false;
    this.context.screen().reset();
    this.context.sound.reset();
  }

  /** An offered file turns files mode on; the other panels close. */
  showFiles(): void {
    this.filesMode = true;
    this.settingsOpen = this.clipboardOpen = false;
  }

  /** A requested clipboard opens the clipboard panel; the other panels close. */
  showClipboard(): void {
    this.clipboardOpen = true;
    this.filesMode = this.settingsOpen = false;
  }

  /** Cleared on every redraw outside a session; full screen belongs to the session view. */
  clearOutsideSession(): void {
    this.context.files.reset();
    this.chatOpen = false;
    this.chatUnread.reset();
    this.root = null;
    if (document.fullscreenElement) document.exitFullscreen().catch(() => {});
  }

  // ---- markup ----

  /** Builds the view into the element (after any markup the caller adds), keeping the canvas's focus. */
  render(app: HTMLElement, extra: Html): void {
    // The host took a panel's permission away: the panel closes, and the page says why
    // until the permission is back. The file manager stays while transfers wait for the
    // permission, showing them, until the operator closes it.
    if (!this.viewer.filesEnabled && this.filesMode) {
      if (this.waitingTransfers > 0) this.holdsWaitingTransfers = true;
      if (!this.holdsWaitingTransfers) {
        this.filesMode = false;
        this.context.say(this.t("viewer.filesRevoked"));
      }
    }
    if (this.viewer.filesEnabled || !this.filesMode) this.holdsWaitingTransfers = false;
    this.drawnWaiting = this.waitingTransfers;
    if (!this.viewer.clipboardEnabled && this.clipboardOpen) {
      this.clipboardOpen = false;
      this.context.say(this.t("viewer.clipboardRevoked"));
    }
    this.unsayRevoked(this.viewer.filesEnabled, "viewer.filesRevoked");
    this.unsayRevoked(this.viewer.filesEnabled, "be.noFilePermission");
    this.unsayRevoked(this.viewer.clipboardEnabled, "viewer.clipboardRevoked");
    const screen = this.context.screen();
    const focused = screen.hasFocus();
    setHtml(app, html`${this.markup()}${extra}`);
    this.root = app;
    screen.mount(app.querySelector("#screenSlot"), focused);
    screen.keys.field.setAttribute("aria-label", this.t("viewer.toolKeyboard"));
    this.bind(app);
    const fileSlot = app.querySelector<HTMLElement>("#fileManager");
    if (fileSlot) this.context.files.mount(fileSlot);
    this.writeStats();
    // The sound's audio context is made while the view opens, not when the first chunk
    // arrives, so that its slow start does not pile chunks up ahead of the clock.
    this.context.sound.prepare();
  }

  /** A permission given back takes its "was closed" sentence off the message line, and nothing else. */
  private unsayRevoked(enabled: boolean, key: string): void {
    if (enabled && this.context.message() === this.t(key)) this.context.say("");
  }

  private markup(): Html {
    const v = this.viewer;
    // The clipboard panel takes the side column once it is drawn here; until then only
    // the settings panel does.
    const sidePanel = this.settingsOpen || (this.clipboardOpen && v.clipboardEnabled);
    return html`<div id="sessionRoot" class="app viewer-session">
      <header class="session-topbar">
        <div class="session-brand" title="${this.t("viewer.sessionTitle")}">
          <img src="/brand-mark.png" alt="" draggable="false"><strong>${this.context.brandName()}</strong></div>
        <nav class="session-tools" aria-label="${this.t("viewer.sessionTools")}">${this.monitorButtonsHtml()}
          <span class="session-sep"></span>${TOOLS.map((tool) => this.toolHtml(tool))}</nav>
        <div class="session-stats">
          ${this.statusPillHtml()}
          ${v.hostFirstContact && v.hostFingerprint !== "" ? html`<span class="session-pill pending first-contact"
            title="${this.t("viewer.firstContactNote")}"><span id="statFirstContact">${this.t("viewer.firstContact")}</span>
            <code id="firstContactFingerprint" class="first-contact-fp">${groupFingerprint(v.hostFingerprint)}</code></span>` : ""}
          ${this.waitingPillHtml()}
          ${STAT_IDS.map((id) => html`<span id="${id}" class="session-stat"></span>`)}
        </div>
        <div class="session-actions">
          <button id="btnFullscreen" class="icon-btn" title="${this.t("viewer.fullscreen")}"
            aria-label="${this.t("viewer.fullscreen")}" aria-pressed="${String(document.fullscreenElement !== null)}">${
            icon("fullscreen")}</button>
          <button id="btnDisconnect" class="danger" aria-label="${this.t("viewer.disconnect")}">${icon("power", 16)}<span>${
            this.t("viewer.disconnect")}</span></button>
        </div>
        <p class="nv-message session-message" role="status">${this.context.message()}</p>
      </header>
      <div class="${sidePanel ? "session-body with-panel" : "session-body"}">
        <div id="sessionStage" class="${this.filesMode ? "session-stage files-mode" : "session-stage"}">${this.stageHtml()}</div>
        ${this.settingsHtml()}
        ${v.clipboardEnabled ? html`<aside id="clipPanel" class="${this.clipboardOpen
          ? "session-settings clip-panel open" : "session-settings clip-panel"}">${
          clipboardBodyHtml((k) => this.t(k), this.context.clipboard(), "h3")}</aside>` : ""}
      </div>
    </div>`;
  }

  private statusPillHtml(): Html {
    const [kind, key] = this.programGone ? ["gone", "program.goneStatus"]
      : this.viewer.channelEncrypted ? ["ok", "viewer.sessionConnected"] : ["pending", "viewer.sessionConnecting"];
    return html`<span id="statStatus" class="session-pill ${kind}">${this.t(key)}</span>`;
  }

  /** The bar's way to the transfers that wait for the file permission. */
  private waitingPillHtml(): Html | string {
    const waiting = this.waitingTransfers;
    if (waiting === 0) return "";
    return html`<button id="waitingTransfers" class="session-pill pending waiting-transfers">${
      fillPlaceholder(this.t("files.waitingCount"), "n", waiting)}</button>`;
  }

  private stageHtml(): Html {
    if (this.filesMode) return html`<div id="fileManager" class="fm"></div>`;
    if (this.remoteScreenMissing) {
      return html`<div class="session-wait session-no-screen" role="status"><p>${this.t("viewer.screenMissing")}</p>
        <p class="muted">${this.t("viewer.screenMissingNote")}</p></div>`;
    }
    if (this.screenStopped) {
      return html`<div class="session-wait session-screen-stopped" role="status"><p>${this.t("viewer.screenStopped")}</p>
        <p class="muted">${this.t("viewer.screenStoppedNote")}</p></div>`;
    }
    if (this.context.screen().elsewhere) {
      return html`<div class="session-wait session-elsewhere" role="status"><p>${this.t("viewer.screenElsewhere")}</p>
        <p class="muted">${this.t("viewer.screenElsewhereNote")}</p>
        <p><button id="btnScreenHere" class="primary">${this.t("viewer.screenHere")}</button></p></div>`;
    }
    if (this.stats !== null || this.context.screen().painted) return html`<div id="screenSlot" class="screen-slot"></div>`;
    return html`<div class="session-wait"><p>${this.t("viewer.screenWait")}</p>
      <p class="muted">${this.t(this.viewer.channelEncrypted ? "viewer.channelReady" : "viewer.channelWait")}</p></div>`;
  }

  private toolState(name: ToolName): { enabled: boolean; on: boolean } {
    const v = this.viewer;
    switch (name) {
      case "toggleMouse": return { enabled: v.mouseEnabled, on: v.mouseEnabled && this.mouseOn };
      case "toggleKeyboard": return { enabled: v.keyboardEnabled, on: v.keyboardEnabled && this.keyboardOn };
      case "toggleFiles": return { enabled: v.filesEnabled || this.filesMode || this.waitingTransfers > 0, on: this.filesMode };
      case "toggleClipboard": return { enabled: v.clipboardEnabled, on: this.clipboardOpen };
      case "toggleChat": return { enabled: v.chatEnabled, on: this.chatOpen };
      case "toggleAudio": return { enabled: true, on: !this.context.sound.muted };
      case "toggleSettings": return { enabled: true, on: this.settingsOpen };
    }
  }

  /** A tool button's name, tooltip and content: the chat's names and shows its unread count. */
  private toolFace(tool: ToolRow, enabled: boolean): { text: string; tip: string; inner: Html } {
    const unread = tool.name === "toggleChat" ? this.chatUnread.count : 0;
    const text = tool.name === "toggleChat" ? chatButtonLabel((k) => this.t(k), unread) : this.t(tool.key);
    const waits = tool.name === "toggleFiles" && !this.viewer.filesEnabled;
    const tip = !enabled ? `${text} — ${this.t("viewer.toolDenied")}` : waits ? `${text} — ${this.t("files.statusWaiting")}` : text;
    const drawn = tool.name === "toggleAudio" && this.context.sound.muted ? "speakerOff" : tool.icon;
    const badge = unread > 0 ? html`<span class="chat-unread" aria-hidden="true">${unreadText(unread)}</span>` : "";
    return { text, tip, inner: html`${icon(drawn)}${badge}` };
  }

  private toolHtml(tool: ToolRow): Html {
    const { enabled, on } = this.toolState(tool.name);
    const { text, tip, inner } = this.toolFace(tool, enabled);
    return html`<button class="${on ? "tool-btn icon-btn active" : "tool-btn icon-btn"}" data-tool="${tool.name}"
      title="${tip}" aria-label="${text}" aria-pressed="${String(on)}" ${enabled ? "" : html`disabled`}>${inner}</button>`;
  }

  /** Draws the chat button's names and unread count again in place (it keeps the focus). */
  private paintChatButton(): void {
    const button = this.root?.querySelector<HTMLButtonElement>('[data-tool="toggleChat"]');
    const tool = TOOLS.find((row) => row.name === "toggleChat");
    if (!button || !tool) return;
    const { text, tip, inner } = this.toolFace(tool, !button.disabled);
    button.title = tip;
    button.setAttribute("aria-label", text);
    setHtml(button, inner);
  }

  private monitorButtonsHtml(): Html {
    const selectedClass = (chosen: boolean) => (chosen && !this.filesMode ? "monitor-btn active" : "monitor-btn");
    if (this.monitors.length === 0) {
      return html`<button class="${selectedClass(true)}" data-monitor="${this.monitor}"
        title="${this.t("viewer.toolScreen")}" aria-label="${this.t("viewer.toolScreen")}">${icon("monitor")}</button>`;
    }
    const buttons = this.monitors.map((m) => {
      const label = monitorLabel(m, (k) => this.t(k));
      return html`<button class="${selectedClass(monitorChosen(m, this.monitor, this.monitors))}"
        data-monitor="${String(m.index)}" title="${label}" aria-label="${label}">${icon("monitor")}<small
        aria-hidden="true">${m.index + 1}</small></button>`;
    });
    if (this.monitors.length > 1) {
      buttons.push(html`<button class="${selectedClass(this.monitor === "all")}" data-monitor="all"
        title="${this.t("viewer.monitorAll")}" aria-label="${this.t("viewer.monitorAll")}"><span class="monitor-all"
        aria-hidden="true">∗</span></button>`);
    }
    return html`${buttons}`;
  }

  private settingsHtml(): Html {
    const option = (value: string, label: string, chosen: string) =>
      html`<option value="${value}" ${value === chosen ? html`selected` : ""}>${label}</option>`;
    const monitorField = this.monitors.length === 0
      ? html`<p class="muted">${this.t(this.remoteScreenMissing ? "viewer.screenMissing" : "viewer.monitorWait")}</p>`
      : html`<label class="field"><span>${this.t("viewer.monitor")}</span><select id="monitor">
          ${this.monitors.length > 1 ? option("all", this.t("viewer.monitorAll"), this.monitor) : ""}
          ${this.monitors.map((m) => html`<option value="${String(m.index)}" ${
            monitorChosen(m, this.monitor, this.monitors) ? html`selected` : ""}>${monitorLabel(m, (k) => this.t(k))}</option>`)}
        </select></label>`;
    return html`<aside id="sessionSettings" class="${this.settingsOpen ? "session-settings open" : "session-settings"}">
      ${this.identityHtml()}
      <h3>${this.t("viewer.captureTitle")}</h3>
      <p class="muted">${this.t("viewer.metricsNote")}</p>
      ${monitorField}
      <label class="field"><span>${this.t("viewer.resolution")}</span><select id="resolution">
        ${option("automatic", this.t("viewer.automatic"), this.resolution)}${option("720p", "720p", this.resolution)}${option("1080p", "1080p", this.resolution)}
      </select></label>
      <label class="field"><span>${this.t("viewer.fps")}</span><select id="fps">
        ${option("automatic", this.t("viewer.automatic"), this.fps)}${["15", "30", "60"].map((f) => option(f, f, this.fps))}
      </select></label>
      <button id="applyCapture" class="primary">${this.t("viewer.applyCapture")}</button>
      <p class="nv-message">${this.context.message()}</p>
    </aside>`;
  }

  /** The host's fingerprint to compare with its panel, and the first-contact advice. */
  private identityHtml(): Html | string {
    const v = this.viewer;
    if (v.hostFingerprint === "") return "";
    return html`<div class="session-identity">
      <h3>${this.t("viewer.hostFingerprint")}</h3>
      <p><code id="hostFingerprint">${groupFingerprint(v.hostFingerprint)}</code></p>
      ${v.hostFirstContact ? html`<p class="note" role="status">${this.t("viewer.firstContactNote")}</p>` : ""}
    </div>`;
  }

  /** Writes the statistics into the bar without rebuilding the view. */
  writeStats(): void {
    const root = this.root;
    if (!root) return;
    const stats = this.programGone ? null : this.stats;
    const texts = statTexts(stats, (k) => this.t(k));
    for (const id of STAT_IDS) {
      const el = root.querySelector(`#${id}`);
      if (el) el.textContent = texts[id];
    }
    const quality = root.querySelector("#statQuality");
    if (quality) quality.className = stats ? qualityClass(stats.connectionQuality) : "session-stat";
  }

  // ---- controls ----

  private bind(root: HTMLElement): void {
    for (const button of root.querySelectorAll<HTMLButtonElement>("[data-tool]")) {
      button.addEventListener("click", () => this.onTool(button.dataset.tool as ToolName));
    }
    for (const button of root.querySelectorAll<HTMLElement>("[data-monitor]")) {
      button.addEventListener("click", () => this.chooseMonitor(button.dataset.monitor ?? ""));
    }
    const select = (id: string) => root.querySelector<HTMLSelectElement>(`#${id}`);
    select("resolution")?.addEventListener("change", (e) => {
      this.resolution = (e.target as HTMLSelectElement).value;
      this.edited = true;
    });
    select("fps")?.addEventListener("change", (e) => {
      this.fps = (e.target as HTMLSelectElement).value;
      this.edited = true;
    });
    const fields = () => ({
      resolution: select("resolution")?.value,
      fps: select("fps")?.value,
      monitor: select("monitor")?.value,
    });
    root.querySelector("#applyCapture")?.addEventListener("click", () => {
      const f = fields();
      this.applyCapture(f.resolution ?? "automatic", f.fps ?? "automatic", f.monitor ?? this.monitor);
    });
    select("monitor")?.addEventListener("change", () => {
      const f = fields();
      this.applyCapture(f.resolution ?? this.resolution, f.fps ?? this.fps, f.monitor ?? this.monitor);
    });
    const clipPanel = root.querySelector("#clipPanel");
    if (clipPanel) {
      bindClipboardActions(clipPanel, () => this.context.table(), (failed) => {
        if (failed) this.context.noteClipboard(failed);
        this.context.onChange();
      });
    }
    // Taking the screen back: the stage waits for the whole picture the back end asks for.
    root.querySelector("#btnScreenHere")?.addEventListener("click", () => {
      void this.context.screen().attach();
      this.context.onChange();
    });
    root.querySelector("#waitingTransfers")?.addEventListener("click", () => {
      this.showFiles();
      this.context.onChange();
    });
    root.querySelector("#btnFullscreen")?.addEventListener("click", () => this.toggleFullscreen(root));
    this.watchFullscreen();
    root.querySelector("#btnDisconnect")?.addEventListener("click", () => void this.disconnect());
  }

  /** Ends the session, asked first while transfers are open: the end cuts them short. */
  private async disconnect(): Promise<void> {
    if (!await confirmEndingTransfers(this.context.table(), this.context.files.transfers, this.t("viewer.disconnect"))) return;
    await this.context.runViewerCommand("disconnect_viewer_session");
  }

  private applyCapture(resolution: string, fps: string, monitor: string): void {
    this.resolution = resolution;
    this.fps = fps;
    this.monitor = monitor;
    this.edited = false;
    void this.context.runViewerCommand("set_capture_settings", { resolution, fps, monitor });
  }

  private chooseMonitor(monitor: string): void {
    this.filesMode = false;
    if (monitor === this.monitor || this.monitors.length === 0) {
      this.context.onChange();
      return;
    }
    this.applyCapture(this.resolution, this.fps, monitor);
  }

  private onTool(name: ToolName): void {
    switch (name) {
      case "toggleMouse":
        this.mouseOn = !this.mouseOn;
        break;
      case "toggleKeyboard":
        this.keyboardOn = !this.keyboardOn;
        break;
      case "toggleFiles":
        this.filesMode = !this.filesMode;
        if (this.filesMode) this.settingsOpen = this.clipboardOpen = false;
        break;
      case "toggleClipboard":
        this.clipboardOpen = !this.clipboardOpen;
        if (this.clipboardOpen) this.filesMode = this.settingsOpen = false;
        break;
      case "toggleSettings":
        this.settingsOpen = !this.settingsOpen;
        if (this.settingsOpen) this.filesMode = this.clipboardOpen = false;
        break;
      case "toggleAudio": {
        const sound = this.context.sound;
        sound.setMuted(!sound.muted);
        sound.unlock();
        writeSetting(SETTING_REMOTE_AUDIO, sound.muted ? "off" : "on");
        break;
      }
      case "toggleChat": {
        // A chat the page shows out of view (after the page's end, or outside full screen) is brought into view.
        const windows = this.context.pageWindows;
        if (windows?.shows("chat") && !windows.inView("chat")) {
          windows.reveal("chat");
        } else if (this.chatOpen) {
          invoke("hide_chat_window").catch(() => {});
        } else {
          invoke("show_chat_window").then(() => windows?.reveal("chat"), () => {});
          invoke("send_chat_signal", { kind: "open" }).catch(() => {});
        }
        return;
      }
    }
    this.context.onChange();
  }

  /**
   * Full screen is asked of the window's content element, which every redraw keeps (only
   * its children are rebuilt), so a redraw does not leave it; the top bar then waits at
   * the top edge and comes down on pointer or focus, the way out.
   */
  private toggleFullscreen(root: HTMLElement): void {
    if (document.fullscreenElement) {
      document.exitFullscreen().catch(() => {});
      return;
    }
    root.requestFullscreen().catch(() => {});
  }

  private fullscreenWatched = false;

  /** The full-screen button shows the state without a redraw. */
  private watchFullscreen(): void {
    if (this.fullscreenWatched) return;
    this.fullscreenWatched = true;
    document.addEventListener("fullscreenchange", () => {
      this.root?.querySelector("#btnFullscreen")?.setAttribute("aria-pressed", String(document.fullscreenElement !== null));
    });
  }
}
