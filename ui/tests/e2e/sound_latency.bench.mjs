// Benchmark of the host's sound against its picture through the real programs: the host
// runs headless on a private X server with the probe window and a private PulseAudio with
// a null sink, the operator beside it, both against the test signalling server, the
// operator's main window in headless Chromium (its sound unlocked by one press on the
// remote screen, as a user's first click does); the stream is set to 30 frames a second.
//
// Bursts: every 2 s (after the page's schedule has run out) the probe plays a 50 ms 1 kHz
// burst on the sink and repaints its region at the instant the sink plays the burst. For
// each burst it prints
//   sound     the sink playing the burst's first sample → the time the page's audio
//             clock is scheduled to play it (the chunk's start on the context clock plus
//             the burst's place in the chunk, taken to wall-clock time at scheduling)
//   picture   the new colour at the X server → the first animation frame showing it
//   sound − picture
// and the lead each burst's schedule restarted with.
// Continuous sound: a tone on the sink for the given seconds (default 60): the lead over
// the 5th second after the sound began, chunks dropped and restarts of the schedule over
// the whole tone; then a 200 ms stall of the page's main thread and the lead after it:
// its peak, 5 s and 12 s after the stall, and when it came back within one chunk of the
// kept lead. The lead of a chunk is how far ahead of the clock the schedule reaches when
// it comes (what the player compares with its kept lead). Also printed: how fast the
// page's audio clock ran against the wall clock (a busy machine slows it, which the lead
// then shows), and each restart of the schedule after a late chunk.
// All times are wall-clock milliseconds on this machine.
// Usage (from ui/, after building the three targets):
//   node tests/e2e/sound_latency.bench.mjs ../build/ci/app/velmarot \
//     ../build/ci/tools/signal-server/hv-signal-server ../build/ci/tests/hv-x-probe [bursts] [tone seconds]
import assert from "node:assert/strict";
import { summary, watchCanvas } from "../browser/screen_timing.mjs";
import { connectByCode, hostCode, PROBE_COLOURS, regionPoint, Rig, until } from "./remote_desktop.mjs";

const [programPath, serverPath, probePath, burstsArg, toneArg] = process.argv.slice(2);
assert.ok(programPath && serverPath && probePath,
          "usage: sound_latency.bench.mjs <velmarot> <hv-signal-server> <hv-x-probe> [bursts] [tone seconds]");
const BURSTS = Number(burstsArg ?? 24);
const TONE_S = Number(toneArg ?? 60);
const WARM_UP = 2;
const PAUSE_MS = 2000;
const STALL_MS = 200;
const AFTER_STALL_S = 15;
const CHUNK_S = 0.04;

// Init script: notes each sound message's arrival on the page's sockets, each audio
// context made, and each chunk the page schedules: when it was scheduled (`t`, wall-clock
// ms), for when (`when`) and against which reading of the audio clock (`now`, the last one
// the player took), its playback rate and length, and where in it the first loud sample
// lies (`onset`, seconds, or null).
function recordSound() {
  const sound = { arrivals: [], starts: [], contexts: [] };
  window.__sound = sound;
  const wall = () => performance.timeOrigin + performance.now();
  const NativeSocket = window.WebSocket;
  window.WebSocket = class extends NativeSocket {
    constructor(...args) {
      super(...args);
      this.addEventListener("message", (e) => {
        if (!(e.data instanceof ArrayBuffer) || e.data.byteLength < 12) return;
        if (String.fromCharCode(...new Uint8Array(e.data, 0, 4)) === "HVA1") sound.arrivals.push(wall());
      });
    }
  };
  const NativeContext = window.AudioContext;
  window.AudioContext = class extends NativeContext {
    constructor(...args) {
      const begun = wall();
      super(...args);
      sound.contexts.push({ context: this, t: begun, makeMs: wall() - begun });
    }
  };
  // The clock reading the player scheduled against: the last one it took.
  const clock = Object.getOwnPropertyDescriptor(BaseAudioContext.prototype, "currentTime");
  let lastReading = 0;
  Object.defineProperty(BaseAudioContext.prototype, "currentTime", {
    ...clock,
    get() {
      lastReading = clock.get.call(this);
      return lastReading;
    },
  });
  const start = AudioBufferSourceNode.prototype.start;
  AudioBufferSourceNode.prototype.start = function (when = 0, ...rest) {
    const samples = this.buffer.getChannelData(0);
    let onset = null;
    for (let i = 0; i < samples.length; i++) {
      if (Math.abs(samples[i]) > 0.1) {
        onset = i / this.buffer.sampleRate;
        break;
      }
    }
    sound.starts.push({ t: wall(), when, now: lastReading, rate: this.playbackRate.value,
                        duration: this.buffer.duration, onset });
    return start.call(this, when, ...rest);
  };
}

const pause = (ms) => new Promise((r) => setTimeout(r, ms));
const ms = (seconds) => Number((seconds * 1000).toFixed(1));

/** Each scheduled chunk with its lead and whether it restarted the schedule. */
function withLeads(starts) {
  return starts.map((s, i) => {
    const before = starts[i - 1];
    const restart = !before || Math.abs(before.when + before.duration / before.rate - s.when) > 1e-6;
    return { ...s, lead: s.when - s.now, restart };
  });
}

/** The kept lead as of chunk `i`: the lead the schedule last restarted with. */
function keptLead(chunks, i) {
  for (let j = i; j >= 0; j--) if (chunks[j].restart) return chunks[j].lead;
  return NaN;
}

const rig = new Rig();
try {
  await rig.startServer(serverPath);
  const display = await rig.startXvfb();
  const pulse = await rig.startPulse();
  assert.ok(!pulse.skipped, `no PulseAudio: ${pulse.skipped}`);
  const probe = await rig.startProbe(probePath, display, pulse.env);
  // The page plays into a sound server of its own, whose clock keeps time as a sound
  // card's does (the browser's stand-in output falls behind the wall clock on a busy machine).
  const speakers = await rig.startPulse();
  assert.ok(!speakers.skipped, `no PulseAudio for the page: ${speakers.skipped}`);
  await rig.startBrowser({ env: { ...process.env, ...speakers.env } });
  await rig.browser.context.addInitScript(recordSound);
  await rig.browser.context.addInitScript(watchCanvas);
  const host = await rig.startSide(programPath, "host", { env: { DISPLAY: display, ...pulse.env } });
  const operator = await rig.startSide(programPath, "operator");
  const page = operator.page;
  const code = await hostCode(host, operator);
  await connectByCode(operator, host, code);
  const set = await operator.invoke("set_capture_settings", { resolution: "automatic", fps: "30", monitor: "primary" });
  assert.ok(!set.error, `capture settings refused: ${JSON.stringify(set.error)}`);
  const { x, y } = await regionPoint(page, probe.region);
  // The user's first press on the remote screen unlocks the page's sound.
  await page.click("#screenSlot canvas.session-frame", { position: { x: 10, y: 10 } });
  await until("audio context running", () => page.evaluate(() => window.__sound.contexts.at(-1)?.context.state),
              (state) => state === "running", 10000);
  const soundBefore = await page.evaluate(() => window.__sound.starts.length);

  // ---- bursts after pauses ----
  const bursts = [];
  for (let i = 0; i < WARM_UP + BURSTS; i++) {
    const n = i + 1;
    await page.evaluate(([expect]) => { window.__bench.expect = expect; },
                        [{ n, rgb: PROBE_COLOURS[n % PROBE_COLOURS.length], x, y }]);
    const from = probe.run.out.stdout.length;
    probe.run.send(`burst ${n}`);
    const line = await probe.run.waitFor("stdout", new RegExp(`^(burst ${n} |error)`), 5000, from);
    assert.ok(line.startsWith("burst "), `the probe could not play: ${line}`);
    const [soundAt, flashAt] = line.split(" ").slice(2).map(Number);
    await page.waitForFunction((k) => window.__bench.seen[k] !== undefined, n, { timeout: 10000, polling: 10 });
    await page.waitForFunction((at) => window.__sound.starts.some((s) => s.onset !== null && s.t > at), soundAt,
                               { timeout: 10000, polling: 10 });
    if (i >= WARM_UP) bursts.push({ n, soundAt, flashAt });
    // The pause: nothing more comes until the schedule has long run out.
    await pause(PAUSE_MS);
  }
  const burstView = await page.evaluate(() => ({ starts: window.__sound.starts, seen: window.__bench.seen }));
  const burstChunks = withLeads(burstView.starts);
  const burstRows = bursts.map(({ n, soundAt, flashAt }) => {
    const i = burstChunks.findIndex((s) => s.onset !== null && s.t > soundAt);
    const s = burstChunks[i];
    const scheduled = s.t + (s.when + s.onset / s.rate - s.now) * 1000;
    const sound = scheduled - soundAt;
    const picture = burstView.seen[n] - flashAt;
    return { sound, picture, difference: sound - picture, restartLead: keptLead(burstChunks, i) };
  });

  // ---- continuous sound, then a stall of the page ----
  const toneFrom = await page.evaluate(() => ({ starts: window.__sound.starts.length,
                                                arrivals: window.__sound.arrivals.length }));
  rig.playTone(pulse, 700, TONE_S + AFTER_STALL_S + 5);
  await page.waitForFunction((k) => window.__sound.starts.length > k, toneFrom.starts, { timeout: 10000 });
  const toneBegan = await page.evaluate((k) => window.__sound.starts[k].t, toneFrom.starts);
  await pause(toneBegan + TONE_S * 1000 - Date.now());
  const toneTo = await page.evaluate(() => ({ starts: window.__sound.starts.length,
                                              arrivals: window.__sound.arrivals.length }));
  const stall = await page.evaluate((stallMs) => {
    const begun = performance.timeOrigin + performance.now();
    while (performance.timeOrigin + performance.now() < begun + stallMs) { /* the page is busy */ }
    return { begun, ended: performance.timeOrigin + performance.now() };
  }, STALL_MS);
  await pause(stall.ended + AFTER_STALL_S * 1000 - Date.now());
  const view = await page.evaluate(() => ({ starts: window.__sound.starts, arrivals: window.__sound.arrivals,
                                            contexts: window.__sound.contexts.map(({ t, makeMs, context }) => ({
                                              t, makeMs, baseLatency: context.baseLatency,
                                              outputLatency: context.outputLatency, rate: context.sampleRate })) }));
  const chunks = withLeads(view.starts);
  const tone = chunks.slice(toneFrom.starts, toneTo.starts);
  const fifthSecond = tone.filter((s) => s.t >= toneBegan + 4000 && s.t < toneBegan + 5000);
  const afterStall = chunks.slice(toneTo.starts).map((s, i) => ({ ...s, kept: keptLead(chunks, toneTo.starts + i) }));
  const leadAt = (seconds) => {
    const near = afterStall.filter((s) => Math.abs(s.t - stall.ended - seconds * 1000) < 500);
    return near.length ? { leadMs: summary(near.map((s) => ms(s.lead))).median, keptMs: ms(near.at(-1).kept) } : null;
  };
  const over = afterStall.findLastIndex((s) => s.lead > s.kept + CHUNK_S + 0.001);
  const context = view.contexts.at(-1);
  // How fast the page's audio clock runs against the wall clock, and how much sound the
  // host sends per second of wall clock, over the tone.
  const span = (list) => list.at(-1).t - list[0].t;
  const clockRate = (tone.at(-1).now - tone[0].now) * 1000 / span(tone);
  const soundRate = tone.slice(0, -1).reduce((sum, s) => sum + s.duration, 0) * 1000 / span(tone);
  // Restarts that found the schedule run out only just (late chunks, not pauses).
  const lateRestarts = chunks.map((s, i) => ({ s, i })).filter(({ s, i }) => s.restart && i > 0).map(({ s, i }) => {
    const before = chunks[i - 1];
    return { atS: Number(((s.t - chunks[0].t) / 1000).toFixed(2)), leadMs: ms(s.lead),
             ranOutMs: ms(s.now - before.when - before.duration / before.rate) };
  }).filter((r) => r.ranOutMs <= 100);

  const result = {
    audioContext: { madeBeforeFirstSound: context.t < (view.starts[0]?.t ?? Infinity), makeMs: ms(context.makeMs / 1000),
                    firstSoundAfterMadeMs: Number(((view.starts[soundBefore]?.t ?? NaN) - context.t).toFixed(0)),
                    baseLatencyMs: ms(context.baseLatency ?? NaN), outputLatencyMs: ms(context.outputLatency ?? NaN),
                    sampleRate: context.rate },
    clocks: { audioClockPerWallSecond: Number(clockRate.toFixed(5)), soundPerWallSecond: Number(soundRate.toFixed(5)) },
    lateRestarts,
    bursts: {
      count: burstRows.length,
      pauseMs: PAUSE_MS,
      sinkToScheduledMs: summary(burstRows.map((r) => r.sound)),
      sinkToPictureMs: summary(burstRows.map((r) => r.picture)),
      soundMinusPictureMs: summary(burstRows.map((r) => r.difference)),
      restartLeadMs: summary(burstRows.map((r) => ms(r.restartLead))),
      largestRestartLeadMs: Math.max(...burstRows.map((r) => ms(r.restartLead))),
    },
    continuous: {
      seconds: TONE_S,
      keptLeadMs: ms(keptLead(chunks, toneFrom.starts)),
      leadFifthSecondMs: { ...summary(fifthSecond.map((s) => ms(s.lead))),
                           max: Math.max(...fifthSecond.map((s) => ms(s.lead))) },
      chunksArrived: toneTo.arrivals - toneFrom.arrivals,
      chunksScheduled: tone.length,
      dropped: toneTo.arrivals - toneFrom.arrivals - tone.length,
      restarts: tone.filter((s) => s.restart).length - 1,
      fastChunks: tone.filter((s) => s.rate !== 1).length,
    },
    afterStall: {
      stallMs: Number((stall.ended - stall.begun).toFixed(0)),
      peakLeadMs: Math.max(...afterStall.map((s) => ms(s.lead))),
      restarts: afterStall.filter((s) => s.restart).length,
      dropped: view.arrivals.length - toneTo.arrivals - afterStall.length,
      at5s: leadAt(5),
      at12s: leadAt(12),
      withinOneChunkAfterS: over < 0 ? 0 : Number(((afterStall[over + 1]?.t - stall.ended) / 1000).toFixed(1)),
      fastChunks: afterStall.filter((s) => s.rate !== 1).length,
    },
  };
  console.log(JSON.stringify(result, null, 2));
} finally {
  await rig.close();
}
