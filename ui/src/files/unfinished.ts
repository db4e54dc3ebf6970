// The transfers that a session's end (or the program's) cut short, told afterwards: each
// one's name and how many of its bytes had moved, until the next session starts or the
// user dismisses them.
import { html, type Html } from "../html";
import { fillPlaceholder, translate, type LocaleTable } from "../i18n";
import { icon } from "../icons";
import { confirmDialog } from "../windows/modal";
import { formatSize, isOpenTransfer, mergeTransfer, type TransferRecord } from "./transfers";

export class UnfinishedTransfers {
  list: TransferRecord[] = [];

  note(record: TransferRecord): void {
    this.list = mergeTransfer(this.list, record);
  }

  clear(): void {
    this.list = [];
  }
}

/** "1.2 MB of 4.00 GB sent": how far the transfer came, its size "—" while unknown. */
function progressText(t: (key: string) => string, r: TransferRecord, language: string): string {
  const line = t(r.direction === "send" ? "files.unfinishedSent" : "files.unfinishedReceived");
  const size = r.size > 0 ? formatSize(r.size, language) : "—";
  return fillPlaceholder(fillPlaceholder(line, "done", formatSize(r.bytesDone, language)), "size", size);
}

/** The transfers as a list, each with its name and its bytes. */
export function unfinishedListHtml(t: (key: string) => string, records: readonly TransferRecord[], language: string): Html {
  return html`<ul class="unfinished-list">${records.map((r) => html`<li data-transfer="${r.transferId}">
    <strong class="unfinished-name">${r.name || "—"}</strong>
    <span class="muted unfinished-bytes">${progressText(t, r, language)}</span></li>`)}</ul>`;
}

/** The card on the main page that tells of them; nothing when there are none. */
export function unfinishedCardHtml(t: (key: string) => string, records: readonly TransferRecord[], language: string): Html {
  if (records.length === 0) return html``;
  return html`<section class="card unfinished-card" role="status">
    <div class="unfinished-head"><div class="nv-card-title">${icon("doc")}<h2>${t("files.unfinishedTitle")}</h2></div>
      <button class="tiny" data-unfinished="dismiss">${t("files.unfinishedDismiss")}</button></div>
    <p class="muted">${t("files.unfinishedNote")}</p>
    ${unfinishedListHtml(t, records, language)}
  </section>`;
}

/**
 * Before this side's Disconnect: with transfers still open, which the end cuts short, it names them and asks
 * first. Resolves to whether to go on: at once when none is open.
 */
export function confirmEndingTransfers(
  table: LocaleTable, transfers: readonly TransferRecord[], confirmLabel: string,
): Promise<boolean> {
  const open = transfers.filter(isOpenTransfer);
  if (open.length === 0) return Promise.resolve(true);
  const t = (key: string) => translate(table, key);
  return confirmDialog({
    table, title: t("files.endTitle"), text: t("files.endText"), confirmLabel, icon: "power", tone: "danger",
    extra: html`<ul class="unfinished-list">${open.map((r) => html`<li data-transfer="${r.transferId}">
      <strong class="unfinished-name">${r.name || "—"}</strong></li>`)}</ul>`,
  });
}
