// What every window fetches and decides when it starts.
import { invoke, type BuildInfo, type PathsInfo } from "./commands";
import { loadLocaleTable, translate, type Language, type LocaleTable } from "./i18n";
import { SETTING_LOCALE, SETTING_THEME, showPageLanguage, storedLocale, storedTheme, takeBackendSettings } from "./settings";
import { applyTheme, chooseLanguage, chooseTheme, type Branding, type Theme } from "./theme";

export interface BootInfo {
  branding: Branding;
  brandingSource: string;
  info: BuildInfo;
  runtime: PathsInfo;
}

export async function loadBootInfo(): Promise<BootInfo> {
  const [branding, info, runtime] = await Promise.all([
    invoke("get_branding"),
    invoke("get_app_info"),
    invoke("get_runtime_status"),
    takeBackendSettings(),
  ]);
  return { branding: branding.branding, brandingSource: branding.source, info, runtime };
}

export interface WindowStart {
  app: HTMLElement;
  boot: BootInfo;
  language: Language;
  theme: Theme;
  table: LocaleTable;
  /** The key of a small window's name, which its title carries. */
  titleKey?: string;
}

/**
 * The main window's title: the title of a brand file as it is written; the built-in
 * brand's in the page's language (its Turkish text is the built-in title).
 */
export function mainWindowTitle(boot: BootInfo, table: LocaleTable): string {
  if (boot.brandingSource.startsWith("embedded:")) return translate(table, "footer");
  return boot.branding.unifiedWindowTitle || "Velmarot";
}

/** A small window's title: the brand's short name, a dash and the window's name. */
function titleSmallWindow(w: WindowStart): void {
  if (w.titleKey) document.title = `${w.boot.branding.shortName} — ${translate(w.table, w.titleKey)}`;
}

/** Language, theme and table of a window, from its stored choices and the boot info. */
export async function prepareWindow(app: HTMLElement, boot: BootInfo): Promise<WindowStart> {
  const language = chooseLanguage(storedLocale(), boot.runtime.locale);
  const theme = chooseTheme(storedTheme(), boot.runtime.theme);
  applyTheme(boot.branding, theme);
  showPageLanguage(language);
  const table = await loadLocaleTable(language);
  return { app, boot, language, theme, table };
}

/**
 * Common start of the chat, notice and request windows, titled with the name under
 * `titleKey`: without the `app` element or the boot info the window stays empty.
 */
export async function startSmallWindow(titleKey: string): Promise<WindowStart | null> {
  const app = document.getElementById("app");
  if (!app) return null;
  for (const el of [document.documentElement, document.body]) el.classList.add("chat-window");
  let boot: BootInfo;
  try {
    boot = await loadBootInfo();
  } catch {
    return null;
  }
  const w = { ...(await prepareWindow(app, boot)), titleKey };
  titleSmallWindow(w);
  return w;
}

/**
 * Follows a language or theme chosen in another window of the program: that window stores
 * the choice, and this one hears the change of the shared storage, takes the new choices
 * into `w` and calls `onChange` to draw itself again.
 */
export function followStoredChoices(w: WindowStart, onChange: () => void): void {
  addEventListener("storage", (e) => {
    if (e.key !== null && e.key !== SETTING_LOCALE && e.key !== SETTING_THEME) return;
    prepareWindow(w.app, w.boot).then((next) => {
      Object.assign(w, next);
      titleSmallWindow(w);
      onChange();
    }, () => {});
  });
}
