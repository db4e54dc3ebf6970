// The host-side records as the back end sends them, checked before a view reads them:
// a field of the wrong type reads as its empty value, an unknown status word as
// "waiting", and a value that is not a record at all as nothing.
import type {
  ClientStatus, HostStatus, PendingRequest, Permissions, SessionEnd, UnattendedNotice, UnattendedStatus,
} from "../commands";
import { fingerprintOf } from "../fingerprint";
import { parseSessionEnd } from "../session_end";

type Fields = Record<string, unknown>;

function record(value: unknown): Fields | null {
  return typeof value === "object" && value !== null && !Array.isArray(value) ? (value as Fields) : null;
}
const text = (value: unknown): string => (typeof value === "string" ? value : "");
const flag = (value: unknown): boolean => value === true;
/** A non-negative whole number of milliseconds; anything else is 0. */
const millis = (value: unknown): number =>
  typeof value === "number" && Number.isFinite(value) && value >= 0 ? Math.floor(value) : 0;

export const PERMISSION_NAMES = ["screen", "mouse", "keyboard", "files", "clipboard", "chat", "admin"] as const;
export type PermissionName = (typeof PERMISSION_NAMES)[number];

function permissionsFrom(fill: (name: PermissionName) => boolean): Permissions {
  return Object.fromEntries(PERMISSION_NAMES.map((name) => [name, fill(name)])) as unknown as Permissions;
}

/** What a status without permissions shows: the screen only. */
export const DEFAULT_PERMISSIONS: Permissions = permissionsFrom((name) => name === "screen");
/** What an incoming request's grid starts with: everything. */
export const REQUEST_PRESET: Permissions = permissionsFrom(() => true);

export function parsePermissions(value: unknown): Permissions | null {
  const fields = record(value);
  return fields ? permissionsFrom((name) => flag(fields[name])) : null;
}

const HOST_STATUSES: readonly HostStatus[] = ["waiting", "incoming", "accepted"];

function parsePendingRequest(value: unknown): PendingRequest | null {
  const fields = record(value);
  if (!fields) return null;
  return {
    requestId: text(fields.requestId),
    viewerLabel: text(fields.viewerLabel),
    createdUnixMs: millis(fields.createdUnixMs),
    testOnly: flag(fields.testOnly),
  };
}

export function parseClientStatus(value: unknown): ClientStatus | null {
  const fields = record(value);
  if (!fields) return null;
  const status = HOST_STATUSES.find((s) => s === fields.status) ?? "waiting";
  return {
    displayId: text(fields.displayId),
    status,
    pendingRequest: parsePendingRequest(fields.pendingRequest),
    canAccept: flag(fields.canAccept),
    canReject: flag(fields.canReject),
    canDisconnect: flag(fields.canDisconnect),
    channelEncrypted: flag(fields.channelEncrypted),
    screenSharing: flag(fields.screenSharing),
    screenMissing: flag(fields.screenMissing),
    permissions: parsePermissions(fields.permissions),
    fingerprint: fingerprintOf(fields.fingerprint),
  };
}

export function parseUnattendedStatus(value: unknown): UnattendedStatus | null {
  const fields = record(value);
  if (!fields) return null;
  return {
    enabled: flag(fields.enabled),
    username: text(fields.username),
    autostart: flag(fields.autostart),
    lockedOut: flag(fields.lockedOut),
  };
}

export function parseUnattendedNotice(value: unknown): UnattendedNotice | null {
  const fields = record(value);
  if (!fields) return null;
  return {
    sessionId: text(fields.sessionId),
    label: text(fields.label),
    startedUnixMs: millis(fields.startedUnixMs),
    unattended: flag(fields.unattended),
  };
}

export type DirectoryState = "idle" | "online" | "unreachable" | "rejected" | "unconfigured";
const DIRECTORY_STATES: readonly DirectoryState[] = ["idle", "online", "unreachable", "rejected", "unconfigured"];

/** The `state` of a directory status; anything unknown is "idle". */
export function parseDirectoryState(value: unknown): DirectoryState {
  const state = record(value)?.state;
  return DIRECTORY_STATES.find((s) => s === state) ?? "idle";
}

/** What ended the session, from a `session-ended` payload's `reason`; null when it names none of the ends. */
export function sessionEndedReason(value: unknown): SessionEnd | null {
  return parseSessionEnd(record(value)?.reason);
}

