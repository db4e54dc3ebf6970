// Playout of the host's sound: each HVA1 message is decoded from IMA ADPCM and scheduled
// right after the previous one on the page's audio clock, keeping a small lead that grows
// after underruns and shrinks while playback runs smoothly. The host sends nothing while
// its sound is silent, so a schedule that ran out long ago marks a pause, not a late chunk;
// and a lead that stays well above the kept one (a backlog that arrived at once, a stall of
// the audio clock) is played off slightly fast instead of being carried on for good.
// A context that has had nothing to play for a few seconds is suspended: a running one
// keeps the page's audio thread and the browser's audio service rendering silence.

const STEP_TABLE = [
  7, 8, 9, 10, 11, 12, 13, 14, 16, 17, 19, 21, 23, 25, 28, 31, 34, 37, 41, 45, 50, 55, 60, 66, 73, 80, 88, 97,
  107, 118, 130, 143, 157, 173, 190, 209, 230, 253, 279, 307, 337, 371, 408, 449, 494, 544, 598, 658, 724,
  796, 876, 963, 1060, 1166, 1282, 1411, 1552, 1707, 1878, 2066, 2272, 2499, 2749, 3024, 3327, 3660, 4026,
  4428, 4871, 5358, 5894, 6484, 7132, 7845, 8630, 9493, 10442, 11487, 12635, 13899, 15289, 16818, 18500,
  20350, 22385, 24623, 27086, 29794, 32767,
];
const INDEX_TABLE = [-1, -1, -1, -1, 2, 4, 6, 8, -1, -1, -1, -1, 2, 4, 6, 8];
const MAX_STEP_INDEX = STEP_TABLE.length - 1;

const SOUND_HEAD = 12;
const MIN_RATE = 8000;
const MAX_RATE = 96000;

export interface DecodedSound {
  rate: number;
  /** One list of samples in [-1, 1) per channel. */
  channels: Float32Array[];
}

const clamp = (value: number, low: number, high: number) => Math.min(high, Math.max(low, value));

/**
 * The samples of one HVA1 message, or nothing when its head is out of range, its blocks
 * do not fit in it, or a block starts with a step index outside the table.
 */
export function decodeSoundMessage(bytes: Uint8Array): DecodedSound | null {
  if (bytes.length < SOUND_HEAD) return null;
  const data = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const rate = data.getUint32(4);
  const channelCount = bytes[8];
  const samples = data.getUint16(10);
  if ((channelCount !== 1 && channelCount !== 2) || rate < MIN_RATE || rate > MAX_RATE || samples === 0) {
    return null;
  }
  const block = 4 + Math.ceil(samples / 2);
  if (SOUND_HEAD + channelCount * block > bytes.length) return null;
  const channels: Float32Array[] = [];
  for (let c = 0; c < channelCount; c++) {
    const start = SOUND_HEAD + c * block;
    let predictor = data.getInt16(start);
    let index = bytes[start + 2];
    if (index > MAX_STEP_INDEX) return null;
    const out = new Float32Array(samples);
    for (let y = 0; y < samples; y++) {
      const byte = bytes[start + 4 + (y >> 1)];
      const code = y % 2 === 0 ? byte & 0x0f : byte >> 4;
      const step = STEP_TABLE[index];
      let diff = step >> 3;
      if (code & 4) diff += step;
      if (code & 2) diff += step >> 1;
      if (code & 1) diff += step >> 2;
      predictor = clamp(code & 8 ? predictor - diff : predictor + diff, -32768, 32767);
      index = clamp(index + INDEX_TABLE[code], 0, MAX_STEP_INDEX);
      out[y] = predictor / 32768;
    }
    channels.push(out);
  }
  return { rate, channels };
}

/**
 * The lead's bounds and steps, in seconds, and the on-time count before it shrinks.
 * `pause`: a schedule that ran out more than this long ago was left by a pause in the
 * sound and restarts without growing the lead. `catchUpAfter`: how long the lead may stay
 * more than one chunk above `buffer` before it is played off at `catchUpRate`.
 */
export const SCHEDULE = {
  minLead: 0.12,
  maxLead: 0.4,
  growth: 0.04,
  shrink: 0.01,
  steadyChunks: 250,
  underrun: 0.005,
  dropMargin: 0.3,
  pause: 0.1,
  catchUpAfter: 1,
  catchUpRate: 1.02,
} as const;

/** The part of the page's audio interface the player uses, so tests can stand in for it. */
export interface AudioOutput {
  readonly currentTime: number;
  readonly state: string;
  resume(): Promise<void>;
  suspend(): Promise<void>;
  createGain(): GainNode;
  createBuffer(channels: number, length: number, rate: number): AudioBuffer;
  createBufferSource(): AudioBufferSourceNode;
  readonly destination: AudioNode;
}

/** How long the context runs with no sound arriving before it is suspended (well above `SCHEDULE.maxLead`). */
export const IDLE_SUSPEND_MS = 3000;

function pageAudioContext(): AudioOutput {
  return new AudioContext({ latencyHint: "interactive" });
}

export class SoundPlayer {
  muted = false;
  nextTime = 0;
  buffer: number = SCHEDULE.minLead;
  steady = 0;
  /** The playback rate of the chunks being scheduled: 1, or `catchUpRate` while a backlog is played off. */
  private rate = 1;
  /** Since when (on the audio clock) the lead has been more than one chunk above `buffer`; null while it is not. */
  private aboveSince: number | null = null;
  private ctx: AudioOutput | null = null;
  private gain: GainNode | null = null;
  /** When the last chunk arrived or the context last ran up (ms, `Date.now()`). */
  private activeAt = 0;
  private idleTimer: ReturnType<typeof setTimeout> | null = null;
  /** The context was suspended here for want of sound, not held back by the autoplay rules. */
  private idleSuspended = false;

  constructor(private readonly createContext: () => AudioOutput = pageAudioContext) {}

  /** The audio context, created with its gain node on first need; nothing when that fails. */
  context(): AudioOutput | null {
    if (this.ctx) return this.ctx;
    try {
      const ctx = this.createContext();
      const gain = ctx.createGain();
      gain.gain.value = this.muted ? 0 : 1;
      gain.connect(ctx.destination);
      this.ctx = ctx;
      this.gain = gain;
    } catch {
      this.ctx = null;
      this.gain = null;
    }
    return this.ctx;
  }

  /**
   * Creates the audio context ahead of the first sound while not muted: making one takes
   * the page a noticeable time, and chunks that arrive meanwhile would pile up as a lead.
   */
  prepare(): void {
    if (!this.muted && this.context()) this.stillActive();
  }

  /** Called from user gestures: the page may only start sound after one. */
  unlock(): void {
    const ctx = this.context();
    if (ctx?.state !== "suspended" || this.idleSuspended) return;
    ctx.resume().catch(() => {});
    this.stillActive();
  }

  setMuted(muted: boolean): void {
    this.muted = muted;
    if (this.gain) this.gain.gain.value = muted ? 0 : 1;
    this.restartSchedule();
  }

  /** Forgets the schedule at the end of a session; the context stays. */
  reset(): void {
    this.restartSchedule();
    this.buffer = SCHEDULE.minLead;
    this.steady = 0;
  }

  play(bytes: Uint8Array): void {
    if (this.muted) return;
    const sound = decodeSoundMessage(bytes);
    if (!sound) return;
    const ctx = this.context();
    if (!ctx || !this.gain) return;
    // A suspension asked for may not have taken effect yet: it is undone all the same.
    if (ctx.state === "suspended" || this.idleSuspended) {
      ctx.resume().catch(() => {});
      this.idleSuspended = false;
    }
    this.stillActive();
    const frames = sound.channels[0].length;
    const chunk = ctx.createBuffer(sound.channels.length, frames, sound.rate);
    sound.channels.forEach((samples, c) => chunk.copyToChannel(samples as Float32Array<ArrayBuffer>, c));
    const duration = frames / sound.rate;
    const startAt = this.schedule(ctx.currentTime, duration);
    if (startAt === null) return;
    const source = ctx.createBufferSource();
    source.buffer = chunk;
    source.playbackRate.value = this.rate;
    source.connect(this.gain);
    source.start(startAt);
    this.nextTime = startAt + duration / this.rate;
  }

  /** Notes activity; the context is suspended once `IDLE_SUSPEND_MS` pass without any. */
  private stillActive(): void {
    this.activeAt = Date.now();
    this.idleTimer ??= setTimeout(() => this.suspendWhenIdle(), IDLE_SUSPEND_MS);
  }

  private suspendWhenIdle(): void {
    this.idleTimer = null;
    const quiet = Date.now() - this.activeAt;
    if (quiet < IDLE_SUSPEND_MS) {
      this.idleTimer = setTimeout(() => this.suspendWhenIdle(), IDLE_SUSPEND_MS - quiet);
      return;
    }
    if (this.ctx?.state !== "running") return;
    this.idleSuspended = true;
    this.ctx.suspend().catch(() => {});
  }

  private restartSchedule(): void {
    this.nextTime = 0;
    this.rate = 1;
    this.aboveSince = null;
  }

  /** When the next chunk (of `duration` seconds) starts, or nothing when the backlog is too long and it is dropped. */
  private schedule(now: number, duration: number): number | null {
    const lead = this.nextTime - now;
    if (lead < SCHEDULE.underrun) {
      // Only a chunk that came late while sound was flowing grows the lead; the first one
      // after a pause starts one lead ahead as it is.
      if (this.nextTime > 0 && lead >= -SCHEDULE.pause) {
        this.buffer = Math.min(SCHEDULE.maxLead, this.buffer + SCHEDULE.growth);
      }
      this.steady = 0;
      this.restartSchedule();
      this.nextTime = now + this.buffer;
      return this.nextTime;
    }
    if (lead > this.buffer + SCHEDULE.dropMargin) return null;
    this.steady++;
    if (this.steady > SCHEDULE.steadyChunks && this.buffer > SCHEDULE.minLead) {
      this.buffer = Math.max(SCHEDULE.minLead, this.buffer - SCHEDULE.shrink);
      this.steady = 0;
    }
    this.followLead(now, lead - this.buffer, duration);
    return this.nextTime;
  }

  /**
   * A lead more than one chunk above `buffer` for `catchUpAfter` seconds is played off
   * slightly fast until it is back at `buffer`: a small shift of pitch for a few seconds
   * instead of a cut, which works in continuous sound too, where there is no silence to
   * drop. A lead that comes back by itself first (jitter of the link) changes nothing.
   */
  private followLead(now: number, excess: number, duration: number): void {
    if (excess <= 0) {
      this.rate = 1;
      this.aboveSince = null;
    } else if (excess <= duration) {
      if (this.rate === 1) this.aboveSince = null;
    } else {
      this.aboveSince ??= now;
      if (now - this.aboveSince >= SCHEDULE.catchUpAfter) this.rate = SCHEDULE.catchUpRate;
    }
  }
}
