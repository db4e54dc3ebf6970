// The main window's own title bar: the window has no system frame.
import { currentWindow } from "./bridge";
import { escapeHtml } from "./html";

const ICON = (body: string) =>
  `<svg width="14" height="14" viewBox="0 0 14 14" fill="none" stroke="currentColor" ` +
  `stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">${body}</svg>`;

export const TITLEBAR_ICONS = {
  min: ICON('<path d="M2.5 7h9"/>'),
  max: ICON('<rect x="2.5" y="2.5" width="9" height="9" rx="1.8"/>'),
  restore: ICON('<rect x="2.5" y="4.5" width="7" height="7" rx="1.6"/><path d="M4.5 4.5V4a1.5 1.5 0 0 1 1.5-1.5h4A1.5 1.5 0 0 1 11.5 4v4a1.5 1.5 0 0 1-1.5 1.5h-.5"/>'),
  close: ICON('<path d="M3 3l8 8M11 3l-8 8"/>'),
};

/** Attribute that marks an element as a handle for moving the window. */
export const DRAG_REGION = "data-drag-region";

export function installTitleBar(): void {
  for (const el of [document.documentElement, document.body]) el.classList.add("custom-frame");

  const header = document.createElement("header");
  header.className = "titlebar";
  header.setAttribute(DRAG_REGION, "");
  header.innerHTML =
    `<img class="titlebar-mark" src="/brand-mark.png" alt="" draggable="false" ${DRAG_REGION}>` +
    `<span class="titlebar-title" ${DRAG_REGION}>${escapeHtml(document.title)}</span>` +
    `<div class="titlebar-buttons">` +
    `<button class="titlebar-btn" data-win="min" title="Simge durumuna küçült" aria-label="Simge durumuna küçült">${TITLEBAR_ICONS.min}</button>` +
    `<button class="titlebar-btn" data-win="max" title="Ekranı kapla" aria-label="Ekranı kapla">${TITLEBAR_ICONS.max}</button>` +
    `<button class="titlebar-btn close" data-win="close" title="Kapat" aria-label="Kapat">${TITLEBAR_ICONS.close}</button>` +
    `</div>`;
  document.body.insertBefore(header, document.body.firstChild);

  header.addEventListener("click", (e) => {
    const button = (e.target as Element).closest<HTMLElement>("button[data-win]");
    if (!button) return;
    const action = button.dataset.win;
    const op = action === "min" ? currentWindow.minimize
      : action === "max" ? currentWindow.toggleMaximize
      : action === "close" ? currentWindow.close : null;
    op?.().catch(() => {});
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
    const maximized = await currentWindow.isMaximized().catch(() => false);
    document.body.classList.toggle("maximized", maximized === true);
    maxButton.innerHTML = maximized === true ? TITLEBAR_ICONS.restore : TITLEBAR_ICONS.max;
  };
  void refreshMaximized();
  currentWindow.onResized(() => void refreshMaximized()).catch(() => {});
}
