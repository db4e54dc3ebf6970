// The seven permission boxes shared by the request modal and the request card.
import type { Permissions } from "../commands";
import { html, type Html } from "../html";
import { PERMISSION_NAMES } from "./payloads";
import { PERMISSION_LABELS } from "./tables";

export function permissionGridHtml(t: (key: string) => string, ticked: Permissions): Html {
  return html`<div class="perm-grid">
    <p class="muted">${t("client.permTitle")}</p>
    ${PERMISSION_NAMES.map((name) => html`<label class="perm-item">
      <input type="checkbox" data-perm="${name}" ${ticked[name] ? html`checked` : ""}>
      <span>${t(PERMISSION_LABELS[name])}</span></label>`)}
    <p class="muted">${t("client.permHint")}</p>
  </div>`;
}

/** The boxes' current reading; a box that is missing reads as not ticked. */
export function readPermissionGrid(grid: ParentNode): Permissions {
  const ticked = (name: string) =>
    grid.querySelector<HTMLInputElement>(`input[data-perm="${name}"]`)?.checked === true;
  return Object.fromEntries(PERMISSION_NAMES.map((name) => [name, ticked(name)])) as unknown as Permissions;
}
