// The clipboard's last share and its two manual actions, as the operator's side panel
// and the host's card show them.
import { backendText } from "../backend_texts";
import { invoke } from "../commands";
import { friendlyError } from "../errors";
import { amount, record, text } from "../files/transfers";
import { html, type Html } from "../html";
import { fillPlaceholder, type LocaleTable } from "../i18n";
import { icon } from "../icons";

export interface ClipboardShare {
  status: string;
  chars: number;
  preview: string;
  error: string;
}

export function parseClipboardShare(value: unknown): ClipboardShare | null {
  const fields = record(value);
  if (!fields) return null;
  return {
    status: text(fields.status),
    chars: Math.floor(amount(fields.chars)),
    preview: text(fields.preview),
    error: text(fields.error),
  };
}

const STATUS_KEYS: Readonly<Record<string, string>> = {
  sent: "clip.statusSent",
  synced: "clip.statusSynced",
  applied: "clip.statusApplied",
  requested: "clip.statusRequested",
  denied: "clip.statusDenied",
  failed: "clip.statusFailed",
  filesSent: "clip.statusFilesSent",
  filesApplied: "clip.statusFilesApplied",
  empty: "clip.statusEmpty",
};

// Statuses whose event carries no text to count: file batches, failures and the other
// side's clipboard without text.
const UNCOUNTED = new Set(["filesSent", "filesApplied", "failed", "empty"]);

/** "Gönderildi · 12 karakter"; file batches and failures without a count; unknown words as they are. */
export function clipboardStatusLine(t: (key: string) => string, share: ClipboardShare): string {
  const status = Object.hasOwn(STATUS_KEYS, share.status) ? t(STATUS_KEYS[share.status]) : share.status;
  if (UNCOUNTED.has(share.status)) return status;
  return `${status} · ${share.chars} ${t("clip.chars")}`;
}

// The back end's previews of copied files, the only previews it writes itself: a batch
// sent, "{n} dosya ({megabytes} MB): {names}", and the items put on the clipboard,
// "{n} öğe: {names}". Names run to the end.
const FILES_PREVIEW = /^(\d+) dosya \((\d+\.\d) MB\): (.*)$/su;
const ITEMS_PREVIEW = /^(\d+) öğe: (.*)$/su;

/**
 * The preview in the language of `t`: a file preview with its words translated; the
 * preview of a text (any status that counts characters) is the user's own text, as it came.
 */
export function clipboardPreviewText(t: (key: string) => string, share: ClipboardShare): string {
  if (!UNCOUNTED.has(share.status)) return share.preview;
  const files = FILES_PREVIEW.exec(share.preview);
  if (files) {
    const [, count, megabytes, names] = files;
    return fillPlaceholder(fillPlaceholder(fillPlaceholder(t("clip.filesPreview"), "n", count), "megabytes", megabytes),
      "names", names);
  }
  const items = ITEMS_PREVIEW.exec(share.preview);
  if (items) return fillPlaceholder(fillPlaceholder(t("clip.itemsPreview"), "n", items[1]), "names", items[2]);
  return share.preview;
}

export function clipboardStatusHtml(t: (key: string) => string, share: ClipboardShare | null): Html {
  if (!share) return html`<div class="clip-status"><p class="muted">${t("clip.empty")}</p></div>`;
  return html`<div class="clip-status" role="status"><p class="clip-line">${clipboardStatusLine(t, share)}</p>
    ${share.preview ? html`<p class="clip-preview">${clipboardPreviewText(t, share)}</p>` : ""}
    ${share.error ? html`<p class="note">${backendText(share.error, t)}</p>` : ""}</div>`;
}

/** Heading, note, the two buttons and the status block. */
export function clipboardBodyHtml(t: (key: string) => string, share: ClipboardShare | null, heading: "h2" | "h3"): Html {
  const title = heading === "h2" ? html`<div class="nv-card-title">${icon("clipboard")}<h2>${t("clip.title")}</h2></div>` : html`<h3>${t("clip.title")}</h3>`;
  return html`${title}<p class="muted">${t("clip.hint")}</p>
    <div class="actions clip-actions">
      <button id="pushClipboardBtn" class="primary" data-clip="push">${t("clip.send")}</button>
      <button id="requestClipboardBtn" data-clip="request">${t("clip.request")}</button>
    </div>
    ${clipboardStatusHtml(t, share)}`;
}

/**
 * Binds the two buttons under `root`. `after` runs once the call ended: with the share a
 * failed call leaves (status "failed", its reason in the table's language), or with null
 * after a success, whose share comes as an event.
 */
export function bindClipboardActions(root: ParentNode, table: () => LocaleTable,
  after: (failed: ClipboardShare | null) => void): void {
  for (const button of root.querySelectorAll<HTMLElement>("[data-clip]")) {
    button.addEventListener("click", () => {
      const cmd = button.dataset.clip === "push" ? "push_clipboard_text" : "request_remote_clipboard";
      void invoke(cmd).then(() => after(null), (error: unknown) =>
        after({ status: "failed", chars: 0, preview: "", error: friendlyError(error, table()) }));
    });
  }
}
