// Folder listings as the back end reports them, checked, and the pure rules of the
// folder panes: row selection by click, the entry icon, the foot line.
import { fillPlaceholder } from "../i18n";
import { amount, record, text } from "./transfers";

export interface DirEntry {
  name: string;
  /** Exactly as listed: what a request names. */
  path: string;
  /** What the page shows of the path. */
  shownPath: string;
  isDir: boolean;
  size: number;
  modifiedMs: number;
}

export interface DirListing {
  requestId: string;
  /** Exactly as listed: what a request names. */
  path: string;
  /** What the page shows of the path. */
  shownPath: string;
  parent: string;
  entries: DirEntry[];
  truncated: boolean;
  error: string;
}

/** More entries than this are not drawn; the back end caps its listings well below. */
export const MAX_ENTRIES = 10000;

/**
 * A host's listing gives each path a cleaned form to show beside it; a listing of this
 * device's own folders does not, and shows its paths as they are.
 */
function shownPath(fields: Record<string, unknown>): string {
  return typeof fields.shownPath === "string" ? fields.shownPath : text(fields.path);
}

function parseEntry(value: unknown): DirEntry | null {
  const fields = record(value);
  if (!fields) return null;
  return {
    name: text(fields.name),
    path: text(fields.path),
    shownPath: shownPath(fields),
    isDir: fields.isDir === true,
    size: amount(fields.size),
    modifiedMs: amount(fields.modifiedMs),
  };
}

export function parseDirListing(value: unknown): DirListing | null {
  const fields = record(value);
  if (!fields) return null;
  const entries = Array.isArray(fields.entries) ? fields.entries : [];
  return {
    requestId: text(fields.requestId),
    path: text(fields.path),
    shownPath: shownPath(fields),
    parent: text(fields.parent),
    entries: entries.slice(0, MAX_ENTRIES).map(parseEntry).filter((e): e is DirEntry => e !== null),
    truncated: fields.truncated === true || entries.length > MAX_ENTRIES,
    error: text(fields.error),
  };
}

export interface Selection {
  selected: ReadonlySet<number>;
  anchor: number | null;
}

export interface ClickModifiers {
  shift: boolean;
  /** Ctrl or Meta. */
  toggle: boolean;
}

/**
 * A single click on row `index`: with Shift and an anchor the range from the anchor, the
 * anchor staying; with Ctrl/Meta the row added or removed, becoming the anchor; else the
 * row alone, becoming the anchor.
 */
export function clickSelection(current: Selection, index: number, mods: ClickModifiers): Selection {
  if (mods.shift && current.anchor !== null) {
    const [from, to] = current.anchor <= index ? [current.anchor, index] : [index, current.anchor];
    const range = new Set<number>();
    for (let i = from; i <= to; i++) range.add(i);
    return { selected: range, anchor: current.anchor };
  }
  if (mods.toggle) {
    const next = new Set(current.selected);
    if (next.has(index)) next.delete(index);
    else next.add(index);
    return { selected: next, anchor: index };
  }
  return { selected: new Set([index]), anchor: index };
}

export type EntryIcon = "drive" | "folder" | "file";

/** A folder at the roots named like a drive ("C:", "C:\") or "/" is a drive. */
export function entryIcon(entry: DirEntry, atRoots: boolean): EntryIcon {
  if (!entry.isDir) return "file";
  return atRoots && (/^[A-Za-z]:\\?$/.test(entry.name) || entry.name === "/") ? "drive" : "folder";
}

/** Short date and time of a modification, in the UI's language; empty when unknown. */
export function modifiedText(ms: number, language: string): string {
  if (!(ms > 0)) return "";
  const date = new Date(ms);
  if (Number.isNaN(date.getTime())) return "";
  return date.toLocaleString(language === "en" ? "en-GB" : "tr-TR", { dateStyle: "short", timeStyle: "short" });
}

/** "{n} items · {n} selected · showing the first {n} items only", the present parts. */
export function footText(t: (key: string) => string, listing: DirListing, selectedCount: number): string {
  const parts = [fillPlaceholder(t("fm.items"), "n", listing.entries.length)];
  if (selectedCount > 0) parts.push(fillPlaceholder(t("fm.selected"), "n", selectedCount));
  if (listing.truncated) parts.push(fillPlaceholder(t("fm.truncated"), "n", listing.entries.length));
  return parts.join(" · ");
}
