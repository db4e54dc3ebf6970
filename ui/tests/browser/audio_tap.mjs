// What a page plays, as the tests hear it: an init script that makes every audio graph
// reaching the speakers also feed an analyser, and a page function that names the loudest
// frequency the newest analyser hears.

/** Init script: each connection to an AudioDestinationNode also feeds an analyser in `window.__audioTaps`. */
export function tapAudio() {
  window.__audioTaps = [];
  const connect = AudioNode.prototype.connect;
  AudioNode.prototype.connect = function (target, ...rest) {
    if (target instanceof AudioDestinationNode) {
      const tap = this.context.createAnalyser();
      tap.fftSize = 32768;
      connect.call(this, tap);
      window.__audioTaps.push(tap);
    }
    return connect.call(this, target, ...rest);
  };
}

/** Page function: `{ hz, level }` of the newest tap's loudest bin (dB), or null before any sound graph. */
export function heardTone() {
  const tap = window.__audioTaps.at(-1);
  if (!tap) return null;
  const bins = new Float32Array(tap.frequencyBinCount);
  tap.getFloatFrequencyData(bins);
  let peak = 1;
  for (let i = 2; i < bins.length - 1; i++) if (bins[i] > bins[peak]) peak = i;
  // The peak between its neighbours (parabolic), in hertz.
  const [a, b, c] = [bins[peak - 1], bins[peak], bins[peak + 1]];
  const offset = (a - c) / (2 * (a - 2 * b + c)) || 0;
  return { hz: ((peak + offset) * tap.context.sampleRate) / tap.fftSize, level: b };
}
