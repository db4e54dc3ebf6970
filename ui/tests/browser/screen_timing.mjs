// Timings of the screen path in a page, for the latency benchmarks: an init script that
// notes each screen message's arrival on the page's sockets and each picture decode.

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
