// What a page says once the program behind it is lost to it: that the program has ended,
// or that the page's address is from an earlier start of a program that runs again (a
// new start gives its windows new addresses and does not know the old ones).
import type { BridgeLoss } from "../bridge";
import { html, setHtml, type Html } from "../html";
import { fillPlaceholder, loadLocaleTable, translate, type Language } from "../i18n";
import { shownLocale, storedLocale, storedTheme } from "../settings";
import { chooseLanguage } from "../theme";

/** The note over the page: what happened and what to do, then `more` (what was lost with it). */
export function programLostNoteHtml(reason: BridgeLoss, t: (key: string) => string, name: string, more: Html | string = ""): Html {
  const [title, next] = reason === "earlierStart"
    ? [t("program.earlierStart"), t("program.earlierStartNext")]
    : [fillPlaceholder(t("program.gone"), "name", name), t("program.goneNext")];
  return html`<section class="program-gone-note" role="alert"><h2>${title}</h2><p>${next}</p>${more}</section>`;
}

/**
 * The language the page was last shown in (kept in the storage of its address), else the
 * user's choice, else the program's default: never the browser's, which the page never used.
 */
function lastPageLanguage(): Language {
  return shownLocale() ?? chooseLanguage(storedLocale(), null);
}

/**
 * A page opened with an address from an earlier start: the program answers there but no
 * longer knows the page, so the page shows only the note, in its last language and theme.
 */
export async function showEarlierStart(): Promise<void> {
  const language = lastPageLanguage();
  const table = await loadLocaleTable(language);
  const t = (key: string) => translate(table, key);
  const root = document.documentElement;
  root.lang = language;
  const theme = storedTheme();
  if (theme) root.setAttribute("data-theme", theme);
  document.title = t("program.earlierStart");
  const layer = document.createElement("div");
  layer.className = "program-gone-layer";
  setHtml(layer, programLostNoteHtml("earlierStart", t, ""));
  document.body.append(layer);
}
