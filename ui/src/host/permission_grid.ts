// The seven permission boxes shared by the request modal and the request card. Every
// permission but the screen needs the screen (the back end never grants one without
// it), so while the screen box is unticked the others are unticked and disabled, with a
// line that says why: the boxes always show a set that is applied as shown.
import type { Permissions } from "../commands";
import { html, type Html } from "../html";
import { PERMISSION_NAMES } from "./payloads";
import { PERMISSION_LABELS } from "./tables";

export function permissionGridHtml(t: (key: string) => string, ticked: Permissions): Html {
  const held = (name: string) => name !== "screen" && !ticked.screen;
  return html`<div class="perm-grid">
    <p class="muted">${t("client.permTitle")}</p>
    ${PERMISSION_NAMES.map((name) => html`<label class="perm-item">
      <input type="checkbox" data-perm="${name}" ${ticked[name] && !held(name) ? html`checked` : ""}
        ${held(name) ? html`disabled` : ""}>
      <span>${t(PERMISSION_LABELS[name])}</span></label>`)}
    <p class="muted perm-needs-screen" ${ticked.screen ? html`hidden` : ""}>${t("client.permNeedsScreen")}</p>
    <p class="muted">${t("client.permHint")}</p>
  </div>`;
}

/** The boxes' current reading; a box that is missing reads as not ticked. */
export function readPermissionGrid(grid: ParentNode): Permissions {
  const ticked = (name: string) =>
    grid.querySelector<HTMLInputElement>(`input[data-perm="${name}"]`)?.checked === true;
  return Object.fromEntries(PERMISSION_NAMES.map((name) => [name, ticked(name)])) as unknown as Permissions;
}

/**
 * Keeps the other boxes in step with the screen box as the user changes it, then hands
 * the grid's reading to `changed`.
 */
export function bindPermissionGrid(grid: Element, changed: (reading: Permissions) => void = () => {}): void {
  grid.addEventListener("change", (e) => {
    const box = e.target;
    if (box instanceof HTMLInputElement && box.dataset.perm === "screen") {
      for (const other of grid.querySelectorAll<HTMLInputElement>('input[data-perm]:not([data-perm="screen"])')) {
        other.disabled = !box.checked;
        if (!box.checked) other.checked = false;
      }
      grid.querySelector<HTMLElement>(".perm-needs-screen")!.hidden = box.checked;
    }
    changed(readPermissionGrid(grid));
  });
}
