// The operator-side records as the back end sends them, checked before a view reads
// them: a field of the wrong type reads as its empty value, and a value that is not a
// record at all as nothing. Values that come from the host (statistics, monitors) are
// bounded here too.

import type { DeviceSummary, MonitorInfo, RemoteMonitors, StreamStats, ViewerState } from "../commands";
import { fingerprintOf } from "../fingerprint";
import { parseSessionEnd } from "../session_end";

type Fields = Record<string, unknown>;

function record(value: unknown): Fields | null {
  return typeof value === "object" && value !== null && !Array.isArray(value) ? (value as Fields) : null;
}
const text = (value: unknown): string => (typeof value === "string" ? value : "");
const flag = (value: unknown): boolean => value === true;
/** A whole number from 0 to 2^32 − 1; anything else is 0. */
const whole = (value: unknown): number =>
  typeof value === "number" && Number.isInteger(value) && value >= 0 && value <= 0xffffffff ? value : 0;

function parseDeviceSummary(value: unknown): DeviceSummary | null {
  const fields = record(value);
  if (!fields) return null;
  const time = fields.lastAttemptUnixMs;
  return {
    displayId: text(fields.displayId),
    name: text(fields.name),
    favorite: flag(fields.favorite),
    lastStatus: text(fields.lastStatus),
    lastAttemptUnixMs: typeof time === "number" && Number.isFinite(time) && time >= 0 ? time : 0,
    hostFingerprint: fingerprintOf(fields.hostFingerprint),
  };
}

function deviceList(value: unknown): DeviceSummary[] {
  if (!Array.isArray(value)) return [];
  return value.map(parseDeviceSummary).filter((entry): entry is DeviceSummary => entry !== null);
}

export function parseViewerState(value: unknown): ViewerState | null {
  const fields = record(value);
  if (!fields) return null;
  return {
    status: text(fields.status),
    username: text(fields.username),
    deviceName: text(fields.deviceName),
    hasPassword: flag(fields.hasPassword),
    recent: deviceList(fields.recent),
    favorites: deviceList(fields.favorites),
    channelEncrypted: flag(fields.channelEncrypted),
    screenSharing: flag(fields.screenSharing),
    mouseEnabled: flag(fields.mouseEnabled),
    keyboardEnabled: flag(fields.keyboardEnabled),
    filesEnabled: flag(fields.filesEnabled),
    clipboardEnabled: flag(fields.clipboardEnabled),
    chatEnabled: flag(fields.chatEnabled),
    captureResolution: text(fields.captureResolution),
    captureFps: text(fields.captureFps),
    captureMonitor: text(fields.captureMonitor),
    hostFingerprint: fingerprintOf(fields.hostFingerprint),
    hostFirstContact: flag(fields.hostFirstContact),
    sessionEnd: parseSessionEnd(fields.sessionEnd),
  };
}

export const EMPTY_VIEWER_STATE: ViewerState = parseViewerState({ status: "idle" })!;

export function parseStreamStats(value: unknown): StreamStats | null {
  const fields = record(value);
  if (!fields) return null;
  return {
    width: whole(fields.width),
    height: whole(fields.height),
    fps: whole(fields.fps),
    pingMs: whole(fields.pingMs),
    bitrateKbps: whole(fields.bitrateKbps),
    latencyMs: whole(fields.latencyMs),
    packetLossPct: whole(fields.packetLossPct),
    connectionQuality: text(fields.connectionQuality),
  };
}

/** At most this many monitors of a host are listed. */
export const MAX_MONITORS = 16;

/** The host's monitor list; entries without a whole index are left out. */
export function parseRemoteMonitors(value: unknown): RemoteMonitors | null {
  const fields = record(value);
  if (!fields) return null;
  const monitors: MonitorInfo[] = [];
  for (const item of Array.isArray(fields.monitors) ? fields.monitors : []) {
    const monitor = record(item);
    if (!monitor || !Number.isInteger(monitor.index) || (monitor.index as number) < 0) continue;
    if (monitors.length === MAX_MONITORS) break;
    monitors.push({
      index: monitor.index as number,
      width: whole(monitor.width),
      height: whole(monitor.height),
      primary: flag(monitor.primary),
    });
  }
  return { monitors, selected: text(fields.selected) };
}

/** The code-to-text map of `get_session_thumbs` and `recent_presence`; other values are left out. */
export function parseTextMap(value: unknown, accept: (text: string) => boolean): Map<string, string> {
  const result = new Map<string, string>();
  const fields = record(value);
  if (!fields) return result;
  for (const [key, item] of Object.entries(fields)) {
    if (typeof item === "string" && accept(item)) result.set(key, item);
  }
  return result;
}
