// Without a window host of its own (the headless program) every window of the program is
// a page of a browser, and a browser opens none of them by itself. The main page then
// shows the chat window and the unattended-access notice inside itself, in the
// bottom-right corner where a desktop puts them, at the sizes the back end gives them,
// and leaves out what only a desktop window can do. The request toast is not shown: the
// main page shows the request itself.
import { listenEvent } from "../bridge";
import { invoke } from "../commands";

export interface BrowserWindow {
  label: string;
  width: number;
  height: number;
  visible: boolean;
}

/** The largest side a window in the page may have, in pixels. */
const MAX_SIDE = 4096;

/** The back end's list of windows, checked; null when the windows are a desktop's. */
export function parseBrowserWindows(value: unknown): BrowserWindow[] | null {
  if (!Array.isArray(value)) return null;
  const side = (n: unknown) => (typeof n === "number" && Number.isFinite(n) ? Math.min(Math.max(n, 0), MAX_SIDE) : 0);
  return value.flatMap((item) => {
    const fields = typeof item === "object" && item !== null ? (item as Record<string, unknown>) : null;
    if (!fields || typeof fields.label !== "string") return [];
    return [{ label: fields.label, width: side(fields.width), height: side(fields.height), visible: fields.visible === true }];
  });
}

let asked: Promise<boolean> | null = null;

/** Whether a browser shows the program's windows (it has no window host); asked once per page. */
export function shownInBrowser(): Promise<boolean> {
  asked ??= invoke("get_browser_windows").then((answer) => parseBrowserWindows(answer) !== null, () => false);
  return asked;
}

/** The gap between the windows and the content scrolled out from under them, with their distance from the edge. */
const SPACE_MARGIN = 24;

/** The narrowest page the front end lays out; the windows stand beside a page that keeps this much. */
const NARROWEST_PAGE = 420;

/** Whether the page keeps its narrowest width beside a column of `width` pixels on its right. */
function keepsNarrowestBeside(width: number): boolean {
  return document.documentElement.clientWidth - width >= NARROWEST_PAGE;
}

/** The windows the main page shows in itself. */
const SHOWN_IN_PAGE = new Set(["chat", "notice"]);

/** The share of a window's height (or of the viewport's, when the window is taller) that must show for it to be seen. */
const SEEN_SHARE = 0.9;
/** How finely the page follows how much of a window shows: every 5 % of it. */
const SIGHT_STEPS = Array.from({ length: 21 }, (_, i) => i / 20);

/**
 * The windows shown in the page: one frame per open window, holding that window's page
 * (the main page's own address with the window's fragment). A hidden window's frame is
 * hidden, not removed, so that its page keeps its state as a hidden window does.
 */
export class PageWindows {
  readonly layer = document.createElement("div");

  /** Keeps the page's room for the windows (`--page-windows-space`, `--page-windows-width`) at their size and the page's. */
  private readonly sizes = new ResizeObserver(() => this.reserveSpace());

  /** Follows how much of each window's frame shows in the viewport. */
  private readonly sight = new IntersectionObserver((entries) => this.onSight(entries), { threshold: SIGHT_STEPS });
  /** The frames that show (nearly) whole in the viewport. */
  private readonly framesInSight = new WeakSet<Element>();
  /** The window to scroll into view once its frame shows. */
  private revealOnShow: string | null = null;

  /**
   * `onSightChange` is called whenever a window may have come into view or gone out of it: scrolled, shown,
   * hidden, the page hidden or shown, full screen entered or left.
   */
  constructor(private readonly title: (label: string) => string, private readonly onSightChange: () => void = () => {}) {
    this.layer.className = "page-windows";
    document.body.append(this.layer);
    this.sizes.observe(this.layer);
    this.sizes.observe(document.documentElement);
  }

  private frame(label: string): HTMLIFrameElement | undefined {
    return [...this.layer.querySelectorAll<HTMLIFrameElement>("iframe")].find((f) => f.dataset.window === label);
  }

  private onSight(entries: readonly IntersectionObserverEntry[]): void {
    for (const entry of entries) {
      const needed = Math.min(entry.boundingClientRect.height, entry.rootBounds?.height ?? Infinity) * SEEN_SHARE;
      const seen = entry.isIntersecting && entry.intersectionRect.width > 0 && entry.intersectionRect.height >= needed;
      if (seen) this.framesInSight.add(entry.target);
      else this.framesInSight.delete(entry.target);
    }
    this.onSightChange();
  }

  /** Whether the window shows in the page: open, and not hidden by the page's own state. */
  shows(label: string): boolean {
    const frame = this.frame(label);
    return frame !== undefined && !frame.hidden;
  }

  /**
   * Whether a person sees the window: it shows, (nearly) whole within the viewport, on a page that is in front,
   * and not left outside an element shown full screen.
   */
  inView(label: string): boolean {
    const frame = this.frame(label);
    if (!frame || frame.hidden || !this.framesInSight.has(frame) || document.visibilityState !== "visible") return false;
    return !document.fullscreenElement || document.fullscreenElement.contains(frame);
  }

  /** Scrolls the window into view, now when it shows, otherwise once it does. */
  reveal(label: string): void {
    const frame = this.frame(label);
    if (!frame || frame.hidden) {
      this.revealOnShow = label;
      return;
    }
    const fullScreen = document.fullscreenElement;
    if (fullScreen && !fullScreen.contains(frame)) document.exitFullscreen().catch(() => {});
    frame.scrollIntoView({ block: "nearest", inline: "nearest" });
  }

  /**
   * The windows float over the page's corner; the page's scrolling parts end with this much
   * room (styles), so that what lies under the windows can be scrolled out from under them.
   * Where no part of the page may lie under them (the file manager), the page leaves them a
   * column of this width when it keeps its narrowest width beside it
   * (`data-page-windows="beside"`), and shows them after its end otherwise ("after").
   */
  private reserveSpace(): void {
    const shown = this.layer.isConnected;
    const room = (side: number) => (shown && side > 0 ? side + SPACE_MARGIN : 0);
    const root = document.documentElement;
    const width = room(shown ? this.layer.offsetWidth : 0);
    root.style.setProperty("--page-windows-space", `${room(shown ? this.layer.offsetHeight : 0)}px`);
    root.style.setProperty("--page-windows-width", `${width}px`);
    if (shown) root.dataset.pageWindows = keepsNarrowestBeside(width) ? "beside" : "after";
    else delete root.dataset.pageWindows;
  }

  show(windows: readonly BrowserWindow[]): void {
    const open = new Map(windows.filter((w) => SHOWN_IN_PAGE.has(w.label)).map((w) => [w.label, w]));
    for (const frame of this.layer.querySelectorAll<HTMLIFrameElement>("iframe")) {
      if (open.has(frame.dataset.window ?? "")) continue;
      this.sight.unobserve(frame);
      frame.remove();
    }
    for (const w of open.values()) {
      let frame = this.frame(w.label);
      if (!frame) {
        frame = document.createElement("iframe");
        frame.className = "page-window";
        frame.dataset.window = w.label;
        const address = new URL(location.href);
        address.hash = w.label;
        frame.src = address.href;
        this.layer.append(frame);
        this.sight.observe(frame);
      }
      frame.title = this.title(w.label);
      frame.width = String(w.width);
      frame.height = String(w.height);
      frame.hidden = !w.visible;
      if (w.visible && this.revealOnShow === w.label) {
        this.revealOnShow = null;
        // After the page has made room for the window (its size observer runs within the next frame).
        requestAnimationFrame(() => requestAnimationFrame(() => this.reveal(w.label)));
      }
    }
    this.onSightChange();
  }

  /** Titles in the page's current language. */
  retitle(): void {
    for (const frame of this.layer.querySelectorAll<HTMLIFrameElement>("iframe")) {
      frame.title = this.title(frame.dataset.window ?? "");
    }
  }

  /**
   * Shows the windows open now and follows the back end's changes; resolves to the
   * unsubscribe function, which also takes the frames away.
   */
  async follow(): Promise<() => void> {
    const unsubscribe = await listenEvent("browser-windows", (e) => {
      const windows = parseBrowserWindows(e.payload);
      if (windows) this.show(windows);
    });
    this.show(parseBrowserWindows(await invoke("get_browser_windows").catch(() => null)) ?? []);
    const sightChanged = () => this.onSightChange();
    document.addEventListener("visibilitychange", sightChanged);
    document.addEventListener("fullscreenchange", sightChanged);
    return () => {
      unsubscribe();
      document.removeEventListener("visibilitychange", sightChanged);
      document.removeEventListener("fullscreenchange", sightChanged);
      this.sight.disconnect();
      this.sizes.disconnect();
      this.layer.remove();
      this.reserveSpace();
    };
  }
}

/** How far in from the right edge of the calling window the window host's answer or event says it is covered. */
function coveredRight(value: unknown): number {
  return typeof value === "number" && Number.isFinite(value) ? Math.min(Math.max(value, 0), MAX_SIDE) : 0;
}

/**
 * On a desktop the chat and notice are windows of their own, always on top in the screen's
 * corner, and the window host tells the main window how far in from its right edge they
 * cover it ("window-covered"). Where no part of the page may lie under them (the file
 * manager), the page leaves them that column as a browser page does, with the same gap,
 * while it keeps its narrowest width beside it. Resolves to the unsubscribe function.
 */
export async function followCoveringWindows(): Promise<() => void> {
  const root = document.documentElement;
  let right = 0;
  const reserve = () => {
    const width = right > 0 ? right + SPACE_MARGIN / 2 : 0;
    root.style.setProperty("--page-windows-width", `${width}px`);
    if (width > 0 && keepsNarrowestBeside(width)) root.dataset.pageWindows = "beside";
    else delete root.dataset.pageWindows;
  };
  const unsubscribe = await listenEvent("window-covered", (e) => {
    const payload = e.payload as { label?: unknown; right?: unknown } | null;
    if (payload?.label !== "main") return;
    right = coveredRight(payload.right);
    reserve();
  });
  right = coveredRight(await invoke("window_covered_right").catch(() => 0));
  reserve();
  addEventListener("resize", reserve);
  return () => {
    unsubscribe();
    removeEventListener("resize", reserve);
    right = 0;
    reserve();
  };
}
