// A stand-in for the page's picture decoding, drawing and animation frames, and a
// ScreenView built on it with recording callbacks.
import { vi } from "vitest";
import { ScreenView, type Drawing, type Picture, type ScreenBackend } from "../../src/session/screen_view";

/**
 * A stand-in for decoding and drawing: decodes wait until released; a JPEG starting with 0
 * fails to decode, one starting with 255 fails to draw.
 */
export class FakeScreen implements ScreenBackend {
  readonly drawn: string[] = [];
  readonly closed: string[] = [];
  private readonly waiting: { name: string; go: () => void }[] = [];
  /** Decodes begun, by JPEG name. */
  readonly decodes: string[] = [];
  hold = false;
  private frames: (() => void)[] = [];
  private readonly timers = new Set<() => void>();

  decode(jpeg: Uint8Array): Promise<Picture> {
    const name = `j${jpeg[0]}`;
    const picture: Picture = { width: 1, height: 1, close: () => this.closed.push(name) };
    (picture as { name?: string }).name = name;
    this.decodes.push(name);
    const settleDecode = (resolve: (p: Picture) => void, reject: (e: Error) => void) =>
      jpeg[0] === 0 ? reject(new Error("undecodable")) : resolve(picture);
    return new Promise((resolve, reject) => {
      if (this.hold) this.waiting.push({ name, go: () => settleDecode(resolve, reject) });
      else settleDecode(resolve, reject);
    });
  }

  /** Ends the held decodes, or only those of the JPEGs named. */
  release(...names: string[]): void {
    const going = this.waiting.filter((w) => names.length === 0 || names.includes(w.name));
    for (const w of going) this.waiting.splice(this.waiting.indexOf(w), 1);
    for (const w of going) w.go();
  }

  context(): Drawing {
    return {
      fillStyle: "",
      fillRect: () => this.drawn.push("clear"),
      drawImage: (image: Picture, x: number, y: number) => {
        const name = (image as { name?: string }).name;
        if (name === "j255") throw new Error("cannot draw");
        this.drawn.push(`${name}@${x},${y}`);
      },
    };
  }

  nextFrame(callback: () => void): void {
    this.frames.push(callback);
  }

  /** Whether an animation frame has been asked for. */
  get frameAsked(): boolean {
    return this.frames.length > 0;
  }

  every(_ms: number, callback: () => void): () => void {
    const timer = () => callback();
    this.timers.add(timer);
    return () => this.timers.delete(timer);
  }

  /** Runs the timers `ms` after the last frame or beat, as the page's timers would run. */
  beat(ms: number): void {
    this.time += ms;
    for (const timer of [...this.timers]) timer();
  }

  /** Timers running. */
  get timerCount(): number {
    return this.timers.size;
  }

  /** The page's clock in milliseconds; moves only with `runFrame` or by hand. */
  time = 1000;
  now(): number {
    return this.time;
  }

  /** Runs the waiting animation frames `ms` after the last (one frame time by default). */
  runFrame(ms = 16): void {
    this.time += ms;
    for (const callback of this.frames.splice(0)) callback();
  }
}

export function makeView(screen = new FakeScreen()) {
  const taken: number[] = [];
  const opts = {
    onAudio: vi.fn(),
    onFirstPaint: vi.fn(),
    onMoved: vi.fn(),
    sendMouse: vi.fn(),
    onKey: vi.fn(),
    onText: vi.fn(),
    onInteract: vi.fn(),
  };
  const view = new ScreenView(opts, screen);
  view.tell = (count) => taken.push(count);
  return { view, opts, screen, taken };
}

