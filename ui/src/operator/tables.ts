// The operator panel's fixed tables and the rules on codes: each shown status picks a
// text key and a class from these rows, so a class name never comes from a value.
import type { DeviceSummary, ViewerState } from "../commands";
import { OPERATOR_END_KEYS } from "../session_end";

export interface StatusRow {
  className: "badge" | "badge pending" | "badge error" | "badge idle";
  key: string;
  noteKey: string;
}

const OPERATOR_STATUS: Readonly<Record<string, StatusRow>> = {
  online: { className: "badge", key: "viewer.statusOnline", noteKey: "viewer.onlineNote" },
  requestPending: { className: "badge pending", key: "viewer.statusRequestPending", noteKey: "viewer.requestPendingNote" },
  requestAccepted: { className: "badge", key: "viewer.statusRequestAccepted", noteKey: "viewer.requestAcceptedNote" },
  requestRejected: { className: "badge error", key: "viewer.statusRequestRejected", noteKey: "viewer.requestRejectedNote" },
  requestBusy: { className: "badge error", key: "viewer.statusRequestBusy", noteKey: "viewer.requestBusyNote" },
  requestExpired: { className: "badge error", key: "viewer.statusRequestExpired", noteKey: "viewer.requestExpiredNote" },
  requestClosed: { className: "badge error", key: "viewer.statusRequestClosed", noteKey: "viewer.requestClosedNote" },
  sessionOpen: { className: "badge", key: "viewer.statusSessionOpen", noteKey: "viewer.sessionOpenNote" },
  offline: { className: "badge error", key: "viewer.statusOffline", noteKey: "viewer.offlineNote" },
  notFound: { className: "badge error", key: "viewer.statusNotFound", noteKey: "viewer.notFoundNote" },
  unreachable: { className: "badge error", key: "viewer.statusUnreachable", noteKey: "viewer.unreachableNote" },
  notDispatched: { className: "badge error", key: "viewer.statusNotSent", noteKey: "viewer.notSentNote" },
  idle: { className: "badge idle", key: "viewer.statusIdle", noteKey: "viewer.architectureNote" },
  hostKeyRefused: { className: "badge error", key: "viewer.statusHostKeyRefused", noteKey: "viewer.hostKeyRefusedNote" },
};
const OTHER_STATUS: StatusRow = { className: "badge error", key: "viewer.statusIdle", noteKey: "viewer.architectureNote" };

/**
 * An unattended attempt as the page follows it: its credentials went with the request and
 * the host's verdict is awaited, or the host refused them.
 */
export type UnattendedAttempt = "none" | "waiting" | "refused";

/** The statuses in which an unattended attempt still waits for the host's verdict. */
const AWAITING_VERDICT = new Set(["requestPending", "requestAccepted", "sessionOpen"]);

const UNATTENDED_WAITING: StatusRow = {
  className: "badge pending", key: "viewer.statusUnattendedWaiting", noteKey: "viewer.unattendedWaitingNote",
};
const UNATTENDED_REFUSED: StatusRow = {
  className: "badge error", key: "viewer.statusUnattendedRefused", noteKey: "viewer.unattendedRefusedNote",
};

/** Whether a request or the session it opened is under way in this status. */
export function attemptUnderWay(status: string): boolean {
  return AWAITING_VERDICT.has(status);
}

/** Whether the attempt waits for the host's verdict in this status. */
export function awaitingVerdict(attempt: UnattendedAttempt, status: string): boolean {
  return attempt === "waiting" && AWAITING_VERDICT.has(status);
}

/** Badge, text and note of the operator's status under the connect card. */
export function operatorStatusRow(
  state: Pick<ViewerState, "status" | "sessionEnd">, attempt: UnattendedAttempt = "none",
): StatusRow {
  const { status } = state;
  if (awaitingVerdict(attempt, status)) return UNATTENDED_WAITING;
  if (attempt === "refused" && !AWAITING_VERDICT.has(status)) return UNATTENDED_REFUSED;
  // A running session closed as any request, with what ended it: in red only when the
  // connection was lost, since an end that a side chose is no error.
  if (status === "requestClosed" && state.sessionEnd) {
    const className = state.sessionEnd === "lost" ? "badge error" : "badge idle";
    return { ...OPERATOR_STATUS.requestClosed, className, noteKey: OPERATOR_END_KEYS[state.sessionEnd] };
  }
  return Object.hasOwn(OPERATOR_STATUS, status) ? OPERATOR_STATUS[status] : OTHER_STATUS;
}

/**
 * The attempt after a new operator status: a waiting one that can no longer get a verdict
 * is over, and a refusal is shown only until the next request or session.
 */
export function attemptAfterStatus(attempt: UnattendedAttempt, status: string): UnattendedAttempt {
  if (attempt === "waiting" && !AWAITING_VERDICT.has(status)) return "none";
  if (attempt === "refused" && AWAITING_VERDICT.has(status)) return "none";
  return attempt;
}

const ENTRY_STATUS_KEYS: Readonly<Record<string, string>> = {
  saved: "viewer.statusSaved",
  notDispatched: "viewer.statusAttempt",
  online: "viewer.statusOnline",
  offline: "viewer.statusOffline",
  notFound: "viewer.statusNotFound",
  unreachable: "viewer.statusUnreachable",
  requestPending: "viewer.statusRequestPending",
  requestAccepted: "viewer.statusRequestAccepted",
  requestRejected: "viewer.statusRequestRejected",
  requestBusy: "viewer.statusRequestBusy",
  requestExpired: "viewer.statusRequestExpired",
  requestClosed: "viewer.statusRequestClosed",
  requestCancelled: "viewer.statusCancelled",
  sessionOpen: "viewer.statusSessionOpen",
  hostKeyRefused: "viewer.statusHostKeyRefused",
};

/** The text of an address-book entry's last status: a locale text, or the value itself. */
export function entryStatusText(status: string, t: (key: string) => string): string {
  return Object.hasOwn(ENTRY_STATUS_KEYS, status) ? t(ENTRY_STATUS_KEYS[status]) : status;
}

/** Whether a connection request is under way, so no new one may start. */
export function requestInFlight(status: string): boolean {
  return status === "requestPending" || status === "requestAccepted";
}

/** A code reduced to its digits; every comparison between codes uses these. */
export function codeDigits(code: string): string {
  return code.replace(/\D/g, "");
}

/** Only a nine-digit code is a device's code. */
export function isDeviceCode(digits: string): boolean {
  return /^\d{9}$/.test(digits);
}

export const RECENT_STRIP_MAX = 8;
export const THUMB_FETCH_MAX = 16;

/** Recent entries that earn a place in the strip: a thumbnail, or a session that came about. */
export function recentStripItems(recent: readonly DeviceSummary[], hasThumb: (digits: string) => boolean): DeviceSummary[] {
  const shown = new Set(["sessionOpen", "requestClosed", "requestAccepted"]);
  return recent
    .filter((entry) => hasThumb(codeDigits(entry.displayId)) || shown.has(entry.lastStatus))
    .slice(0, RECENT_STRIP_MAX);
}

/** The codes whose thumbnails are asked for, and their key: the first 16 recent codes. */
export function thumbnailRequest(recent: readonly DeviceSummary[]): { ids: string[]; key: string } {
  const ids = recent.slice(0, THUMB_FETCH_MAX).map((entry) => codeDigits(entry.displayId));
  return { ids, key: ids.join(",") };
}

/** The device of the session: the first recent entry with an open session, else the one before, else the typed code. */
export function sessionDeviceCode(recent: readonly DeviceSummary[], previous: string, typed: string): string {
  const open = recent.find((entry) => entry.lastStatus === "sessionOpen");
  return open ? open.displayId : previous || typed;
}

export type Presence = "online" | "offline" | "unknown";

export function presenceOf(text: string | undefined): Presence {
  return text === "online" || text === "offline" ? text : "unknown";
}

export const PRESENCE_KEYS: Readonly<Record<Presence, string>> = {
  online: "recent.online",
  offline: "recent.offline",
  unknown: "recent.unknown",
};

/** The address form of a stored thumbnail; nothing else is put into an image's source. */
export const THUMB_ADDRESS_PREFIX = "data:image/jpeg;base64,";

export function isThumbAddress(text: string): boolean {
  return text.startsWith(THUMB_ADDRESS_PREFIX) && /^[A-Za-z0-9+/]*={0,2}$/.test(text.slice(THUMB_ADDRESS_PREFIX.length));
}
