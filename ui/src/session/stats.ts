// The session toolbar's texts: the statistics line, the capture choices and the monitor
// buttons, as functions of the last figures and lists the back end sent.
import { fillPlaceholder } from "../i18n";
import type { MonitorInfo, StreamStats } from "../commands";

type Translate = (key: string) => string;

/** "1.5 Mb/s" from 1000 kb/s up, "999 kb/s" below, "— kb/s" for nothing. */
export function bitrateText(kbps: number): string {
  if (!Number.isFinite(kbps) || kbps <= 0) return "— kb/s";
  if (kbps >= 1000) return `${(kbps / 1000).toFixed(1)} Mb/s`;
  return `${kbps} kb/s`;
}

const QUALITY_KEYS: Readonly<Record<string, string>> = {
  excellent: "viewer.qualityExcellent",
  good: "viewer.qualityGood",
  poor: "viewer.qualityPoor",
};

/** The quality word as the user's text; an unknown word is shown as it stands. */
export function qualityText(quality: string, t: Translate): string {
  return Object.hasOwn(QUALITY_KEYS, quality) ? t(QUALITY_KEYS[quality]) : quality;
}

/** The quality pill's class; only the known words become a class, anything else is "good". */
export function qualityClass(quality: string): string {
  const word = Object.hasOwn(QUALITY_KEYS, quality) ? quality : "good";
  return `session-stat quality-${word}`;
}

export const STAT_IDS = ["statFps", "statPing", "statBitrate", "statLatency", "statLoss", "statRes", "statQuality"] as const;
export type StatId = (typeof STAT_IDS)[number];

/** The statistics line's texts, before the first figures or from them. */
export function statTexts(stats: StreamStats | null, t: Translate): Record<StatId, string> {
  if (!stats) {
    return {
      statFps: "— FPS", statPing: "PING —", statBitrate: "— kb/s", statLatency: "LAT —",
      statLoss: "LOSS —", statRes: "—", statQuality: "—",
    };
  }
  return {
    statFps: `${stats.fps} FPS`,
    statPing: `PING ${stats.pingMs} ms`,
    statBitrate: bitrateText(stats.bitrateKbps),
    statLatency: `LAT ${stats.latencyMs} ms`,
    statLoss: `LOSS ${stats.packetLossPct}%`,
    statRes: `${stats.width}×${stats.height}`,
    statQuality: qualityText(stats.connectionQuality, t),
  };
}

export const RESOLUTIONS = ["automatic", "720p", "1080p"] as const;
export const FRAME_RATES = ["automatic", "15", "30", "60"] as const;

/** A chosen value from the back end or a field, when it is one of the offered ones. */
export function choiceOf<T extends string>(value: string, offered: readonly T[]): T | null {
  return (offered as readonly string[]).includes(value) ? (value as T) : null;
}

/** A monitor's label: "Monitor 2 (1920×1080) · Primary monitor". */
export function monitorLabel(monitor: MonitorInfo, t: Translate): string {
  const label = `${fillPlaceholder(t("viewer.monitorN"), "n", monitor.index + 1)} (${monitor.width}×${monitor.height})`;
  return monitor.primary ? `${label} · ${t("viewer.monitorPrimary")}` : label;
}

/** Whether the monitor is the chosen one: by its index, or as the primary (index 0 when none is primary). */
export function monitorChosen(monitor: MonitorInfo, chosen: string, list: readonly MonitorInfo[]): boolean {
  if (chosen === String(monitor.index)) return true;
  if (chosen !== "primary") return false;
  return monitor.primary || (monitor.index === 0 && !list.some((m) => m.primary));
}

/** Whether a monitor selection from the host names something on the list: "primary", "all" or a listed index. */
export function monitorSelectionKnown(selected: string, list: readonly MonitorInfo[]): boolean {
  return selected === "primary" || selected === "all" || list.some((m) => String(m.index) === selected);
}
