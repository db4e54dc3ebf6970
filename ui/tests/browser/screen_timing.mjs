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
