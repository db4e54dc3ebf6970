// The main window's modal layer, its kinds and tabs, the confirmation dialog and the
// notice line that views report results in.
import { LAYER_CONFIRM, openLayer } from "../dialogs";
import { html, setHtml, type Html } from "../html";
import { translate, type LocaleTable } from "../i18n";
import { icon, type IconName } from "../icons";

export type ModalKind = "admin" | "settings" | "help" | "book" | "history" | "update";

interface TabRow {
  name: string;
  icon: IconName;
  key: string;
}

interface ModalRow {
  icon: IconName;
  titleKey: string;
  tabs: readonly TabRow[];
  /** Whether the user may close it; "update" is closable except while installing. */
  closable: boolean;
  wide: boolean;
}

export const MODAL_KINDS: Readonly<Record<ModalKind, ModalRow>> = {
  admin: { icon: "shield", titleKey: "adm.title", tabs: [], closable: false, wide: false },
  settings: {
    icon: "settings", titleKey: "menu.settings", closable: true, wide: true,
    tabs: [
      { name: "security", icon: "shield", key: "set.security" },
      { name: "appearance", icon: "palette", key: "set.appearance" },
      { name: "language", icon: "globe", key: "set.language" },
      { name: "account", icon: "user", key: "set.account" },
    ],
  },
  help: {
    icon: "help", titleKey: "menu.help", closable: true, wide: true,
    tabs: [
      { name: "about", icon: "info", key: "help.about" },
      { name: "privacy", icon: "lock", key: "help.privacy" },
      { name: "copyright", icon: "copyright", key: "help.copyright" },
      { name: "feedback", icon: "chat", key: "help.feedback" },
      { name: "update", icon: "refresh", key: "help.update" },
    ],
  },
  book: { icon: "book", titleKey: "menu.book", tabs: [], closable: true, wide: false },
  history: { icon: "clock", titleKey: "menu.history", tabs: [], closable: true, wide: false },
  update: { icon: "refresh", titleKey: "upd.title", tabs: [], closable: true, wide: false },
};

export const MENU_ITEMS: readonly { kind: ModalKind; icon: IconName; key: string }[] = [
  { kind: "settings", icon: "settings", key: "menu.settings" },
  { kind: "book", icon: "book", key: "menu.book" },
  { kind: "history", icon: "clock", key: "menu.history" },
  { kind: "help", icon: "help", key: "menu.help" },
];

export function isModalKind(value: unknown): value is ModalKind {
  return typeof value === "string" && Object.hasOwn(MODAL_KINDS, value);
}

export interface OpenModal {
  kind: ModalKind;
  tab: string;
}

/** The modal a kind opens with: its first tab selected, or no tab. */
export function openingModal(kind: ModalKind): OpenModal {
  return { kind, tab: MODAL_KINDS[kind].tabs[0]?.name ?? "" };
}

/** Whether the user may close this modal now. */
export function modalClosable(modal: OpenModal, installing: boolean): boolean {
  if (!MODAL_KINDS[modal.kind].closable) return false;
  return !(modal.kind === "update" && installing);
}

export interface StoredNotice {
  ok: boolean;
  text: string;
}

export function noticeHtml(notice: StoredNotice | null): Html {
  const cls = notice === null ? "uni-notice" : notice.ok ? "uni-notice ok" : "uni-notice err";
  return html`<p class="${cls}" role="status">${notice?.text ?? ""}</p>`;
}

/** Writes a result into the open modal's notice line, without a render. */
export function showNotice(notice: StoredNotice, root: ParentNode = document): void {
  const line = root.querySelector<HTMLElement>(".uni-modal .uni-notice");
  if (!line) return;
  line.className = notice.ok ? "uni-notice ok" : "uni-notice err";
  line.textContent = notice.text;
}

export function modalHtml(
  t: (key: string) => string, modal: OpenModal, content: Html,
  options: { animate: boolean; closable: boolean },
): Html {
  const row = MODAL_KINDS[modal.kind];
  const tabs = row.tabs;
  const body = tabs.length === 0 ? html`<div class="uni-modal-body">${content}</div>`
    : html`<div class="uni-modal-body with-tabs">
        <div class="uni-tabs" role="tablist">${tabs.map((tab) => {
          const active = tab.name === modal.tab;
          return html`<button class="${active ? "uni-tab active" : "uni-tab"}" role="tab" data-tab="${tab.name}"
            aria-selected="${active ? "true" : "false"}">${icon(tab.icon)}<span>${t(tab.key)}</span></button>`;
        })}</div>
        <div class="uni-tab-content" role="tabpanel">${content}</div>
      </div>`;
  return html`<div class="${options.animate ? "uni-modal animate" : "uni-modal"}" data-kind="${modal.kind}">
    <div class="uni-modal-backdrop" data-modal="backdrop"></div>
    <div class="${row.wide ? "uni-modal-panel wide" : "uni-modal-panel"}" role="dialog" aria-modal="true"
      aria-labelledby="uni-modal-title">
      <header class="uni-modal-head">${icon(row.icon, 22)}<h2 id="uni-modal-title">${t(row.titleKey)}</h2>
        ${options.closable ? html`<button class="uni-modal-x" data-modal="close" aria-label="${t("chat.close")}"
          title="${t("chat.close")}">${icon("close")}</button>` : ""}
      </header>
      ${body}
    </div>
  </div>`;
}

export type ConfirmTone = "danger" | "info";

export interface ConfirmOptions {
  table: LocaleTable;
  title: string;
  text: string;
  confirmLabel: string;
  icon?: IconName;
  extra?: Html;
  tone?: ConfirmTone;
  singleButton?: boolean;
}

/** A confirmation over everything; resolves to whether the user confirmed. */
export function confirmDialog(options: ConfirmOptions): Promise<boolean> {
  const single = options.singleButton === true;
  const classes = ["uni-confirm"];
  if (options.tone === "danger") classes.push("danger");
  if (options.extra) classes.push("wide");
  const layer = document.createElement("div");
  layer.className = "uni-confirm-layer";
  setHtml(layer, html`<div class="uni-confirm-backdrop"></div>
    <div class="${classes.join(" ")}" role="alertdialog" aria-modal="true" aria-labelledby="uni-confirm-title"
      aria-describedby="uni-confirm-text">
      <div class="uni-confirm-icon">${icon(options.icon ?? "trash", 26)}</div>
      <h2 id="uni-confirm-title">${options.title}</h2>
      <p id="uni-confirm-text">${options.text}</p>
      ${options.extra ?? ""}
      <div class="uni-confirm-actions">
        ${single ? "" : html`<button data-confirm="cancel">${translate(options.table, "confirm.cancel")}</button>`}
        <button class="${single ? "primary" : "primary danger"}" data-confirm="ok">${single ? "" : icon(options.icon ?? "trash", 16)}${options.confirmLabel}</button>
      </div>
    </div>`);
  document.body.appendChild(layer);
  return new Promise((resolve) => {
    const answer = (value: boolean) => {
      layer.remove();
      dialog.release();
      resolve(value);
    };
    const dialog = openLayer(layer, {
      level: LAYER_CONFIRM,
      onEscape: () => answer(false),
      initialFocus: () => layer.querySelector<HTMLElement>(single ? '[data-confirm="ok"]' : '[data-confirm="cancel"]'),
    });
    layer.querySelector(".uni-confirm-backdrop")!.addEventListener("click", () => answer(false));
    layer.querySelector('[data-confirm="cancel"]')?.addEventListener("click", () => answer(false));
    layer.querySelector('[data-confirm="ok"]')!.addEventListener("click", () => answer(true));
  });
}
