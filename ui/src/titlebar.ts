// The main window's own title bar: the window has no system frame.
import { listenEvent } from "./bridge";
import { invoke } from "./commands";
import { html, setHtml, type Html } from "./html";

const ICON = (body: Html) =>
  html`<svg width="14" height="14" viewBox="0 0 14 14" fill="none" stroke="currentColor"
    stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">${body}</svg>`;

export const TITLEBAR_ICONS = {
  min: ICON(html`<path d="M2.5 7h9"/>`),
  max: ICON(html`<rect x="2.5" y="2.5" width="9" height="9" rx="1.8"/>`),
  restore: ICON(html`<rect x="2.5" y="4.5" width="7" height="7" rx="1.6"/><path
    d="M4.5 4.5V4a1.5 1.5 0 0 1 1.5-1.5h4A1.5 1.5 0 0 1 11.5 4v4a1.5 1.5 0 0 1-1.5 1.5h-.5"/>`),
  close: ICON(html`<path d="M3 3l8 8M11 3l-8 8"/>`),
};

/** Attribute that marks an element as a handle for moving the window. */
export const DRAG_REGION = "data-drag-region";

/** The window operation of each title-bar button, by its `data-win` value. */
const WINDOW_OPERATIONS = {
  min: "window_minimize",
  max: "window_toggle_maximize",
  close: "window_close",
} as const;

// The tooltips and accessible names are Turkish in both languages.
const windowButton = (win: keyof typeof WINDOW_OPERATIONS, label: string, icon: Html, extraClass = "") =>
  html`<button class="titlebar-btn${extraClass}" data-win="${win}" title="${label}" aria-label="${label}">${icon}</button>`;

export function installTitleBar(): void {
  for (const el of [document.documentElement, document.body]) el.classList.add("custom-frame");

  const header = document.createElement("header");
  header.className = "titlebar";
  header.setAttribute(DRAG_REGION, "");
  setHtml(header, html`${[
    html`<img class="titlebar-mark" src="/brand-mark.png" alt="" draggable="false" ${DRAG_REGION}>`,
    html`<span class="titlebar-title" ${DRAG_REGION}>${document.title}</span>`,
    html`<div class="titlebar-buttons">${[
      windowButton("min", "Simge durumuna küçült", TITLEBAR_ICONS.min),
      windowButton("max", "Ekranı kapla", TITLEBAR_ICONS.max),
      windowButton("close", "Kapat", TITLEBAR_ICONS.close, " close"),
    ]}</div>`,
  ]}`);
  document.body.insertBefore(header, document.body.firstChild);

  header.addEventListener("click", (e) => {
    const button = (e.target as Element).closest<HTMLElement>("button[data-win]");
    const action = button?.dataset.win;
    if (action === "min" || action === "max" || action === "close") {
      invoke(WINDOW_OPERATIONS[action]).catch(() => {});
    }
  });

  const title = header.querySelector<HTMLElement>(".titlebar-title")!;
  const titleElement = document.querySelector("title");
  if (titleElement) {
    new MutationObserver(() => {
      title.textContent = document.title;
    }).observe(titleElement, { childList: true, characterData: true, subtree: true });
  }

  const maxButton = header.querySelector<HTMLElement>('[data-win="max"]')!;
  const refreshMaximized = async () => {
    const maximized = await invoke("window_is_maximized").catch(() => false);
    document.body.classList.toggle("maximized", maximized === true);
    setHtml(maxButton, maximized === true ? TITLEBAR_ICONS.restore : TITLEBAR_ICONS.max);
  };
  void refreshMaximized();
  listenEvent("window-resized", () => void refreshMaximized()).catch(() => {});
}
