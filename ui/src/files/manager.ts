// The operator's file manager: this device's folders and the remote device's side by
// side, the transfer list below. Files go by selecting them in one pane and sending them
// into the folder open in the other. Remote listings are asked for and arrive later as
// events; only the answer to the newest request is taken. While the host does not permit
// file transfer, the view holds only the transfers, which wait for it and can be cancelled.
import { invoke } from "../commands";
import { backendText } from "../backend_texts";
import { friendlyError } from "../errors";
import { html, setHtml, type Html } from "../html";
import { translate, type LocaleTable } from "../i18n";
import { icon } from "../icons";
import {
  clickSelection, entryIcon, footText, modifiedText, parseDirListing, type DirEntry, type DirListing,
} from "./listing";
import { formatSize, isOpenTransfer, runFileAction, showTransferRows, type TransferRecord } from "./transfers";

export const REMOTE_LISTING_TIMEOUT_MS = 12000;
const EARLY_LISTINGS_KEPT = 4;
export const REFRESH_AFTER_TRANSFER_MS = 400;
export const MAX_TRANSFER_ROWS = 30;

export type Side = "local" | "remote";

export interface FileManagerContext {
  table(): LocaleTable;
  language(): string;
  /** This device's name. */
  localLabel(): string;
  /** The remote device's code. */
  remoteLabel(): string;
  /** Whether the host permits file transfer now. */
  permitted(): boolean;
  /** Whether the host permits the clipboard now, which a clipboard batch's files need too. */
  clipboardPermitted(): boolean;
}

interface Pane {
  listing: DirListing | null;
  loading: boolean;
  selected: Set<number>;
  anchor: number | null;
  error: string;
}

const freshPane = (): Pane => ({ listing: null, loading: false, selected: new Set(), anchor: null, error: "" });
const other = (side: Side): Side => (side === "local" ? "remote" : "local");

export class FileManagerView {
  private panes: Record<Side, Pane> = { local: freshPane(), remote: freshPane() };
  private remoteRequest = "";
  /** Answers that came before the command naming their request returned (a few, newest kept). */
  private earlyListings: DirListing[] = [];
  private localRequest = 0;
  private remoteTimer: ReturnType<typeof setTimeout> | undefined;
  private refreshTimer: ReturnType<typeof setTimeout> | undefined;
  private notice = "";
  private started = false;
  private root: HTMLElement | null = null;
  private readonly bound = new WeakSet<HTMLElement>();
  transfers: TransferRecord[] = [];

  constructor(private readonly context: FileManagerContext) {}

  private t(key: string): string {
    return translate(this.context.table(), key);
  }

  mount(root: HTMLElement): void {
    this.root = root;
    if (!this.bound.has(root)) {
      this.bound.add(root);
      root.addEventListener("click", (e) => this.onClick(e));
      root.addEventListener("keydown", (e) => this.onKey(e));
    }
    if (!this.started && this.context.permitted()) {
      this.started = true;
      void this.open("local", "", false);
      void this.open("remote", "", false);
      return;
    }
    this.paint();
  }

  reset(): void {
    this.panes = { local: freshPane(), remote: freshPane() };
    this.remoteRequest = "";
    this.notice = "";
    this.started = false;
    this.root = null;
  }

  setTransfers(list: TransferRecord[]): void {
    this.transfers = list;
  }

  onTransfer(update: TransferRecord): void {
    this.paintTransfers();
    if (update.status !== "completed") return;
    const side: Side = update.direction === "receive" ? "local" : "remote";
    clearTimeout(this.refreshTimer);
    this.refreshTimer = setTimeout(() => {
      const path = this.panes[side].listing?.path ?? "";
      if (path !== "") void this.open(side, path, true);
    }, REFRESH_AFTER_TRANSFER_MS);
  }

  onRemoteListing(payload: unknown): void {
    const listing = parseDirListing(payload);
    if (!listing || listing.requestId === "") return;
    if (listing.requestId !== this.remoteRequest) {
      // The answer can overtake the command's own reply; it is kept until that reply names it.
      this.earlyListings = [...this.earlyListings.slice(-(EARLY_LISTINGS_KEPT - 1)), listing];
      return;
    }
    this.showRemoteListing(listing);
  }

  private showRemoteListing(listing: DirListing): void {
    clearTimeout(this.remoteTimer);
    this.remoteRequest = "";
    this.panes.remote = { ...freshPane(), listing, error: listing.error };
    this.paint();
  }

  async open(side: Side, path: string, keep: boolean): Promise<void> {
    const pane = this.panes[side];
    pane.loading = true;
    pane.error = "";
    if (!keep) {
      pane.selected = new Set();
      pane.anchor = null;
    }
    this.paint();
    if (side === "local") {
      // Only the newest local request's answer is taken, as on the remote side.
      const request = ++this.localRequest;
      try {
        const listing = parseDirListing(await invoke("list_local_dir", { path }));
        if (request !== this.localRequest) return;
        this.panes.local = { ...freshPane(), listing, error: listing?.error ?? "" };
      } catch (error) {
        if (request !== this.localRequest) return;
        this.panes.local.loading = false;
        this.panes.local.error = friendlyError(error, this.context.table());
      }
      this.paint();
      return;
    }
    try {
      const request = await invoke("list_remote_dir", { path });
      this.remoteRequest = typeof request === "string" ? request : "";
      clearTimeout(this.remoteTimer);
      const awaited = this.remoteRequest;
      const early = this.earlyListings.find((listing) => listing.requestId === awaited);
      this.earlyListings = [];
      if (early) {
        this.showRemoteListing(early);
        return;
      }
      this.remoteTimer = setTimeout(() => {
        if (this.remoteRequest === "" || this.remoteRequest !== awaited) return;
        this.remoteRequest = "";
        this.panes.remote.loading = false;
        this.panes.remote.error = this.t("fm.remoteTimeout");
        this.paint();
      }, REMOTE_LISTING_TIMEOUT_MS);
    } catch (error) {
      this.panes.remote.loading = false;
      this.panes.remote.error = friendlyError(error, this.context.table());
      this.paint();
    }
  }

  /** Sends the given entry, or the side's selected files, into the folder open on the other side. */
  async transfer(side: Side, entry?: DirEntry): Promise<void> {
    const pane = this.panes[side];
    const entries = entry ? [entry]
      : [...pane.selected].sort((a, b) => a - b).map((i) => pane.listing?.entries[i]).filter((e) => e !== undefined);
    const files = entries.filter((e) => !e.isDir);
    this.notice = files.length < entries.length ? this.t("fm.foldersSkipped") : "";
    if (files.length === 0) {
      this.paint();
      return;
    }
    const target = this.panes[other(side)].listing?.path ?? "";
    if (target === "") {
      this.notice = this.t(side === "local" ? "fm.pickRemoteDir" : "fm.pickLocalDir");
      this.paint();
      return;
    }
    const paths = files.map((f) => f.path);
    try {
      if (side === "local") await invoke("upload_files", { paths, remoteDir: target });
      else await invoke("download_files", { remotePaths: paths, localDir: target });
    } catch (error) {
      this.notice = friendlyError(error, this.context.table());
    }
    this.paint();
  }

  // ---- input ----

  private onClick(e: MouseEvent): void {
    const target = e.target instanceof Element ? e.target : null;
    const action = target?.closest<HTMLElement>("[data-file-act]");
    if (action) {
      void runFileAction(action);
      return;
    }
    const tool = target?.closest<HTMLButtonElement>("[data-fm-tool]");
    if (tool) {
      if (tool.disabled) return;
      const side: Side = tool.dataset.side === "remote" ? "remote" : "local";
      const listing = this.panes[side].listing;
      switch (tool.dataset.fmTool) {
        case "transfer": void this.transfer(side); break;
        case "roots": void this.open(side, "", false); break;
        case "up": void this.open(side, listing?.parent ?? "", false); break;
        case "refresh": void this.open(side, listing?.path ?? "", true); break;
      }
      return;
    }
    const row = target?.closest<HTMLElement>("[data-fm-row]");
    if (!row) return;
    const side: Side = row.dataset.side === "remote" ? "remote" : "local";
    const index = Number(row.dataset.fmRow);
    const pane = this.panes[side];
    const entry = pane.listing?.entries[index];
    if (!entry) return;
    if (e.detail === 2) {
      if (entry.isDir) void this.open(side, entry.path, false);
      else void this.transfer(side, entry);
      return;
    }
    if (e.detail > 2) return;
    const next = clickSelection(pane, index, { shift: e.shiftKey, toggle: e.ctrlKey || e.metaKey });
    pane.selected = new Set(next.selected);
    pane.anchor = next.anchor;
    this.paint();
  }

  private onKey(e: KeyboardEvent): void {
    const field = e.target instanceof HTMLInputElement && e.target.matches("[data-fm-path]") ? e.target : null;
    if (!field || e.key !== "Enter") return;
    e.preventDefault();
    const side: Side = field.dataset.side === "remote" ? "remote" : "local";
    // The field shows the open folder's path cleaned; left as shown, it opens that folder
    // by its exact path.
    const listing = this.panes[side].listing;
    void this.open(side, listing && field.value === listing.shownPath ? listing.path : field.value.trim(), false);
  }

  // ---- drawing ----

  paint(): void {
    const root = this.root;
    if (!root || !root.isConnected) return;
    const scroll = Object.fromEntries((["local", "remote"] as const).map((side) =>
      [side, root.querySelector(`.fm-pane.${side} .fm-list`)?.scrollTop ?? 0]));
    const focused = document.activeElement instanceof HTMLInputElement && root.contains(document.activeElement)
      && document.activeElement.matches("[data-fm-path]") ? document.activeElement : null;
    const typed = focused ? { side: focused.dataset.side as Side, text: focused.value } : null;
    // The transfer section outlives the rebuild, so that a press on one of its buttons does too.
    const transfers = root.querySelector("#fmTransfers");
    root.classList.toggle("waiting", !this.context.permitted());
    const panes = this.context.permitted()
      ? html`<div class="fm-panes">${this.paneHtml("local")}${this.paneHtml("remote")}</div>
        <p class="fm-notice muted" role="status">${this.notice || this.t("fm.hint")}</p>`
      : html`<p class="note fm-waiting" role="status">${
        this.t(this.transfers.some(isOpenTransfer) ? "files.waitingNote" : "files.permissionOffNote")}</p>`;
    setHtml(root, html`${panes}
      <section id="fmTransfers" class="fm-transfers"><h3></h3><div class="file-list"></div></section>`);
    if (transfers) root.querySelector("#fmTransfers")?.replaceWith(transfers);
    for (const side of ["local", "remote"] as const) {
      const list = root.querySelector(`.fm-pane.${side} .fm-list`);
      if (list) list.scrollTop = scroll[side];
      // Paths come from the peer: set through the property, never written into markup.
      const field = root.querySelector<HTMLInputElement>(`[data-fm-path][data-side="${side}"]`);
      if (field) field.value = this.panes[side].listing?.shownPath ?? "";
    }
    if (typed && this.panes[typed.side].loading) {
      const field = root.querySelector<HTMLInputElement>(`[data-fm-path][data-side="${typed.side}"]`);
      if (field) {
        field.value = typed.text;
        field.focus();
      }
    }
    this.paintTransfers();
  }

  paintTransfers(): void {
    const section = this.root?.querySelector("#fmTransfers");
    const heading = section?.querySelector("h3");
    const list = section?.querySelector<HTMLElement>(".file-list");
    if (!heading || !list) return;
    heading.textContent = this.t("fm.transfers");
    showTransferRows(list, (key) => this.t(key), this.transfers.slice(0, MAX_TRANSFER_ROWS),
      html`<p class="muted">${this.t("fm.noTransfers")}</p>`, this.context.language(),
      { files: this.context.permitted(), clipboard: this.context.clipboardPermitted() });
  }

  private canTransfer(side: Side): boolean {
    const pane = this.panes[side];
    const entries = pane.listing?.entries ?? [];
    const anyFile = [...pane.selected].some((i) => entries[i] && !entries[i].isDir);
    return anyFile && (this.panes[other(side)].listing?.path ?? "") !== "";
  }

  private paneHtml(side: Side): Html {
    const pane = this.panes[side];
    const path = pane.listing?.path ?? "";
    const label = side === "local" ? this.context.localLabel() : this.context.remoteLabel();
    const transferLabel = side === "local" ? `${this.t("fm.upload")} →` : `← ${this.t("fm.download")}`;
    const tool = (name: string, iconName: "monitor" | "up" | "refresh", key: string, disabled = false) =>
      html`<button class="icon-btn fm-tool" data-fm-tool="${name}" data-side="${side}" title="${this.t(key)}"
        aria-label="${this.t(key)}" ${disabled ? html`disabled` : ""}>${icon(iconName)}</button>`;
    return html`<section class="fm-pane ${side}" aria-label="${this.t(side === "local" ? "fm.local" : "fm.remote")}">
      <header class="fm-head"><span class="fm-label">${this.t(side === "local" ? "fm.local" : "fm.remote")}
        <strong>${label}</strong></span>
        <button class="primary fm-transfer" data-fm-tool="transfer" data-side="${side}" ${
          this.canTransfer(side) ? "" : html`disabled`}>${transferLabel}</button></header>
      <div class="fm-toolbar">${tool("roots", "monitor", "fm.roots")}${tool("up", "up", "fm.up", path === "")}${
        tool("refresh", "refresh", "fm.refresh")}
        <input class="fm-path" data-fm-path data-side="${side}" placeholder="${this.t("fm.roots")}"
          aria-label="${this.t(side === "local" ? "fm.local" : "fm.remote")}" spellcheck="false" autocomplete="off"></div>
      <div class="fm-list">${this.listHtml(side)}</div>
      ${pane.listing && !pane.loading && !pane.error
        ? html`<footer class="fm-foot muted">${footText((k) => this.t(k), pane.listing, pane.selected.size)}</footer>` : ""}
    </section>`;
  }

  private listHtml(side: Side): Html {
    const pane = this.panes[side];
    if (pane.loading) {
      return html`<div class="fm-loading" role="status"><progress class="fm-busy" aria-label="${this.t("fm.loading")}"></progress>
        <span>${this.t("fm.loading")}</span></div>`;
    }
    if (pane.error) return html`<p class="note fm-error">${backendText(pane.error, (k) => this.t(k))}</p>`;
    const listing = pane.listing;
    if (!listing || listing.entries.length === 0) return html`<p class="muted fm-empty">${this.t("fm.empty")}</p>`;
    const atRoots = listing.path === "";
    const language = this.context.language();
    return html`<table class="fm-table"><thead><tr><th class="fm-col-name">${this.t("fm.name")}</th>
      <th class="fm-col-size">${this.t("fm.size")}</th><th class="fm-col-modified">${this.t("fm.modified")}</th></tr></thead><tbody>${listing.entries.map((entry, index) => {
        const selected = pane.selected.has(index);
        return html`<tr class="${selected ? "fm-row selected" : "fm-row"}" data-fm-row="${index}" data-side="${side}"
          aria-selected="${selected ? "true" : "false"}" title="${entry.shownPath}">
          <td class="fm-name"><div class="fm-name-cell">${icon(entryIcon(entry, atRoots), 16)}<span>${entry.name || "—"}</span></div></td>
          <td class="fm-size">${entry.isDir ? "" : formatSize(entry.size, language)}</td>
          <td class="fm-modified">${modifiedText(entry.modifiedMs, language)}</td></tr>`;
      })}</tbody></table>`;
  }
}
