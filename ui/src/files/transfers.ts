// File transfers as the views show them: the records the back end reports, checked; the
// size, speed, time-left and percentage texts; the merge of an update into a list; and
// one transfer's row with its actions.
import { backendText } from "../backend_texts";
import { invoke } from "../commands";
import { html, setHtml, type Html } from "../html";
import { formatNumber } from "../i18n";

export interface TransferRecord {
  transferId: string;
  name: string;
  size: number;
  bytesDone: number;
  direction: string;
  status: string;
  speedBps: number;
  etaSecs: number;
  /** Absent when the back end did not say. */
  path?: string;
  error: string;
  byRemote: boolean;
  /** A file of a clipboard batch: it moves only while the clipboard is permitted too. */
  clipboard: boolean;
}

type Fields = Record<string, unknown>;

export function record(value: unknown): Fields | null {
  return typeof value === "object" && value !== null && !Array.isArray(value) ? (value as Fields) : null;
}
export const text = (value: unknown): string => (typeof value === "string" ? value : "");
/** A finite number at or above 0; anything else is 0. */
export const amount = (value: unknown): number =>
  typeof value === "number" && Number.isFinite(value) && value >= 0 ? value : 0;

/** A record without a transfer ID is nothing. */
export function parseTransferRecord(value: unknown): TransferRecord | null {
  const fields = record(value);
  if (!fields || text(fields.transferId) === "") return null;
  const parsed: TransferRecord = {
    transferId: text(fields.transferId),
    name: text(fields.name),
    size: amount(fields.size),
    bytesDone: amount(fields.bytesDone),
    direction: text(fields.direction),
    status: text(fields.status),
    speedBps: amount(fields.speedBps),
    etaSecs: typeof fields.etaSecs === "number" && Number.isFinite(fields.etaSecs) ? fields.etaSecs : 0,
    error: text(fields.error),
    byRemote: fields.byRemote === true,
    clipboard: fields.clipboard === true,
  };
  if (typeof fields.path === "string") parsed.path = fields.path;
  return parsed;
}

/**
 * The reason of a "denied" record: a file-transfer message came while file transfer was
 * not permitted. It names no transfer, so it is told to the user instead of listed.
 */
export function deniedReason(value: unknown): string | null {
  const fields = record(value);
  if (!fields || text(fields.transferId) !== "" || fields.status !== "denied") return null;
  return text(fields.error);
}

export function parseTransferList(value: unknown): TransferRecord[] {
  if (!Array.isArray(value)) return [];
  return value.map(parseTransferRecord).filter((r): r is TransferRecord => r !== null);
}

const KIB = 1024;

/** 1536 → "1,5 KB" in Turkish, "1.5 KB" in English; below 1 KiB the byte count and "B". */
export function formatSize(bytes: number, language: string): string {
  const n = amount(bytes);
  if (n < KIB) return `${Math.floor(n)} B`;
  if (n < KIB ** 2) return `${formatNumber(n / KIB, language, 1)} KB`;
  if (n < KIB ** 3) return `${formatNumber(n / KIB ** 2, language, 1)} MB`;
  return `${formatNumber(n / KIB ** 3, language, 2)} GB`;
}

export function formatSpeed(bytesPerSecond: number, language: string): string {
  return `${formatSize(bytesPerSecond, language)}/s`;
}

/** "—" when unknown, "45s" under a minute, else "2m 5s". */
export function formatEta(seconds: number): string {
  if (!(seconds > 0)) return "—";
  const whole = Math.round(seconds);
  if (whole < 60) return `${whole}s`;
  return `${Math.floor(whole / 60)}m ${whole % 60}s`;
}

/** Statuses after which a transfer never moves again. */
const ENDED = new Set(["completed", "cancelled", "rejected", "failed"]);

/**
 * Whole percent of the size done; 0 while the size is unknown. 100 only once every byte is done, and never for
 * a transfer that ended without completing (`status`), such as one cancelled after its last byte.
 */
export function progressPercent(done: number, size: number, status = ""): number {
  if (!(size > 0)) return 0;
  const percent = Math.min(100, Math.round((amount(done) * 100) / size));
  const short = amount(done) < size || (ENDED.has(status) && status !== "completed");
  return short ? Math.min(99, percent) : percent;
}

export const TRANSFER_STATUS_KEYS: Readonly<Record<string, string>> = {
  offered: "files.statusOffered",
  pending: "files.statusPending",
  transferring: "files.statusTransferring",
  completed: "files.statusCompleted",
  cancelled: "files.statusCancelled",
  rejected: "files.statusRejected",
  failed: "files.statusFailed",
  denied: "files.statusDenied",
};

/** The status word's text, or the word itself when it has none. */
export function statusText(t: (key: string) => string, status: string): string {
  return Object.hasOwn(TRANSFER_STATUS_KEYS, status) ? t(TRANSFER_STATUS_KEYS[status]) : status;
}

/** Whether the transfer is still under way: offered, asked for or moving. */
export function isOpenTransfer(r: TransferRecord): boolean {
  return r.status === "offered" || r.status === "pending" || r.status === "transferring";
}

/** The back end's reason for the transfers a session's end cut short. */
const SESSION_ENDED = "Oturum sona erdi.";

/** Whether the record tells of a transfer that the end of its session cut short. */
export function endedWithSession(r: TransferRecord): boolean {
  return r.status === "failed" && r.error === SESSION_ENDED;
}

/**
 * The list with the record merged in: an update replaces its transfer (keeping a known
 * name, size and path that the update leaves out, and the remote origin once known); a
 * new transfer goes first. Reports of a moving transfer can arrive after the one that
 * ended it (the back end sends them from several threads): they change nothing.
 */
export function mergeTransfer(list: readonly TransferRecord[], update: TransferRecord): TransferRecord[] {
  const at = list.findIndex((r) => r.transferId === update.transferId);
  if (at < 0) return [update, ...list];
  const old = list[at];
  if (ENDED.has(old.status) && !ENDED.has(update.status)) return [...list];
  const merged: TransferRecord = {
    ...update,
    name: update.name === "" ? old.name : update.name,
    size: update.size === 0 ? old.size : update.size,
    byRemote: old.byRemote || update.byRemote,
    clipboard: old.clipboard || update.clipboard,
  };
  if (update.path === undefined && old.path !== undefined) merged.path = old.path;
  const next = [...list];
  next[at] = merged;
  return next;
}

/**
 * Buttons of a row: by status, each naming its action. While the transfer waits for a
 * permission (`waiting`) an offer cannot be taken, only refused.
 */
function actionsHtml(t: (key: string) => string, r: TransferRecord, waiting: boolean): Html | null {
  const button = (action: string, cls: string, key: string) =>
    html`<button class="file-act ${cls}" data-file-act="${action}" data-transfer="${r.transferId}">${t(key)}</button>`;
  if (r.status === "offered") {
    const reject = button("reject", "danger", "files.reject");
    return waiting ? reject : html`${button("accept", "primary", "files.accept")}${reject}`;
  }
  if (r.status === "transferring" || r.status === "pending") return button("cancel", "danger", "files.cancel");
  return null;
}

/** The session's permissions that govern transfers: files for all, the clipboard too for a clipboard batch's files. */
export interface TransferPermissions {
  files: boolean;
  clipboard: boolean;
}

/** The status text key of an open transfer that waits for a permission, or null when it may move. */
export function waitingKey(r: TransferRecord, permitted: TransferPermissions): string | null {
  if (!isOpenTransfer(r)) return null;
  if (!permitted.files) return "files.statusWaiting";
  return r.clipboard && !permitted.clipboard ? "files.statusWaitingClipboard" : null;
}

/**
 * The text key of the note on a transfer the peer started, told as what became of the file: copied or uploaded
 * once completed, under way while it moves, wanted while it waits (offered, asked for, or held by a permission),
 * and for one that ended otherwise what stays: a file sent stays unchanged here, and a file received is not
 * kept (what had arrived of it was removed).
 */
export function remoteOriginKey(r: TransferRecord, waiting: boolean): string {
  const sent = r.direction === "send";
  if (r.status === "completed") return sent ? "files.remoteDownloaded" : "files.remoteUploaded";
  if (ENDED.has(r.status)) {
    if (sent) return "files.remoteDownloadStopped";
    return r.bytesDone > 0 ? "files.remoteUploadRemoved" : "files.remoteUploadNotSaved";
  }
  if (r.status === "transferring" && !waiting) return sent ? "files.remoteDownloading" : "files.remoteUploading";
  return sent ? "files.remoteDownloadWaits" : "files.remoteUploadWaits";
}

/**
 * A row's texts and progress, sizes in `language`; every text from the record is escaped by `html`. An ended
 * transfer shows only how far it came: the same on both sides, where speeds differ; so does one that waits
 * for a permission (`waiting`, the key of its text), which moves nothing meanwhile.
 */
function transferInfoHtml(
  t: (key: string) => string, r: TransferRecord, language: string, waiting: string | null,
): Html {
  const percent = progressPercent(r.bytesDone, r.size, r.status);
  const origin = r.byRemote ? html`<div class="file-origin">${t(remoteOriginKey(r, waiting !== null))}</div>` : "";
  const pace = ENDED.has(r.status) || waiting ? ""
    : html`${formatSpeed(r.speedBps, language)} · ${t("files.eta")} ${formatEta(r.etaSecs)} · `;
  const status = waiting ? t(waiting) : statusText(t, r.status);
  return html`<div class="file-row-head"><strong class="file-name">${r.name || "—"}</strong>
      <span class="file-status">${status}</span></div>
    ${origin}
    <div class="file-meta muted">${formatSize(r.bytesDone, language)} / ${formatSize(r.size, language)} · ${
      pace}<span class="file-percent">${percent}%</span></div>
    <progress class="file-progress" max="100" value="${percent}" aria-label="${r.name || "—"}"></progress>
    ${r.path ? html`<div class="file-path muted" title="${r.path}">${r.path}</div>` : ""}
    ${r.error ? html`<div class="note">${backendText(r.error, t)}</div>` : ""}`;
}

/** The markup of each row's buttons as last drawn: they are drawn again only when it changes. */
const drawnActions = new WeakMap<HTMLElement, string>();

/**
 * Draws the record into its row: texts and progress anew, the buttons only when they change. An open
 * transfer waits while a permission that governs it is not given (`permitted`).
 */
function fillTransferRow(
  t: (key: string) => string, row: HTMLElement, r: TransferRecord, language: string, permitted: TransferPermissions,
): void {
  const waiting = waitingKey(r, permitted);
  row.dataset.status = r.status;
  row.classList.toggle("waiting", waiting !== null);
  setHtml(row.querySelector(".file-info")!, transferInfoHtml(t, r, language, waiting));
  const actions = actionsHtml(t, r, waiting !== null);
  const markup = actions?.markup ?? "";
  if (drawnActions.get(row) === markup) return;
  drawnActions.set(row, markup);
  row.querySelector(".file-actions")?.remove();
  if (!actions) return;
  const holder = document.createElement("div");
  holder.className = "file-actions";
  setHtml(holder, actions);
  row.append(holder);
}

function newTransferRow(transferId: string): HTMLElement {
  const row = document.createElement("div");
  row.className = "file-row";
  row.dataset.transferRow = transferId;
  setHtml(row, html`<div class="file-info"></div>`);
  return row;
}

/**
 * Shows the records as rows of `list`, in their order (sizes in `language`), or `empty` when there are none. A
 * transfer already shown keeps its row and its buttons (only texts and progress change),
 * so that a press on a button is not lost to the many progress reports of a transfer.
 * While a permission that governs a transfer is not given (`permitted`), its open transfers show that they wait
 * for it.
 */
export function showTransferRows(
  list: HTMLElement, t: (key: string) => string, records: readonly TransferRecord[], empty: Html,
  language: string, permitted: TransferPermissions = { files: true, clipboard: true },
): void {
  if (records.length === 0) {
    setHtml(list, empty);
    return;
  }
  const shown = new Map<string, HTMLElement>();
  for (const child of list.children) {
    if (child instanceof HTMLElement && child.dataset.transferRow !== undefined) shown.set(child.dataset.transferRow, child);
  }
  const placed = new Set<string>();
  let at = 0;
  for (const r of records) {
    if (placed.has(r.transferId)) continue;
    placed.add(r.transferId);
    const row = shown.get(r.transferId) ?? newTransferRow(r.transferId);
    fillTransferRow(t, row, r, language, permitted);
    // Rows already in order stay where they are; a new one goes into its place.
    if (list.children[at] !== row) list.insertBefore(row, list.children[at] ?? null);
    at++;
  }
  while (list.children.length > at) list.lastElementChild!.remove();
}

export const FILE_ACTION_COMMANDS = {
  accept: "accept_file_transfer",
  reject: "reject_file_transfer",
  cancel: "cancel_file_transfer",
} as const;

/** Runs the action of a row's button; resolves once the back end answered, either way. */
export async function runFileAction(button: HTMLElement): Promise<void> {
  const transferId = button.dataset.transfer ?? "";
  const action = button.dataset.fileAct;
  const cmd = action === "accept" ? FILE_ACTION_COMMANDS.accept
    : action === "reject" ? FILE_ACTION_COMMANDS.reject : FILE_ACTION_COMMANDS.cancel;
  await invoke(cmd, { transferId }).catch(() => {});
}
