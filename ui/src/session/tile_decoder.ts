// The page's side of the tile decoder worker (tile_decoder.worker.ts): hands it the tiles
// of one picture and receives them decoded into one bitmap. Where the worker cannot
// run (no WebAssembly, a failed start) it answers null, and the caller decodes the tiles
// another way.
import type { Tile } from "./frames";

export interface TileJob {
  id: number;
  width: number;
  height: number;
  tiles: Tile[];
}

/** Decoded tiles: `bitmap` shows the part of the picture from (left, top) that the tiles cover. */
export interface TileImage {
  left: number;
  top: number;
  /** Nothing when there were no tiles. */
  bitmap: ImageBitmap | null;
  /** x, y, width, height of each tile in the picture, in the order given. */
  rects: number[];
}

export type TileResult = TileImage & { id: number };
type Answer = TileResult | { id: number; failed: true } | { id: number; unavailable: true };

interface Pending {
  resolve(image: TileImage | null): void;
  reject(error: Error): void;
}

export class TileDecoder {
  private worker: Worker | null = null;
  private unavailable = false;
  private nextId = 1;
  private readonly pending = new Map<number, Pending>();

  /** The tiles decoded; null when the worker cannot run here; fails when a tile does not decode. */
  decode(width: number, height: number, tiles: Tile[]): Promise<TileImage | null> {
    const worker = this.start();
    if (!worker) return Promise.resolve(null);
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      const job: TileJob = { id, width, height, tiles };
      worker.postMessage(job);
    });
  }

  private start(): Worker | null {
    if (this.worker || this.unavailable) return this.worker;
    try {
      const worker = new Worker(new URL("./tile_decoder.worker.ts", import.meta.url), { type: "module" });
      worker.onmessage = (event: MessageEvent<Answer>) => this.answer(event.data);
      worker.onerror = () => this.stop();
      this.worker = worker;
    } catch {
      this.unavailable = true;
    }
    return this.worker;
  }

  private answer(answer: Answer): void {
    const waiter = this.pending.get(answer.id);
    if (!waiter) return;
    this.pending.delete(answer.id);
    if ("unavailable" in answer) {
      this.stop();
      waiter.resolve(null);
    } else if ("failed" in answer) {
      waiter.reject(new Error("undecodable tile"));
    } else {
      waiter.resolve(answer);
    }
  }

  /** The worker cannot decode here: every waiting request is answered null and none is sent again. */
  private stop(): void {
    this.unavailable = true;
    this.worker?.terminate();
    this.worker = null;
    for (const waiter of this.pending.values()) waiter.resolve(null);
    this.pending.clear();
  }
}
