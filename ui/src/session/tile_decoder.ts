// The page's side of the tile decoder workers (tile_decoder.worker.ts): the tiles of one
// picture are split among a few workers, each decoding its share into one bitmap. Where
// the workers cannot run (no WebAssembly, a failed start) the answer is null, and the
// caller decodes the tiles another way.
import type { Tile } from "./frames";

export interface TileJob {
  id: number;
  width: number;
  height: number;
  tiles: Tile[];
}

/** Some decoded tiles: `bitmap` shows the part of the picture from (left, top) that they cover. */
export interface TilePart {
  left: number;
  top: number;
  /** Nothing when there were no tiles. */
  bitmap: ImageBitmap | null;
  /** x, y, width, height of each tile in the picture. */
  rects: number[];
}

export type TileResult = TilePart & { id: number };
type Answer = TileResult | { id: number; failed: true } | { id: number; unavailable: true };

interface Pending {
  resolve(part: TilePart | null): void;
  reject(error: Error): void;
}

/** Workers beside the page's own thread; a share of tiles smaller than this stays whole. */
const MAX_WORKERS = 3;
const MIN_SHARE = 32;

export class TileDecoder {
  private workers: Worker[] = [];
  private unavailable = false;
  private nextId = 1;
  private readonly pending = new Map<number, Pending>();

  /** The tiles decoded, in parts; null when the workers cannot run here; fails when a tile does not decode. */
  async decode(width: number, height: number, tiles: Tile[]): Promise<TilePart[] | null> {
    const workers = this.start();
    if (workers.length === 0) return null;
    const count = Math.max(1, Math.min(workers.length, Math.floor(tiles.length / MIN_SHARE)));
    const share = Math.ceil(tiles.length / count);
    const settled = await Promise.allSettled(
      workers.slice(0, count).map((worker, i) => this.send(worker, width, height, tiles.slice(i * share, (i + 1) * share))),
    );
    const parts = settled.flatMap((result) => (result.status === "fulfilled" && result.value ? [result.value] : []));
    if (parts.length === settled.length) return parts;
    for (const part of parts) part.bitmap?.close();
    if (settled.some((result) => result.status === "rejected")) throw new Error("undecodable tile");
    return null;
  }

  private send(worker: Worker, width: number, height: number, tiles: Tile[]): Promise<TilePart | null> {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      const job: TileJob = { id, width, height, tiles };
      worker.postMessage(job);
    });
  }

  private start(): Worker[] {
    if (this.workers.length > 0 || this.unavailable) return this.workers;
    const wanted = Math.max(1, Math.min(MAX_WORKERS, (navigator.hardwareConcurrency || 2) - 1));
    try {
      for (let i = 0; i < wanted; i++) {
        const worker = new Worker(new URL("./tile_decoder.worker.ts", import.meta.url), { type: "module" });
        worker.onmessage = (event: MessageEvent<Answer>) => this.answer(event.data);
        worker.onerror = () => this.stop();
        this.workers.push(worker);
      }
    } catch {
      this.stop();
    }
    return this.workers;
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

  /** The workers cannot decode here: every waiting request is answered null and none is sent again. */
  private stop(): void {
    this.unavailable = true;
    for (const worker of this.workers) worker.terminate();
    this.workers = [];
    for (const waiter of this.pending.values()) waiter.resolve(null);
    this.pending.clear();
  }
}
