// The main window: menu bar, the two top cards (this computer, connect to another) and
// the recent strip. The panels' own views render into the slots marked here.
import { loadBootInfo, prepareWindow, type BootInfo } from "../boot";
import { friendlyError } from "../errors";
import { html, setHtml } from "../html";
import { fillPlaceholder, loadLocaleTable, translate } from "../i18n";

/** Title of the boot-failure card when even the Turkish table cannot be loaded. */
const BOOTSTRAP_ERROR_TR = "Altyapı hatası";

/**
 * Without the boot info there is no configured language, so the card is Turkish: its
 * title from the Turkish table, its note the back end's (Turkish) sentence or the fixed
 * generic one.
 */
async function bootFailure(app: HTMLElement, error: unknown): Promise<void> {
  const title = await loadLocaleTable("tr").then(
    (table) => translate(table, "error.bootstrap"),
    () => BOOTSTRAP_ERROR_TR,
  );
  app.className = "app uni-shell";
  setHtml(app, html`<div class="nv-main"><section class="card boot-error">${[
    html`<h2>${title}</h2>`,
    html`<p class="uni-notice err">${friendlyError(error)}</p>`,
  ]}</section></div>`);
}

export async function startMainWindow(): Promise<void> {
  const app = document.getElementById("app");
  if (!app) throw new Error("#app missing");
  let boot: BootInfo;
  try {
    boot = await loadBootInfo();
  } catch (error) {
    await bootFailure(app, error);
    return;
  }
  const { table } = await prepareWindow(app, boot);
  const t = (key: string) => translate(table, key);

  document.title = boot.branding.unifiedWindowTitle || "Velmarot";
  app.className = "app uni-shell";
  setHtml(app, html`
    <div class="nv-main">
      <nav class="uni-menubar">
        <div class="uni-logo">
          <img class="brand-logo brand-logo-dark" src="/brand-logo-dark.png" alt="Velmarot" draggable="false">
          <img class="brand-logo brand-logo-light" src="/brand-logo-light.png" alt="Velmarot" draggable="false">
        </div>
        <button class="uni-menu-item" data-menu="settings">${t("menu.settings")}</button>
        <button class="uni-menu-item" data-menu="book">${t("menu.book")}</button>
        <button class="uni-menu-item" data-menu="history">${t("menu.history")}</button>
        <button class="uni-menu-item" data-menu="help">${t("menu.help")}</button>
        <span class="uni-menubar-version">${fillPlaceholder(t("help.version"), "v", boot.info.version)}</span>
      </nav>
      <div class="nv-duo">
        <section class="card" data-slot="host">
          <h2>${t("uni.hostTitle")}</h2>
          <p class="muted">${t("uni.hostHint")}</p>
          <div class="nv-id-field"><span class="connection-code">--- --- ---</span></div>
          <span class="badge idle">${t("client.serverIdle")}</span>
        </section>
        <section class="card" data-slot="operator">
          <h2>${t("uni.connectTitle")}</h2>
          <div class="nv-id-field"><input class="id-input" inputmode="numeric" placeholder="${t("viewer.idPlaceholder")}"></div>
          <button class="primary connect-button">${t("viewer.connect")}</button>
          <p class="muted">${t("viewer.architectureNote")}</p>
        </section>
      </div>
      <section class="card" data-slot="recent">
        <h2>${t("recent.title")}</h2>
        <p class="muted">${t("recent.empty")}</p>
      </section>
    </div>`);
}
