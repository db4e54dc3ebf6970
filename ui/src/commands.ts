// The back-end commands the front end calls: each name with its argument object and
// the JSON its answer carries, as the back end writes them. `invoke` is the typed way
// to call one; a command without `args` takes no argument object.
import { invokeCommand } from "./bridge";
import type { Branding } from "./theme";

/** What program is running. */
export interface BuildInfo {
  appKind: "client" | "viewer" | "velmarot";
  appName: string;
  version: string;
  phase: number;
  os: string;
  arch: string;
  debug: boolean;
}

/** The liveness reply. */
export interface BackendPing {
  ok: boolean;
  message: string;
  backend: string;
  phase: number;
  elapsedMs: number;
  unixMs: number;
}

/** The loaded brand record and where it came from. */
export interface BrandingPayload {
  branding: Branding;
  source: string;
}

/** Where the program's files are, and the configured starting language and theme. */
export interface PathsInfo {
  configSource: string;
  brandingSource: string;
  logDirectory: string;
  dataDirectory: string;
  locale: string;
  theme: string;
}

/** The host's last presence outcome. */
export interface DirectoryStatus {
  state: "idle" | "online" | "rejected" | "unreachable" | "unconfigured";
}

export interface ElevationStatus {
  supported: boolean;
  elevated: boolean;
}

/** What the host grants the operator. */
export interface Permissions {
  screen: boolean;
  mouse: boolean;
  keyboard: boolean;
  files: boolean;
  clipboard: boolean;
  chat: boolean;
  admin: boolean;
}

/** The connection request the host is deciding on, or has accepted. */
export interface PendingRequest {
  requestId: string;
  viewerLabel: string;
  createdUnixMs: number;
  testOnly: boolean;
}

export type HostStatus = "waiting" | "incoming" | "accepted";

/** The host's state: the answer of the host commands and the `client-status` payload. */
export interface ClientStatus {
  displayId: string;
  status: HostStatus;
  pendingRequest: PendingRequest | null;
  canAccept: boolean;
  canReject: boolean;
  canDisconnect: boolean;
  channelEncrypted: boolean;
  screenSharing: boolean;
  /** The host has no screen to share (no display): nothing is being shared. */
  screenMissing: boolean;
  permissions: Permissions | null;
  /** The fingerprint of this device's identity key (16 hex digits), empty when not given. */
  fingerprint: string;
}

export interface UnattendedStatus {
  enabled: boolean;
  username: string;
  autostart: boolean;
  lockedOut: boolean;
}

/**
 * Who is connected and since when; the `unattended-notice` payload. `unattended` is false
 * for a session the host's user accepted (its notice stands while the main window is out
 * of view).
 */
export interface UnattendedNotice {
  sessionId: string;
  label: string;
  startedUnixMs: number;
  unattended: boolean;
}

/** One entry of the operator's recent or favourite list. */
export interface DeviceSummary {
  displayId: string;
  name: string;
  favorite: boolean;
  lastStatus: string;
  lastAttemptUnixMs: number;
  /** The fingerprint of the host key pinned for the code (16 hex digits), empty when none. */
  hostFingerprint: string;
}

/** What ended a session: this side, the other side, the lost connection, or its time. */
export type SessionEnd = "local" | "remote" | "lost" | "expired";

/** The operator's state: the answer of the operator commands and the `viewer-status` payload. */
export interface ViewerState {
  status: string;
  username: string;
  deviceName: string;
  hasPassword: boolean;
  recent: DeviceSummary[];
  favorites: DeviceSummary[];
  channelEncrypted: boolean;
  /** The host's stream runs and its permissions share the screen. */
  screenSharing: boolean;
  mouseEnabled: boolean;
  keyboardEnabled: boolean;
  filesEnabled: boolean;
  clipboardEnabled: boolean;
  chatEnabled: boolean;
  /** Empty when the back end did not say. */
  captureResolution: string;
  captureFps: string;
  captureMonitor: string;
  /** The pinned key's fingerprint of the host being reached, empty when none. */
  hostFingerprint: string;
  /** That key was pinned at this connection: the user should compare fingerprints. */
  hostFirstContact: boolean;
  /** What ended the running session that this status reports closed; null otherwise. */
  sessionEnd: SessionEnd | null;
}

/** The stream's figures; the `screen-frame` payload. */
export interface StreamStats {
  width: number;
  height: number;
  fps: number;
  pingMs: number;
  bitrateKbps: number;
  latencyMs: number;
  packetLossPct: number;
  connectionQuality: string;
}

/** One of the host's monitors. */
export interface MonitorInfo {
  index: number;
  width: number;
  height: number;
  primary: boolean;
}

/** The host's monitors and its current monitor selector; the `remote-monitors` payload. */
export interface RemoteMonitors {
  monitors: MonitorInfo[];
  selected: string;
}

/** What the operator asks of the host's capture; every member is one of the offered words. */
export interface CaptureChoice {
  resolution: string;
  fps: string;
  monitor: string;
}

/** Input records the session view sends, as the back end reads them. */
export type MouseEventRecord =
  | { type: "move"; x: number; y: number }
  | { type: "drag"; x: number; y: number; down: boolean }
  | { type: "middleClick"; x: number; y: number }
  | { type: "rightClick"; x: number; y: number }
  | { type: "wheel"; x: number; y: number; delta: number };

/** A physical key pressed or released, or text that came without keys (an input method's result). */
export type KeyboardEventRecord =
  | { type: "keyDown" | "keyUp"; code: string; key: string; ctrl: boolean; alt: boolean; shift: boolean; meta: boolean }
  | { type: "text"; text: string };

/** Codes to texts (thumbnail addresses, presence words), as the back end answers them. */
export type CodeMap = Record<string, unknown>;

/** The maker's web site or a new e-mail to the maker. */
export type LinkKind = "site" | "mail";

export interface CommandMap {
  get_app_info: { result: BuildInfo };
  get_branding: { result: BrandingPayload };
  get_runtime_status: { result: PathsInfo };
  /** The front end's settings kept in the data folder, by their storage names. */
  get_ui_settings: { result: Record<string, string> };
  set_ui_setting: { args: { key: string; value: string }; result: Record<string, string> };
  get_directory_status: { result: DirectoryStatus };
  get_elevation_status: { result: ElevationStatus };
  ping_backend: { result: BackendPing };
  copy_connection_code: { result: null };
  get_client_status: { result: ClientStatus };
  accept_connection: { args: { permissions: Permissions; requestId?: string }; result: ClientStatus };
  reject_connection: { args: { requestId?: string }; result: ClientStatus };
  update_connection_permissions: { args: { permissions: Permissions }; result: ClientStatus };
  disconnect_connection: { result: ClientStatus };
  inject_test_connection_request: { result: ClientStatus };
  get_unattended_status: { result: UnattendedStatus };
  enable_unattended: { args: { username: string; password: string; consent: boolean }; result: UnattendedStatus };
  disable_unattended: { result: UnattendedStatus };
  set_autostart: { args: { enabled: boolean }; result: boolean };
  get_unattended_notice: { result: UnattendedNotice | null };
  open_request_from_toast: { result: null };
  ask_disconnect_in_main_window: { result: null };
  show_chat_window: { result: null };
  get_viewer_state: { result: unknown };
  connect_to_device: { args: { targetId: string; unattendedUser?: string; unattendedPassword?: string }; result: unknown };
  cancel_connection_request: { result: unknown };
  disconnect_viewer_session: { result: unknown };
  toggle_favorite: { args: { targetId: string }; result: unknown };
  save_favorite: { args: { targetId: string; name: string }; result: unknown };
  remove_viewer_entry: { args: { targetId: string }; result: unknown };
  save_operator_profile: { args: { username: string; deviceName: string; password?: string }; result: unknown };
  get_session_thumbs: { args: { targetIds: string[] }; result: CodeMap };
  save_session_thumb: { args: { targetId: string; jpeg: number[] }; result: unknown };
  recent_presence: { args: { targetIds: string[] }; result: CodeMap };
  set_capture_settings: { args: CaptureChoice; result: unknown };
  attach_screen_channel: { args: { channel: string }; result: unknown };
  send_mouse_event: { args: { event: MouseEventRecord }; result: unknown };
  send_keyboard_event: { args: { event: KeyboardEventRecord }; result: unknown };
  hide_chat_window: { result: null };
  send_chat_signal: { args: { kind: string }; result: unknown };
  open_link: { args: { kind: LinkKind }; result: null };
  restart_as_admin: { result: null };
  list_file_transfers: { result: unknown };
  list_local_dir: { args: { path: string }; result: unknown };
  list_remote_dir: { args: { path: string }; result: unknown };
  upload_files: { args: { paths: string[]; remoteDir: string }; result: unknown };
  download_files: { args: { remotePaths: string[]; localDir: string }; result: unknown };
  accept_file_transfer: { args: { transferId: string }; result: unknown };
  reject_file_transfer: { args: { transferId: string }; result: unknown };
  cancel_file_transfer: { args: { transferId: string }; result: unknown };
  start_file_send: { result: unknown };
  push_clipboard_text: { result: unknown };
  request_remote_clipboard: { result: unknown };
  get_chat_role: { result: unknown };
  list_chat_messages: { result: unknown };
  send_chat_message: { args: { text: string }; result: unknown };
  set_chat_compact: { args: { compact: boolean }; result: unknown };
  get_update_status: { result: unknown };
  install_update: { result: unknown };
  send_feedback: { args: { kind: string; message: string; email: string }; result: unknown };
  // Operations on the window that shows the page, answered by the window host.
  window_minimize: { result: null };
  window_toggle_maximize: { result: null };
  window_close: { result: null };
  window_is_maximized: { result: boolean };
  /** Whether the main window offers "Quit" (no tray icon does), and the quit itself. */
  quit_offered: { result: boolean };
  quit_program: { result: null };
  /** How far in from its right edge the program's always-on-top windows cover the calling window. */
  window_covered_right: { result: number };
  /** The windows other than the main one when a browser shows them; null on a desktop. */
  get_browser_windows: { result: unknown };
}

export type CommandName = keyof CommandMap;
export type CommandResult<C extends CommandName> = CommandMap[C]["result"];
type CommandArgs<C extends CommandName> = CommandMap[C] extends { args: infer A extends object } ? [args: A] : [];

/** Calls a back-end command; rejects with the command's user-facing error text. */
export function invoke<C extends CommandName>(cmd: C, ...args: CommandArgs<C>): Promise<CommandResult<C>> {
  return invokeCommand<CommandResult<C>>(cmd, ...args);
}
