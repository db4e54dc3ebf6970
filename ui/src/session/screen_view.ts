// The remote screen of an operator session: one canvas for the window's whole life,
// fed by the binary screen channel. Full frames and tile frames are decoded off the
// page's script thread (createImageBitmap) and painted one message at a time, in
// arrival order; a full frame supersedes every picture still waiting. Sound messages go
// to the sound playout. The same canvas captures the operator's pointer and wheel; the
// keys and typed text go through the key capture field beside it, which takes the focus.
import { openChannel } from "../bridge";
import { invoke } from "../commands";
import { messageKind, parseFullFrame, parseTileFrame, TILE_FRAME_HEAD } from "./frames";
import { pointOnPicture, wheelSteps, type KeyKind, type MouseRecord, type Point } from "./input_mapping";
import { KeyCapture } from "./key_capture";

/** The smallest message the reader looks at, and the smallest picture a thumbnail is made of. */
const MIN_MESSAGE = 12;
const MIN_SNAPSHOT_SIDE = 16;
export const SNAPSHOT_WIDTH = 480;

/** A decoded picture: what the canvas draws, released after drawing. */
export interface Picture {
  readonly width: number;
  readonly height: number;
  close(): void;
}

export interface Drawing {
  drawImage(image: Picture, x: number, y: number, width?: number, height?: number): void;
  clearRect?(x: number, y: number, width: number, height: number): void;
  fillRect(x: number, y: number, width: number, height: number): void;
  fillStyle: unknown;
}

export interface ScreenViewOptions {
  onAudio(bytes: Uint8Array): void;
  onFirstPaint(): void;
  sendMouse(record: MouseRecord): void;
  onKey(kind: KeyKind, event: KeyboardEvent): void;
  onText(text: string): void;
  onInteract(): void;
}

/** How pictures are decoded and drawn; the page's own by default, a stand-in in tests. */
export interface ScreenBackend {
  decode(jpeg: Uint8Array): Promise<Picture>;
  context(canvas: HTMLCanvasElement): Drawing | null;
  nextFrame(callback: () => void): void;
}

const pageBackend: ScreenBackend = {
  decode: (jpeg) => createImageBitmap(new Blob([jpeg as Uint8Array<ArrayBuffer>], { type: "image/jpeg" })),
  context: (canvas) =>
    canvas.getContext("2d", { alpha: false, desynchronized: true }) as unknown as Drawing | null,
  nextFrame: (callback) => requestAnimationFrame(() => callback()),
};

export class ScreenView {
  readonly canvas: HTMLCanvasElement;
  readonly keys: KeyCapture;
  painted = false;
  private readonly ctx: Drawing | null;
  private queue: Uint8Array[] = [];
  private busy = false;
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
  }

  /** Opens the screen channel and hands it to the back end; a failure leaves the view without pictures. */
  async attach(): Promise<void> {
    try {
      const channel = await openChannel();
      channel.onmessage = (data) => this.push(data);
      await invoke("attach_screen_channel", { channel: channel.id });
    } catch {
      // The session view then shows its waiting text.
    }
  }

  /** One message of the screen channel. */
  push(data: unknown): void {
    if (!(data instanceof ArrayBuffer) && !(data instanceof Uint8Array)) return;
    const bytes = data instanceof Uint8Array ? data : new Uint8Array(data);
    if (bytes.length < MIN_MESSAGE) return;
    const kind = messageKind(bytes);
    if (kind === "HVA1") {
      this.opts.onAudio(bytes);
      return;
    }
    if (bytes.length < TILE_FRAME_HEAD) return;
    // A full frame repaints everything: pictures not yet begun are superseded.
    if (kind === "HVF2") this.queue = [];
    this.queue.push(bytes);
    if (!this.busy) void this.pump();
  }

  /** Whether pictures are waiting or being painted. */
  get idle(): boolean {
    return !this.busy;
  }

  private async pump(): Promise<void> {
    this.busy = true;
    try {
      for (let next = this.queue.shift(); next; next = this.queue.shift()) {
        try {
          await this.paint(next);
        } catch {
          // An undecodable picture is skipped; the next message paints as usual.
        }
      }
    } finally {
      this.busy = false;
    }
  }

  private async paint(bytes: Uint8Array): Promise<void> {
    const ctx = this.ctx;
    if (!ctx) return;
    const epoch = this.epoch;
    const kind = messageKind(bytes);
    if (kind === "HVF2") {
      const frame = parseFullFrame(bytes);
      if (!frame) return;
      const picture = await this.backend.decode(frame.jpeg);
      try {
        if (epoch !== this.epoch) return;
        this.ensureSize(frame.width, frame.height);
        ctx.drawImage(picture, 0, 0, frame.width, frame.height);
      } finally {
        picture.close();
      }
    } else if (kind === "HVT2") {
      const frame = parseTileFrame(bytes);
      if (!frame) return;
      const decoded = await Promise.allSettled(frame.tiles.map((tile) => this.backend.decode(tile.jpeg)));
      const pictures = decoded.flatMap((result) => (result.status === "fulfilled" ? [result.value] : []));
      try {
        if (pictures.length !== decoded.length || epoch !== this.epoch) return;
        this.ensureSize(frame.width, frame.height);
        frame.tiles.forEach((tile, i) => ctx.drawImage(pictures[i], tile.x, tile.y));
      } finally {
        for (const picture of pictures) picture.close();
      }
    } else {
      return;
    }
    if (!this.painted) {
      this.painted = true;
      this.opts.onFirstPaint();
    }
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
    this.queue = [];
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

