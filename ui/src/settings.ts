// Settings the front end keeps in the webview's storage, shared by all windows. The
// page's storage belongs to the bridge's address, which may change between runs, so the
// language and the theme are also kept by the back end and taken from it at start.
import { invoke } from "./commands";

export const SETTING_THEME = "hv.theme";
export const SETTING_LOCALE = "hv.locale";
/** The language the page was last shown in, chosen or not; kept with the page's address. */
export const SETTING_SHOWN_LOCALE = "hv.shownLocale";
export const SETTING_REMOTE_AUDIO = "vm-remote-audio";
export const SETTING_RECENT_LAYOUT = "vm-recent-layout";
export const SETTING_ADMIN_ASKED = "velmarot.adminAsked";

type Store = "local" | "session";

function storage(store: Store): Storage | null {
  try {
    return store === "local" ? window.localStorage : window.sessionStorage;
  } catch {
    return null;
  }
}

export function readSetting(key: string, store: Store = "local"): string | null {
  try {
    return storage(store)?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

/** The settings the back end keeps too. */
const KEPT_BY_BACKEND = [SETTING_THEME, SETTING_LOCALE];

function storeLocally(key: string, value: string, store: Store): void {
  try {
    storage(store)?.setItem(key, value);
  } catch {
    // Storage may be full or disabled; the choice then lasts for this page only.
  }
}

export function writeSetting(key: string, value: string, store: Store = "local"): void {
  storeLocally(key, value, store);
  if (store === "local" && KEPT_BY_BACKEND.includes(key)) {
    // Not kept there, the choice still holds while this address stays the same.
    invoke("set_ui_setting", { key, value }).catch(() => {});
  }
}

/** Takes the back end's kept settings into the page's storage; its answer is not trusted. */
export async function takeBackendSettings(): Promise<void> {
  let kept: unknown;
  try {
    kept = await invoke("get_ui_settings");
  } catch {
    return;
  }
  if (typeof kept !== "object" || kept === null) return;
  for (const key of KEPT_BY_BACKEND) {
    const value = (kept as Record<string, unknown>)[key];
    if (typeof value === "string") storeLocally(key, value, "local");
  }
}

export function storedTheme(): "light" | "dark" | null {
  const v = readSetting(SETTING_THEME);
  return v === "light" || v === "dark" ? v : null;
}

export function storedLocale(): "en" | "tr" | null {
  const v = readSetting(SETTING_LOCALE);
  return v === "en" || v === "tr" ? v : null;
}

/**
 * Shows the page in `language` and keeps that with the page's address, so that a page
 * the program no longer knows can still speak the language it was shown in.
 */
export function showPageLanguage(language: "en" | "tr"): void {
  document.documentElement.lang = language;
  storeLocally(SETTING_SHOWN_LOCALE, language, "local");
}

export function shownLocale(): "en" | "tr" | null {
  const v = readSetting(SETTING_SHOWN_LOCALE);
  return v === "en" || v === "tr" ? v : null;
}

/** "off" starts the remote sound muted; anything else unmuted. */
export function remoteAudioMuted(): boolean {
  return readSetting(SETTING_REMOTE_AUDIO) === "off";
}

export function recentLayout(): "list" | "grid" {
  return readSetting(SETTING_RECENT_LAYOUT) === "list" ? "list" : "grid";
}

export function adminPromptAnswered(): boolean {
  return readSetting(SETTING_ADMIN_ASKED, "session") === "1";
}
