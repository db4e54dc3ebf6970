// The remote screen of an operator session: one canvas for the window's whole life,
// fed by the binary screen channel. What arrives is merged into one waiting picture (a
// full frame replaces everything waiting, a tile replaces the waiting tile at its place)
// that is decoded off the page's script thread as soon as a decoding slot is free (on a
// busy machine an animation frame can be long in coming, and asking for one costs the page
// and the compositor work). Up to DECODES_IN_FLIGHT pictures decode side by side (on a
// busy machine each decode waits mostly for its turn on a core, not for the work itself)
// and are drawn in the order they came; one that holds a full frame makes the pictures
// before it that are not yet drawn superfluous, so it is drawn as soon as it is decoded.
// Only once a picture is drawn or dropped does the page tell the back end that it took its
// messages, so that what the back end sends never runs ahead of what the page can paint.
// After the page stood still (a paused script, a hidden tab) it first asks for what the
// back end kept back and waits a moment for it, instead of painting pictures that are old
// by now. Sound messages go to the sound playout. The same canvas captures the operator's
// pointer and wheel; the keys and typed text go through the key capture field beside it,
// which takes the focus.
import { openChannel, type BinaryChannel } from "../bridge";
import { invoke } from "../commands";
import { messageKind, parseFullFrame, parseTileFrame, TILE_FRAME_HEAD, type FullFrame, type Tile } from "./frames";
import { TileDecoder, type TilePart } from "./tile_decoder";
import { pointOnPicture, wheelSteps, type KeyKind, type MouseRecord, type Point } from "./input_mapping";
import { KeyCapture } from "./key_capture";

/** The smallest message the reader looks at, and the smallest picture a thumbnail is made of. */
const MIN_MESSAGE = 12;
const MIN_SNAPSHOT_SIDE = 16;
export const SNAPSHOT_WIDTH = 480;
/**
 * A gap this long in the page's running (animation frames, heartbeats) means it stood
 * still. On a busy machine the page's thread often waits a few hundred milliseconds for
 * a core; taken for a stall, that threw decoded pictures away to decode them again.
 */
export const STALL_MS = 1000;
/**
 * While nothing waits to be painted the view asks for no animation frames (each costs the
 * page and the compositor work even when nothing changes); a timer this often notes that
 * the page still runs instead, so that a stall is noticed when pictures come again.
 */
export const HEARTBEAT_MS = 100;
/**
 * How long the page then waits for what the back end kept back before it paints: until
 * no message came for CATCH_UP_MS, at most CATCH_UP_LIMIT_MS after the stall showed.
 */
export const CATCH_UP_MS = 40;
export const CATCH_UP_LIMIT_MS = 150;
/** How long the page waits for pictures the back end said it kept. */
export const KEPT_WAIT_LIMIT_MS = 1000;
/** Pictures decoding at once. */
export const DECODES_IN_FLIGHT = 2;
/** The back end's note that another page's screen channel took this one's place. */
const MOVED_NOTE = "moved";

/** What waits when `older` is put back under `newer`: a full frame or another size in `newer` supersedes it. */
function underneath(older: Waiting, newer: Waiting | null): Waiting {
  if (!newer) return older;
  if (newer.full || newer.width !== older.width || newer.height !== older.height) return newer;
  const tiles = new Map(older.tiles);
  for (const [key, tile] of newer.tiles) {
    tiles.delete(key);
    tiles.set(key, tile);
  }
  return { width: older.width, height: older.height, full: older.full, tiles };
}

interface DecodedTiles {
  draw(): void;
  release(): void;
}

/** Draws each decoded tile from the bitmap of its part. */
function drawTiles(ctx: Drawing, parts: TilePart[]): void {
  for (const part of parts) {
    const bitmap = part.bitmap;
    if (!bitmap) continue;
    const r = part.rects;
    for (let i = 0; i + 3 < r.length; i += 4) {
      if (r[i + 2] < 1 || r[i + 3] < 1) continue;
      ctx.drawImage(bitmap, r[i] - part.left, r[i + 1] - part.top, r[i + 2], r[i + 3], r[i], r[i + 1], r[i + 2], r[i + 3]);
    }
  }
}

/**
 * Notes one painted picture on the page's performance timeline ("screen-paint", from the
 * start of its decoding to its drawing; `detail` says how many tiles and whether a full
 * frame), for the benchmarks; the entry is cleared again at once, so nothing builds up.
 */
function noteScreenPaint(began: number, tiles: number, full: boolean): void {
  if (typeof performance === "undefined" || !performance.measure) return;
  performance.measure("screen-paint", { start: began, detail: { tiles, full } });
  performance.clearMeasures("screen-paint");
}

/** Everything waiting to be drawn, merged: the newest full frame and the tiles after it. */
interface Waiting {
  width: number;
  height: number;
  full: FullFrame | null;
  /** By top-left pixel (y × 65536 + x); later tiles replace earlier ones at their place. */
  tiles: Map<number, Tile>;
}

/** A picture taken from what waited, from the start of its decoding until it is drawn or dropped. */
interface Decoding {
  waiting: Waiting;
  /** The messages merged into it, told to the back end when it is done with. */
  taken: number;
  /** Stalls counted when its decoding began. */
  stalls: number;
  began: number;
  /** Set once decoded: the full frame and the tiles, null when something did not decode. */
  decoded?: { full: Picture | null; tiles: DecodedTiles } | null;
  /** A later full frame, a reset or a stall made it superfluous: it is released, not drawn. */
  dropped: boolean;
  /** Its messages were told taken. */
  done: boolean;
}

/** Whether `later` covers the whole canvas, so that nothing drawn before it shows. */
function coversAll(later: Waiting, earlier: Waiting): boolean {
  return later.full !== null || later.width !== earlier.width || later.height !== earlier.height;
}

/** A decoded picture: what the canvas draws, released after drawing. */
export interface Picture {
  readonly width: number;
  readonly height: number;
  close(): void;
}

export interface Drawing {
  drawImage(image: Picture, x: number, y: number, width?: number, height?: number): void;
  drawImage(image: Picture, sx: number, sy: number, sw: number, sh: number, x: number, y: number, width: number, height: number): void;
  clearRect?(x: number, y: number, width: number, height: number): void;
  fillRect(x: number, y: number, width: number, height: number): void;
  fillStyle: unknown;
}

export interface ScreenViewOptions {
  onAudio(bytes: Uint8Array): void;
  onFirstPaint(): void;
  /** Another page took the screen (see `elsewhere`). */
  onMoved(): void;
  sendMouse(record: MouseRecord): void;
  onKey(kind: KeyKind, event: KeyboardEvent): void;
  onText(text: string): void;
  onInteract(): void;
}

/** How pictures are decoded and drawn; the page's own by default, a stand-in in tests. */
export interface ScreenBackend {
  decode(jpeg: Uint8Array): Promise<Picture>;
  /** The tiles of one picture decoded into a few bitmaps, or null where that cannot run. */
  decodeTiles?(width: number, height: number, tiles: Tile[]): Promise<TilePart[] | null>;
  context(canvas: HTMLCanvasElement): Drawing | null;
  nextFrame(callback: () => void): void;
  /** Calls `callback` every `ms` until the answer is called. */
  every(ms: number, callback: () => void): () => void;
  now(): number;
}

const tileDecoder = new TileDecoder();

// A full frame is one JPEG: the browser's own decoder is fastest for it. Tiles are many
// small JPEGs, where the browser's cost per picture dominates: the worker decodes them.
const pageBackend: ScreenBackend = {
  decode: (jpeg) => createImageBitmap(new Blob([jpeg as Uint8Array<ArrayBuffer>], { type: "image/jpeg" })),
  decodeTiles: (width, height, tiles) => tileDecoder.decode(width, height, tiles),
  context: (canvas) =>
    canvas.getContext("2d", { alpha: false, desynchronized: true }) as unknown as Drawing | null,
  nextFrame: (callback) => requestAnimationFrame(() => callback()),
  every: (ms, callback) => {
    const timer = setInterval(callback, ms);
    return () => clearInterval(timer);
  },
  now: () => performance.now(),
};

export class ScreenView {
  readonly canvas: HTMLCanvasElement;
  readonly keys: KeyCapture;
  painted = false;
  /** Another page of this window took the screen; `attach` takes it back. */
  elsewhere = false;
  private readonly ctx: Drawing | null;
  /** What waits to be drawn, and how many messages were merged into it. */
  private waiting: Waiting | null = null;
  private merged = 0;
  /** Pictures decoding or decoded and not yet drawn, oldest first. */
  private decoding: Decoding[] = [];
  /** Tells the back end how many messages the page took (set by `attach`). */
  tell: (count: number) => void = () => {};
  /** The page's newest screen channel; notes and messages of one it replaced are not acted on. */
  private channel: BinaryChannel | null = null;
  private looping = false;
  /** When the page last ran an animation frame, a heartbeat or a screen message. */
  private lastAlive = 0;
  /** Stops the heartbeat; set from the first picture until `reset`. */
  private stopHeartbeat: (() => void) | null = null;
  private holdUntil = 0;
  /** Counts stalls, so that a picture decoded across one is not drawn before what came since. */
  private stalls = 0;
  private holdLimit = 0;
  /** When the back end said it keeps pictures for the page, until they come. */
  private keptSince: number | null = null;
  private wasFrozen = false;
  /** Counts resets, so that a picture decoded for an ended session is not drawn. */
  private epoch = 0;
  private leftDown = false;
  private pendingMove: Point | null = null;
  private moveScheduled = false;
  private lastPoint: Point = { x: 0.5, y: 0.5 };
  private wheelAccum = 0;

  constructor(private readonly opts: ScreenViewOptions, private readonly backend: ScreenBackend = pageBackend) {
    const canvas = document.createElement("canvas");
    canvas.width = 2;
    canvas.height = 2;
    canvas.className = "screen-frame session-frame";
    canvas.style.cursor = "default";
    canvas.style.touchAction = "none";
    this.canvas = canvas;
    this.ctx = backend.context(canvas);
    this.keys = new KeyCapture({ onKey: (kind, e) => opts.onKey(kind, e), onText: (text) => opts.onText(text) });
    this.bindInput();
    if (typeof document !== "undefined") {
      document.addEventListener("visibilitychange", () => {
        if (document.visibilityState === "visible") this.stalled(this.backend.now());
      });
      // A page frozen in the background notices it when it next runs.
      document.addEventListener("freeze", () => {
        this.wasFrozen = true;
      });
    }
  }

  /**
   * Opens the screen channel and hands it to the back end, which from then on sends the
   * screen here and no longer to another page of this window; a failure leaves the view
   * without pictures.
   */
  async attach(): Promise<void> {
    this.elsewhere = false;
    try {
      const channel = await openChannel();
      // A channel this page opened before is replaced by this one, at the back end too:
      // its note that it moved is about the page itself.
      const current = () => channel === this.channel;
      this.channel = channel;
      this.tell = (count) => channel.took(count);
      channel.onnote = (text) => {
        if (!current()) channel.close();
        else if (text === MOVED_NOTE) this.moved(channel);
        else this.note(text);
      };
      channel.onmessage = (data) => {
        if (current()) this.push(data);
      };
      await invoke("attach_screen_channel", { channel: channel.id });
    } catch {
      // The session view then shows its waiting text.
    }
  }

  /** Another page took the screen: this one lets its channel go and shows no picture. */
  private moved(channel: BinaryChannel): void {
    this.channel = null;
    this.reset();
    this.tell = () => {};
    channel.close();
    this.elsewhere = true;
    this.opts.onMoved();
  }

  /** One message of the screen channel. */
  push(data: unknown): void {
    if (!(data instanceof ArrayBuffer) && !(data instanceof Uint8Array)) return;
    const bytes = data instanceof Uint8Array ? data : new Uint8Array(data);
    if (bytes.length < MIN_MESSAGE) {
      this.tell(1);
      return;
    }
    const kind = messageKind(bytes);
    if (kind === "HVA1") {
      this.tell(1);
      this.opts.onAudio(bytes);
      return;
    }
    const merged = bytes.length >= TILE_FRAME_HEAD && this.merge(kind, bytes);
    if (!merged) {
      this.tell(1);
      return;
    }
    const now = this.backend.now();
    this.startHeartbeat(now);
    this.alive(now);
    this.thawed(now);
    // The pictures the back end kept are here: they are painted with what waited.
    if (this.keptSince !== null) {
      this.keptSince = null;
      this.merged++;
    } else if (now < this.holdUntil) {
      // While catching up after a stall the page takes at once, so the newest comes
      // quickly, and waits on while messages keep coming.
      this.tell(1);
      this.holdUntil = Math.min(this.holdLimit, Math.max(this.holdUntil, now + CATCH_UP_MS));
    } else {
      this.merged++;
    }
    this.decodeOrLoop(now);
  }

  /**
   * A note from the back end. "kept": newer pictures are kept for the page behind what it
   * has; it takes what waits at once, so they come, and paints only once they came.
   */
  note(text: string): void {
    if (text !== "kept") return;
    this.took(this.merged);
    this.merged = 0;
    this.keptSince = this.backend.now();
  }

  /** Merges a screen message into what waits; false when it is not one the painter draws. */
  private merge(kind: string, bytes: Uint8Array): boolean {
    if (kind === "HVF2") {
      const frame = parseFullFrame(bytes);
      if (!frame) return false;
      this.waiting = { width: frame.width, height: frame.height, full: frame, tiles: new Map() };
      return true;
    }
    if (kind !== "HVT2") return false;
    const frame = parseTileFrame(bytes);
    if (!frame) return false;
    let waiting = this.waiting;
    // The canvas is cleared when the size changes, so waiting pictures of another size never show.
    if (!waiting || waiting.width !== frame.width || waiting.height !== frame.height) {
      waiting = { width: frame.width, height: frame.height, full: null, tiles: new Map() };
      this.waiting = waiting;
    }
    for (const tile of frame.tiles) {
      const key = tile.y * 65536 + tile.x;
      waiting.tiles.delete(key);  // keeps the map in the order of the newest versions
      waiting.tiles.set(key, tile);
    }
    return true;
  }

  private took(count: number): void {
    if (count > 0) this.tell(count);
  }

  /** Whether pictures are waiting or being painted. */
  get idle(): boolean {
    return this.decoding.length === 0 && !this.waiting;
  }

  /**
   * Runs a heartbeat from the first picture until `reset`, so that a page that stood still
   * (a paused script, a hidden tab) notices it by a gap in its running.
   */
  private startHeartbeat(now: number): void {
    if (this.stopHeartbeat) return;
    this.lastAlive = now;
    const epoch = this.epoch;
    this.stopHeartbeat = this.backend.every(HEARTBEAT_MS, () => {
      if (epoch === this.epoch) this.alive(this.backend.now());
    });
  }

  /** Whether what waits may start decoding now: a slot is free and no catch-up holds it back. */
  private mayDecode(now: number): boolean {
    return this.waiting !== null && this.decoding.length < DECODES_IN_FLIGHT && now >= this.holdUntil && this.keptSince === null;
  }

  /** Starts decoding what waits when it may; otherwise animation frames run until it may. */
  private decodeOrLoop(now: number): void {
    if (this.mayDecode(now)) this.decodeWaiting();
    else if (this.waiting || this.keptSince !== null || now < this.holdUntil) this.loop();
  }

  /** Runs animation frames while pictures wait to be decoded or are expected. */
  private loop(): void {
    if (this.looping) return;
    this.looping = true;
    this.backend.nextFrame(() => this.frame(this.epoch));
  }

  private frame(epoch: number): void {
    // A loop of the view before its last reset ends; `reset` lets a new one start.
    if (epoch !== this.epoch) return;
    const now = this.backend.now();
    this.alive(now);
    this.thawed(now);
    // Kept pictures come after the page took what it had; should they not, it paints anyway.
    if (this.keptSince !== null && now - this.keptSince > KEPT_WAIT_LIMIT_MS) this.keptSince = null;
    if (this.mayDecode(now)) this.decodeWaiting();
    // While every decoding slot is taken, the end of a decoding starts the next one.
    const canStart = this.waiting !== null && this.decoding.length < DECODES_IN_FLIGHT;
    if (!canStart && this.keptSince === null && now >= this.holdUntil) {
      this.looping = false;
      return;
    }
    this.backend.nextFrame(() => this.frame(epoch));
  }

  /**
   * The page runs at `now`. A gap since it last ran means it stood still, unless it is
   * hidden: timers run seldom there, and showing it again counts as a stall of its own.
   */
  private alive(now: number): void {
    const gap = now - this.lastAlive;
    this.lastAlive = now;
    if (gap > STALL_MS && !(typeof document !== "undefined" && document.visibilityState === "hidden")) this.stalled(now);
  }

  /**
   * The page stood still: what waits here may be old, and the back end may have kept newer
   * pictures back. Taking what waits lets those come; painting waits a moment for them.
   */
  private stalled(now: number): void {
    this.stalls++;
    this.took(this.merged);
    this.merged = 0;
    this.holdUntil = now + CATCH_UP_MS;
    this.holdLimit = now + CATCH_UP_LIMIT_MS;
  }

  private thawed(now: number): void {
    if (!this.wasFrozen) return;
    this.wasFrozen = false;
    this.stalled(now);
  }

  /** Takes what waits into a decoding of its own; it is drawn once it and those before it are done. */
  private decodeWaiting(): void {
    const waiting = this.waiting;
    const ctx = this.ctx;
    if (!waiting) return;
    const entry: Decoding = { waiting, taken: this.merged, stalls: this.stalls, began: this.backend.now(), dropped: false, done: false };
    this.waiting = null;
    this.merged = 0;
    if (!ctx) {
      this.took(entry.taken);
      return;
    }
    this.decoding.push(entry);
    const epoch = this.epoch;
    const tiles = [...waiting.tiles.values()];
    void Promise.all([
      waiting.full ? this.backend.decode(waiting.full.jpeg).catch(() => null) : Promise.resolve(null),
      this.decodeTiles(ctx, waiting, tiles).catch(() => null),
    ]).then(([full, decodedTiles]) => {
      // A picture that does not decode leaves out the whole of what waited with it.
      const whole = decodedTiles !== null && (full !== null || waiting.full === null);
      if (!whole || entry.dropped || epoch !== this.epoch) {
        full?.close();
        decodedTiles?.release();
        entry.decoded = null;
      } else {
        entry.decoded = { full, tiles: decodedTiles };
      }
      if (epoch === this.epoch) this.drawDecoded(entry);
      else this.finish(entry);
    });
  }

  /**
   * `entry` is decoded: when it covers the whole canvas the pictures before it are dropped;
   * then everything decoded at the head is drawn in order.
   */
  private drawDecoded(entry: Decoding): void {
    const at = this.decoding.indexOf(entry);
    if (at > 0 && entry.decoded && coversAll(entry.waiting, this.decoding[at - 1].waiting)) {
      for (const earlier of this.decoding.splice(0, at)) this.finish(earlier);
    }
    while (this.decoding.length > 0 && this.decoding[0].decoded !== undefined) {
      const head = this.decoding.shift()!;
      if (head.decoded && !head.dropped && this.stale(head)) break;
      if (head.decoded && !head.dropped) this.draw(head, head.decoded.full, head.decoded.tiles);
      this.finish(head);
    }
    this.decodeOrLoop(this.backend.now());
  }

  /** Done with a picture: its bitmaps are released (now, or once decoded) and its messages told taken. */
  private finish(entry: Decoding): void {
    entry.dropped = true;
    if (entry.done) return;
    entry.done = true;
    if (entry.decoded) {
      entry.decoded.full?.close();
      entry.decoded.tiles.release();
      entry.decoded = null;
    }
    this.took(entry.taken);
  }

  /**
   * The page stood still while `head` decoded (no animation frame ran for a while): it is
   * old by now. It and the pictures after it go back under what came since and are drawn
   * with it after the catch-up.
   */
  private stale(head: Decoding): boolean {
    const now = this.backend.now();
    if (head.stalls === this.stalls && now - this.lastAlive <= STALL_MS) return false;
    if (head.stalls === this.stalls) this.stalled(now);
    const back = [head, ...this.decoding.splice(0)];
    let merged: Waiting | null = null;
    for (const entry of back) {
      merged = merged ? underneath(merged, entry.waiting) : entry.waiting;
      this.finish(entry);
    }
    if (merged) this.waiting = underneath(merged, this.waiting);
    return true;
  }

  private draw(entry: Decoding, full: Picture | null, tiles: DecodedTiles): void {
    const ctx = this.ctx;
    if (!ctx) return;
    const { waiting } = entry;
    this.ensureSize(waiting.width, waiting.height);
    try {
      if (full) ctx.drawImage(full, 0, 0, waiting.width, waiting.height);
      tiles.draw();
    } catch {
      // A picture that cannot be drawn is skipped; the next one paints as usual.
      return;
    }
    noteScreenPaint(entry.began, waiting.tiles.size, waiting.full !== null);
    if (!this.painted) {
      this.painted = true;
      this.opts.onFirstPaint();
    }
  }

  /** The tiles decoded, with how to draw and release them; fails when one does not decode. */
  private async decodeTiles(ctx: Drawing, waiting: Waiting, tiles: Tile[]): Promise<DecodedTiles> {
    if (tiles.length > 0 && this.backend.decodeTiles) {
      const parts = await this.backend.decodeTiles(waiting.width, waiting.height, tiles);
      if (parts) return { draw: () => drawTiles(ctx, parts), release: () => parts.forEach((p) => p.bitmap?.close()) };
    }
    const decoded = await Promise.allSettled(tiles.map((tile) => this.backend.decode(tile.jpeg)));
    const pictures = decoded.flatMap((result) => (result.status === "fulfilled" ? [result.value] : []));
    if (pictures.length !== decoded.length) {
      for (const picture of pictures) picture.close();
      throw new Error("undecodable tile");
    }
    return {
      draw: () => tiles.forEach((tile, i) => ctx.drawImage(pictures[i], tile.x, tile.y)),
      release: () => pictures.forEach((picture) => picture.close()),
    };
  }

  /** Sets the canvas to the host's frame size; a change clears the picture to black. */
  private ensureSize(width: number, height: number): void {
    if (width < 1 || height < 1) return;
    if (this.canvas.width === width && this.canvas.height === height) return;
    this.canvas.width = width;
    this.canvas.height = height;
  }

  /** Puts the canvas and the key field into the slot, keeping or taking the keyboard focus; without a slot, lets go of held keys. */
  mount(slot: Element | null, focus: boolean): void {
    if (!slot) {
      // No picture shown: the keys can no longer come up through the field.
      this.keys.releaseAll();
      return;
    }
    slot.appendChild(this.canvas);
    slot.appendChild(this.keys.field);
    if (focus) this.keys.focus();
  }

  hasFocus(): boolean {
    return this.keys.focused;
  }

  /** A copy of the picture at most `maxWidth` wide, or nothing before a picture or when it is tiny. */
  snapshot(maxWidth = SNAPSHOT_WIDTH): HTMLCanvasElement | null {
    const { width, height } = this.canvas;
    if (!this.painted || width < MIN_SNAPSHOT_SIDE || height < MIN_SNAPSHOT_SIDE) return null;
    const scale = Math.min(1, maxWidth / width);
    const copy = document.createElement("canvas");
    copy.width = Math.round(width * scale);
    copy.height = Math.round(height * scale);
    const ctx = copy.getContext("2d");
    if (ctx) {
      ctx.imageSmoothingEnabled = true;
      ctx.imageSmoothingQuality = "high";
      ctx.drawImage(this.canvas, 0, 0, copy.width, copy.height);
    }
    return copy;
  }

  /** Empties the view at the end of a session; a held remote button is released. */
  reset(): void {
    this.epoch++;
    this.looping = false;
    this.stopHeartbeat?.();
    this.stopHeartbeat = null;
    this.keptSince = null;
    this.waiting = null;
    // Pictures still decoding are told taken once their decoding ends.
    for (const entry of this.decoding.splice(0)) {
      if (entry.decoded === undefined) entry.dropped = true;
      else this.finish(entry);
    }
    this.took(this.merged);
    this.merged = 0;
    this.painted = false;
    this.releaseLeft();
    this.keys.releaseAll();
    if (this.ctx) {
      this.ctx.fillStyle = "#000";
      this.ctx.fillRect(0, 0, this.canvas.width, this.canvas.height);
    }
  }

  // ---- input ----

  private point(e: { clientX: number; clientY: number }): Point {
    const box = this.canvas.getBoundingClientRect();
    this.lastPoint = pointOnPicture(box, this.canvas.width, this.canvas.height, e.clientX, e.clientY);
    return this.lastPoint;
  }

  private flushMove(): void {
    const move = this.pendingMove;
    this.pendingMove = null;
    if (move) this.opts.sendMouse({ type: "move", x: move.x, y: move.y });
  }

  private releaseLeft(): void {
    if (!this.leftDown) return;
    this.leftDown = false;
    this.flushMove();
    this.opts.sendMouse({ type: "drag", ...this.lastPoint, down: false });
  }

  private bindInput(): void {
    const canvas = this.canvas;
    canvas.addEventListener("pointermove", (e) => {
      this.pendingMove = this.point(e);
      if (this.moveScheduled) return;
      this.moveScheduled = true;
      this.backend.nextFrame(() => {
        this.moveScheduled = false;
        this.flushMove();
      });
    });
    canvas.addEventListener("pointerdown", (e) => {
      e.preventDefault();
      this.keys.focus();
      this.opts.onInteract();
      const at = this.point(e);
      this.pendingMove = null;
      if (e.button === 0) {
        try {
          canvas.setPointerCapture(e.pointerId);
        } catch {
          // Without the capture, moves outside the canvas are not seen; the press still counts.
        }
        this.leftDown = true;
        this.opts.sendMouse({ type: "drag", ...at, down: true });
      } else if (e.button === 1) {
        this.opts.sendMouse({ type: "middleClick", ...at });
      } else if (e.button === 2) {
        this.opts.sendMouse({ type: "rightClick", ...at });
      }
    });
    canvas.addEventListener("pointerup", (e) => {
      if (e.button !== 0 || !this.leftDown) return;
      this.point(e);
      this.releaseLeft();
    });
    canvas.addEventListener("lostpointercapture", () => this.releaseLeft());
    window.addEventListener("blur", () => this.releaseLeft());
    canvas.addEventListener("wheel", (e) => {
      e.preventDefault();
      const steps = wheelSteps(this.wheelAccum, e.deltaY, e.deltaMode);
      this.wheelAccum = steps.carried;
      const at = this.point(e);
      for (const delta of steps.deltas) this.opts.sendMouse({ type: "wheel", ...at, delta });
    }, { passive: false });
    canvas.addEventListener("contextmenu", (e) => e.preventDefault());
  }
}

