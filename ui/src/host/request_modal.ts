// The dialog of an incoming connection request. It lives on the document's body, outside
// the rebuilt page, so renders never touch it. It takes no key activation for its first
// second and never starts with the focus on Accept: a user typing when it pops up
// cannot grant control by accident.
import type { ClientStatus, Permissions } from "../commands";
import { LAYER_REQUEST, openLayer, type Layer } from "../dialogs";
import { operatorLabelText } from "../backend_texts";
import { friendlyError } from "../errors";
import { html, setHtml } from "../html";
import { translate, type LocaleTable } from "../i18n";
import { icon } from "../icons";
import { bindPermissionGrid, permissionGridHtml, readPermissionGrid } from "./permission_grid";
import { REQUEST_PRESET } from "./payloads";

/** How long after it appears the dialog ignores key presses on its buttons. */
export const KEY_GUARD_MS = 1000;
/** The length of the leaving animation. */
export const LEAVE_MS = 180;

export interface RequestModalContext {
  table(): LocaleTable;
  /** Decisions name the request they were shown for; the back end applies them to no other. */
  accept(permissions: Permissions, requestId: string): Promise<ClientStatus>;
  reject(requestId: string): Promise<ClientStatus>;
  /** Takes the answer of a decision as the new status. */
  decided(status: ClientStatus): void;
  /** The request shown went away undecided: the operator withdrew it or it ran out. */
  withdrawn(): void;
  now(): number;
}

const ACTIVATION_KEYS = new Set(["Enter", " ", "Spacebar"]);

export class RequestModal {
  private element: HTMLElement | null = null;
  private layer: Layer | null = null;
  private requestId = "";
  private shownAt = 0;
  /** A decision on the shown request is on its way: its going is the user's own doing. */
  private deciding = false;

  constructor(private readonly context: RequestModalContext) {}

  /** Brings the dialog in line with the host's status. */
  sync(view: ClientStatus | null): void {
    const request = view?.status === "incoming" ? view.pendingRequest : null;
    const open = this.element !== null && !this.element.classList.contains("leaving");
    if (open && this.requestId === request?.requestId) return;
    // The request on screen went without the user's decision: the dialog closes at once
    // and the user is told, so that no click applies to a request that is gone.
    if (open && !this.deciding && view) this.context.withdrawn();
    if (!view || !request) {
      this.leave();
      return;
    }
    this.element?.remove();
    this.releaseLayer();
    this.show(view, request.requestId);
  }

  /** The dialog on screen, if any (leaving or not). */
  get shown(): HTMLElement | null {
    return this.element;
  }

  private leave(): void {
    const element = this.element;
    if (!element || element.classList.contains("leaving")) return;
    element.classList.add("leaving");
    // A leaving dialog takes no keys: focus goes back at once.
    this.releaseLayer();
    setTimeout(() => {
      element.remove();
      if (this.element === element) this.element = null;
    }, LEAVE_MS);
  }

  private show(view: ClientStatus, requestId: string): void {
    const t = (key: string) => translate(this.context.table(), key);
    const request = view.pendingRequest!;
    const element = document.createElement("div");
    element.className = "req-modal";
    setHtml(element, html`<div class="req-modal-backdrop"></div>
      <div class="req-modal-panel" role="dialog" aria-modal="true" aria-labelledby="req-modal-title" tabindex="-1">
        <div class="req-modal-head"><span class="req-modal-icon">${icon("bell", 22)}</span>
          <h2 id="req-modal-title">${t("client.requestTitle")}</h2></div>
        <p class="muted">${t("client.requestBody")}</p>
        <p class="req-modal-who">${t("req.from")} <strong class="req-modal-label">${operatorLabelText(request.viewerLabel, t)}</strong></p>
        ${request.testOnly ? html`<p class="muted">${t("client.requestTestNote")}</p>` : ""}
        <div class="req-modal-perms">${permissionGridHtml(t, REQUEST_PRESET)}</div>
        <div class="req-modal-actions">
          <button class="danger" data-decision="reject">${t("client.reject")}</button>
          <button class="primary" data-decision="accept">${t("client.accept")}</button>
        </div>
        <p class="muted req-modal-error" role="alert"></p>
      </div>`);
    this.element = element;
    this.requestId = requestId;
    this.deciding = false;
    this.shownAt = this.context.now();
    this.enableButtons(view);
    this.bind(element);
    document.body.appendChild(element);
    // Focus starts on the dialog itself, never on a decision; Escape does not close it.
    const panel = element.querySelector<HTMLElement>(".req-modal-panel")!;
    this.layer = openLayer(element, { level: LAYER_REQUEST, initialFocus: () => panel });
  }

  private releaseLayer(): void {
    this.layer?.release();
    this.layer = null;
  }

  private enableButtons(view: Pick<ClientStatus, "canAccept" | "canReject">): void {
    const button = (name: string) => this.element!.querySelector<HTMLButtonElement>(`[data-decision="${name}"]`)!;
    button("accept").disabled = !view.canAccept;
    button("reject").disabled = !view.canReject;
  }

  private guarded(): boolean {
    return this.context.now() - this.shownAt < KEY_GUARD_MS;
  }

  private bind(element: HTMLElement): void {
    const swallowKey = (e: KeyboardEvent) => {
      if (ACTIVATION_KEYS.has(e.key) && this.guarded()) {
        e.preventDefault();
        e.stopPropagation();
      }
    };
    bindPermissionGrid(element.querySelector(".perm-grid")!);
    element.addEventListener("keydown", swallowKey, true);
    element.addEventListener("keyup", swallowKey, true);
    for (const button of element.querySelectorAll<HTMLButtonElement>("[data-decision]")) {
      button.addEventListener("click", (e) => {
        // A click without a pointer (detail 0) comes from a key.
        if (e.detail === 0 && this.guarded()) return;
        void this.run(element, button.dataset.decision === "accept" ? "accept" : "reject");
      });
    }
  }

  private async run(element: HTMLElement, decision: "accept" | "reject"): Promise<void> {
    const buttons = [...element.querySelectorAll<HTMLButtonElement>("button")];
    const errorLine = element.querySelector<HTMLElement>(".req-modal-error")!;
    const canAccept = !buttons.find((b) => b.dataset.decision === "accept")?.disabled;
    const canReject = !buttons.find((b) => b.dataset.decision === "reject")?.disabled;
    for (const b of buttons) b.disabled = true;
    errorLine.textContent = "";
    const requestId = this.requestId;
    this.deciding = true;
    try {
      const answer = decision === "accept"
        ? await this.context.accept(readPermissionGrid(element), requestId)
        : await this.context.reject(requestId);
      this.context.decided(answer);
    } catch (error) {
      errorLine.textContent = friendlyError(error, this.context.table());
      // Refused because the request went meanwhile: that is what the user learns.
      if (this.element !== element || element.classList.contains("leaving")) this.context.withdrawn();
    } finally {
      if (this.element === element) this.deciding = false;
    }
    // Still up (a failure, or an answer that did not end the request): usable again.
    if (this.element === element && !element.classList.contains("leaving")) {
      this.enableButtons({ canAccept, canReject });
    }
  }
}
