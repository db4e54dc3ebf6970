// The host panel's fixed tables: each shown state picks a text key and a class from
// these rows, so a class name never comes from a value.
import type { HostStatus, SessionEnd } from "../commands";
import { HOST_END_KEYS } from "../session_end";
import type { DirectoryState } from "./payloads";

export interface StatusBadge {
  key: string;
  className: "badge pending" | "badge" | "badge idle";
}

const BADGES: Record<HostStatus, StatusBadge> = {
  incoming: { key: "client.statusIncoming", className: "badge pending" },
  accepted: { key: "client.statusAccepted", className: "badge" },
  waiting: { key: "client.statusWaiting", className: "badge idle" },
};

export function statusBadge(status: HostStatus): StatusBadge {
  return Object.hasOwn(BADGES, status) ? BADGES[status] : BADGES.waiting;
}

export interface ServerLine {
  key: string;
  dot: "ok" | "error" | "idle";
}

const SERVER_LINES: Record<DirectoryState, ServerLine> = {
  online: { key: "client.serverOnline", dot: "ok" },
  unreachable: { key: "client.serverUnreachable", dot: "error" },
  rejected: { key: "client.serverRejected", dot: "error" },
  unconfigured: { key: "client.serverUnconfigured", dot: "idle" },
  idle: { key: "client.serverIdle", dot: "idle" },
};

export function serverLine(state: DirectoryState): ServerLine {
  return Object.hasOwn(SERVER_LINES, state) ? SERVER_LINES[state] : SERVER_LINES.idle;
}

/** The notice after the hosted session ended: what ended it; an end not named is the other side's. */
export function sessionEndedKey(end: SessionEnd | null): string {
  return HOST_END_KEYS[end ?? "remote"];
}

/** The label key of each permission box, in grid order. */
export const PERMISSION_LABELS = {
  screen: "client.permScreen",
  mouse: "client.permMouse",
  keyboard: "client.permKeyboard",
  files: "client.permFiles",
  clipboard: "client.permClipboard",
  chat: "client.permChat",
  admin: "client.permAdmin",
} as const;
