// Timings of the screen path in a page, for the latency benchmarks: an init script that
// notes each screen message's arrival on the page's sockets and each picture decode, one
// that notes when the canvas shows an expected colour, and the figures of a series.

/**
 * Init script: fills `window.__screenTimings` with `arrivals` (one per HVF2/HVT2 message:
 * `t` in wall-clock ms, performance.timeOrigin + now; its `kind`; the `capture` time the
 * host wrote into it; its `bytes`) and `decodes` (createImageBitmap durations in ms).
 */
export function recordScreenTimings() {
  const timings = { arrivals: [], decodes: [] };
  window.__screenTimings = timings;
  const decode = window.createImageBitmap;
  window.createImageBitmap = function (...args) {
    const begun = performance.now();
    return decode.apply(this, args).then((bitmap) => {
      timings.decodes.push(performance.now() - begun);
      return bitmap;
    });
  };
  const Native = window.WebSocket;
  window.WebSocket = class extends Native {
    constructor(...args) {
      super(...args);
      this.addEventListener("message", (e) => {
        if (!(e.data instanceof ArrayBuffer) || e.data.byteLength < 20) return;
        const kind = String.fromCharCode(...new Uint8Array(e.data, 0, 4));
        // The capture time follows the frame's head fields: at 10 in HVF2, at 12 in HVT2.
        const at = kind === "HVF2" ? 10 : kind === "HVT2" ? 12 : -1;
        if (at < 0) return;
        timings.arrivals.push({ t: performance.timeOrigin + performance.now(), kind,
                                capture: Number(new DataView(e.data).getBigUint64(at)), bytes: e.data.byteLength });
      });
    }
  };
}

/**
 * Init script: a watcher that notes when the canvas shows the colour expected at a point.
 * Set `window.__bench.expect` to `{ n, rgb, x, y }`; `window.__bench.seen[n]` is then the
 * wall-clock time (ms) of the first animation frame that shows it.
 */
export function watchCanvas() {
  const bench = { expect: null, seen: {} };
  window.__bench = bench;
  const now = () => performance.timeOrigin + performance.now();
  const near = (a, b) => a.every((v, i) => Math.abs(v - b[i]) <= 24);
  const watch = () => {
    const expect = bench.expect;
    const canvas = document.querySelector("#screenSlot canvas.session-frame");
    if (expect && canvas && canvas.width > 2) {
      const px = canvas.getContext("2d").getImageData(expect.x, expect.y, 1, 1).data;
      if (near([px[0], px[1], px[2]], expect.rgb)) {
        bench.seen[expect.n] = now();
        bench.expect = null;
      }
    }
    requestAnimationFrame(watch);
  };
  requestAnimationFrame(watch);
}

const quantile = (sorted, q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];

/** The median and 95th percentile of the finite values, to a tenth. */
export function summary(values) {
  const sorted = values.filter((v) => Number.isFinite(v)).sort((a, b) => a - b);
  if (sorted.length === 0) return { median: null, p95: null };
  return { median: Number(quantile(sorted, 0.5).toFixed(1)), p95: Number(quantile(sorted, 0.95).toFixed(1)) };
}

/**
 * In the page: tile JPEGs of a picture (photo-like noise left, flat colour right, `seed`
 * moving both) kept in `window.__tiles`, and an HVT2 message of them in hex; with `full`
 * set, an HVF2 message of the same picture as one JPEG instead.
 */
export async function makeTiles([width, height, tile, seed, full = false]) {
  const tiles = [];
  for (let y = 0; y < height; y += tile) {
    for (let x = 0; x < width; x += tile) {
      const w = Math.min(tile, width - x);
      const h = Math.min(tile, height - y);
      const canvas = new OffscreenCanvas(w, h);
      const ctx = canvas.getContext("2d");
      const photo = x < width / 2;
      if (photo) {
        const data = ctx.createImageData(w, h);
        let noise = (x * 7919 + y * 104729 + seed * 31) >>> 0;
        for (let i = 0; i < w * h; i++) {
          noise = (noise * 1664525 + 1013904223) >>> 0;
          const px = x + (i % w);
          const py = y + Math.floor(i / w);
          const j = (noise >>> 27) - 16;
          data.data.set([(px + seed * 13) % 256 + j, (py * 2 + seed) % 256 + j, (px + py) % 200 + j, 255], i * 4);
        }
        ctx.putImageData(data, 0, 0);
      } else {
        ctx.fillStyle = `rgb(${(x + seed * 40) % 256}, ${(y + 90) % 256}, ${(seed * 70) % 256})`;
        ctx.fillRect(0, 0, w, h);
      }
      const blob = await canvas.convertToBlob({ type: "image/jpeg", quality: 0.8 });
      tiles.push({ x, y, w, h, photo, jpeg: new Uint8Array(await blob.arrayBuffer()) });
    }
  }
  if (full) {
    const whole = new OffscreenCanvas(width, height);
    const ctx = whole.getContext("2d");
    for (const t of tiles) ctx.drawImage(await createImageBitmap(new Blob([t.jpeg], { type: "image/jpeg" })), t.x, t.y);
    const jpeg = new Uint8Array(await (await whole.convertToBlob({ type: "image/jpeg", quality: 0.8 })).arrayBuffer());
    const bytes = new Uint8Array(22 + jpeg.length);
    const view = new DataView(bytes.buffer);
    bytes.set([72, 86, 70, 50]);
    view.setUint16(4, width);
    view.setUint16(6, height);
    view.setUint32(18, jpeg.length);
    bytes.set(jpeg, 22);
    return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
  }
  let length = 20;
  for (const t of tiles) length += 8 + t.jpeg.length;
  const bytes = new Uint8Array(length);
  const view = new DataView(bytes.buffer);
  bytes.set([72, 86, 84, 50]);
  view.setUint16(4, width);
  view.setUint16(6, height);
  view.setUint16(8, tile);
  view.setUint16(10, tiles.length);
  let at = 20;
  for (const t of tiles) {
    view.setUint16(at, t.x / tile);
    view.setUint16(at + 2, t.y / tile);
    view.setUint32(at + 4, t.jpeg.length);
    bytes.set(t.jpeg, at + 8);
    at += 8 + t.jpeg.length;
  }
  window.__tiles = tiles;
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

/**
 * Init script: notes each picture the screen view paints in `window.__paints` (its
 * `tiles`, whether `full`, its decode-to-draw `duration` in ms and when it ended, `at`)
 * and counts createImageBitmap calls in `window.__bitmapCalls`.
 */
export function countPaints() {
  window.__paints = [];
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) if (e.name === "screen-paint") window.__paints.push({ ...e.detail, duration: e.duration, at: e.startTime + e.duration });
  }).observe({ entryTypes: ["measure"] });
  const decode = window.createImageBitmap;
  window.__bitmapCalls = 0;
  window.createImageBitmap = function (...args) {
    window.__bitmapCalls++;
    return decode.apply(this, args);
  };
}
