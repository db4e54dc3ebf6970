// The software update as the main window shows it: the checked answers of the back end,
// the update view of the help tab and the update modal, and its progress block, which
// progress events replace in place.
import { amount, record, text } from "../files/transfers";
import { html, setHtml, type Html } from "../html";
import { fillPlaceholder } from "../i18n";

export interface UpdateInfo {
  available: boolean;
  current: string;
  latest: string;
  notes: string;
  published: string;
  installed: boolean;
}

export interface UpdateProgress {
  stage: string;
  done: number;
  total: number;
}

export interface UpdateState {
  status: UpdateInfo | null;
  checking: boolean;
  installing: boolean;
  progress: UpdateProgress | null;
  error: string;
}

export const SILENT_CHECK_DELAY_MS = 3500;

export function emptyUpdateState(): UpdateState {
  return { status: null, checking: false, installing: false, progress: null, error: "" };
}

export function parseUpdateInfo(value: unknown): UpdateInfo | null {
  const fields = record(value);
  if (!fields) return null;
  return {
    available: fields.available === true,
    current: text(fields.current),
    latest: text(fields.latest),
    notes: text(fields.notes),
    published: text(fields.published),
    installed: fields.installed === true,
  };
}

export function parseUpdateProgress(value: unknown): UpdateProgress | null {
  const fields = record(value);
  if (!fields) return null;
  return { stage: text(fields.stage), done: amount(fields.done), total: amount(fields.total) };
}

const megabytes = new Intl.NumberFormat("tr-TR", { maximumFractionDigits: 1 });

/** Bytes as megabytes with Turkish digits whatever the language: 1,572,864 → "1,5". */
export function megabytesText(bytes: number): string {
  return megabytes.format(amount(bytes) / 1048576);
}

/** The bar's whole percent and the line's text of a progress. */
export function progressFigures(t: (key: string) => string, progress: UpdateProgress | null):
    { percent: number; line: string } {
  if (progress?.stage === "restart") return { percent: 100, line: t("upd.restarting") };
  const done = progress?.done ?? 0;
  const total = progress?.total ?? 0;
  if (total <= 0) return { percent: 0, line: t("upd.starting") };
  const line = fillPlaceholder(fillPlaceholder(t("upd.downloading"), "done", megabytesText(done)), "total",
    megabytesText(total));
  return { percent: Math.min(100, Math.round((done * 100) / total)), line };
}

function progressInner(t: (key: string) => string, progress: UpdateProgress | null): Html {
  const { percent, line } = progressFigures(t, progress);
  return html`<progress class="uni-progress" max="100" value="${percent}" aria-label="${line}"></progress>
    <p class="upd-progress-line">${line} <span class="upd-percent">${percent}%</span></p>`;
}

/** Replaces every shown progress block's content; none shown, nothing happens. */
export function paintUpdateProgress(t: (key: string) => string, progress: UpdateProgress | null,
                                    root: ParentNode = document): void {
  for (const block of root.querySelectorAll(".uni-update-progress")) setHtml(block, progressInner(t, progress));
}

export interface UpdateViewOptions {
  /** The build's own version. */
  buildVersion: string;
  /** The update modal shows "later"; the help tab does not. */
  withLater: boolean;
}

export function updateViewHtml(t: (key: string) => string, state: UpdateState, options: UpdateViewOptions): Html {
  const status = state.status;
  const errorLine = state.error ? html`<p class="uni-notice err" role="alert">${state.error}</p>` : "";
  if (status?.available) {
    const kind = t(status.installed ? "upd.installed" : "upd.portable");
    const current = fillPlaceholder(fillPlaceholder(t("upd.current"), "v", status.current), "kind", kind);
    return html`<div class="uni-status warn">
        <strong>${fillPlaceholder(t("upd.available"), "v", status.latest)}</strong>
        <p>${current}${status.published ? html` · <span class="upd-published">${status.published}</span>` : ""}</p>
      </div>
      ${status.notes ? html`<div class="uni-release-notes"><h3>${t("upd.notes")}</h3>
        <p class="upd-notes">${status.notes}</p></div>` : ""}
      ${state.installing
        ? html`<div class="uni-update-progress" role="status" aria-live="polite">${progressInner(t, state.progress)}</div>`
        : html`<p class="muted">${t(status.installed ? "upd.howInstalled" : "upd.howPortable")}</p>`}
      ${errorLine}
      <div class="uni-admin-actions">
        <button class="primary" data-update="install" ${state.installing ? html`disabled` : ""}>${
          t(state.installing ? "upd.working" : "upd.install")}</button>
        ${options.withLater && !state.installing ? html`<button data-update="later">${t("upd.later")}</button>` : ""}
      </div>`;
  }
  const block = status
    ? html`<div class="uni-status ok"><strong>${t("help.upToDate")}</strong>
        <p>${fillPlaceholder(t("help.upToDateBody"), "v", status.current || options.buildVersion)}</p></div>`
    : html`<div class="uni-status"><strong>${fillPlaceholder(t("help.version"), "v", options.buildVersion)}</strong>
        <p>${t("upd.unknown")}</p></div>`;
  return html`${block}${errorLine}<div class="actions">
    <button class="primary" data-update="check" ${state.checking ? html`disabled` : ""}>${
      t(state.checking ? "help.checking" : "help.check")}</button></div>`;
}
