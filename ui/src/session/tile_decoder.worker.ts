// Decodes the tiles of one picture off the page's script thread with libjpeg-turbo built
// for WebAssembly, and writes them into one RGBA pixel buffer covering the rectangle the
// tiles span, handed to the page as one bitmap that it draws from tile by tile. One decoder instance is
// reused for every tile; its cost per tile is the JPEG decoding itself.
import createDecoderModule from "@cornerstonejs/codec-libjpeg-turbo-8bit/decodewasmjs";
import wasmUrl from "@cornerstonejs/codec-libjpeg-turbo-8bit/decodewasm?url";
import type { TileJob, TileResult } from "./tile_decoder";

interface FrameInfo {
  width: number;
  height: number;
  componentCount: number;
}
interface JpegDecoder {
  getEncodedBuffer(length: number): Uint8Array;
  decode(): void;
  getFrameInfo(): FrameInfo;
  getDecodedBuffer(): Uint8Array;
}

const decoder: Promise<JpegDecoder> = createDecoderModule({ locateFile: () => wasmUrl }).then(
  (module) => new module.JPEGDecoder() as JpegDecoder,
);

async function paint(decoder: JpegDecoder, job: TileJob): Promise<TileResult> {
  let left = job.width;
  let top = job.height;
  let right = 0;
  let bottom = 0;
  for (const tile of job.tiles) {
    left = Math.min(left, tile.x);
    top = Math.min(top, tile.y);
    right = Math.max(right, Math.min(job.width, tile.x + tile.size));
    bottom = Math.max(bottom, Math.min(job.height, tile.y + tile.size));
  }
  const width = Math.max(0, right - left);
  const height = Math.max(0, bottom - top);
  const pixels = new Uint8ClampedArray(width * height * 4);
  // One store per pixel: opaque RGBA as a little-endian 32-bit word.
  const words = new Uint32Array(pixels.buffer);
  const rects: number[] = [];
  for (const tile of job.tiles) {
    decoder.getEncodedBuffer(tile.jpeg.length).set(tile.jpeg);
    decoder.decode();
    const info = decoder.getFrameInfo();
    const components = info.componentCount;
    if (components !== 1 && components !== 3) throw new Error("unsupported JPEG");
    const source = decoder.getDecodedBuffer();
    if (source.length < info.width * info.height * components) throw new Error("short JPEG");
    // A tile is drawn at its own size, never beyond its place or the picture.
    const w = Math.min(info.width, tile.size, job.width - tile.x);
    const h = Math.min(info.height, tile.size, job.height - tile.y);
    for (let y = 0; y < h; y++) {
      let from = y * info.width * components;
      let to = (tile.y - top + y) * width + (tile.x - left);
      const end = to + w;
      if (components === 3) {
        for (; to < end; to++, from += 3) {
          words[to] = 0xff000000 | (source[from + 2] << 16) | (source[from + 1] << 8) | source[from];
        }
      } else {
        for (; to < end; to++, from++) words[to] = 0xff000000 | (source[from] * 0x010101);
      }
    }
    rects.push(tile.x, tile.y, w, h);
  }
  const bitmap = width > 0 && height > 0 ? await createImageBitmap(new ImageData(pixels, width, height)) : null;
  return { id: job.id, left, top, bitmap, rects };
}

self.onmessage = async (event: MessageEvent<TileJob>) => {
  const job = event.data;
  const ready = await decoder.catch(() => null);
  if (!ready) {
    self.postMessage({ id: job.id, unavailable: true });
    return;
  }
  try {
    const result = await paint(ready, job);
    self.postMessage(result, { transfer: result.bitmap ? [result.bitmap] : [] });
  } catch {
    self.postMessage({ id: job.id, failed: true });
  }
};
