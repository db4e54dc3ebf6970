// Remote sound: decoding of HVA1 messages with their bounds, and the playout schedule
// (the lead after a restart, growth after late chunks but not after pauses, the drop of a
// long backlog, a backlog played off without a cut, the shrink after a steady run, mute
// and reset), and the context suspended while there is nothing to play.
// @vitest-environment node
import { afterEach, describe, expect, it, vi } from "vitest";
import { decodeSoundMessage, IDLE_SUSPEND_MS, SCHEDULE, SoundPlayer, type AudioOutput } from "../../src/session/sound";
import { soundMessage } from "./stream_messages";

const mono = (samples: number, codes: number[], first = 0, stepIndex = 0, rate = 24000) =>
  soundMessage(rate, samples, [{ first, stepIndex, codes }]);

describe("decoding", () => {
  const refused: { name: string; message: Uint8Array }[] = [
    { name: "fewer than 12 bytes", message: mono(2, [1, 1]).subarray(0, 11) },
    { name: "a rate just below 8000", message: mono(2, [1, 1], 0, 0, 7999) },
    { name: "a rate just above 96000", message: mono(2, [1, 1], 0, 0, 96001) },
    { name: "no samples", message: mono(0, []) },
    { name: "no channels", message: soundMessage(24000, 2, []) },
    { name: "three channels", message: soundMessage(24000, 2, [0, 1, 2].map(() => ({ first: 0, stepIndex: 0, codes: [] }))) },
    { name: "one byte short of its blocks", message: mono(4, [1, 1, 1, 1]).subarray(0, 17) },
    { name: "a step index above 88", message: mono(2, [1, 1], 0, 89) },
    { name: "a step index of 255", message: mono(2, [1, 1], 0, 255) },
  ];
  it.each(refused)("refuses $name", ({ message }) => {
    expect(decodeSoundMessage(message)).toBeNull();
  });

  it("decodes codes against the standard tables, from the block's first sample", () => {
    // Step 7: code 4 adds 7 + 0 = 7 (vpdiff 7>>3 = 0 plus 7), index 0 + 2 = 2 (step 9);
    // code 12 then subtracts 9 + 1 = 10, index 2 + 2 = 4.
    const sound = decodeSoundMessage(mono(2, [4, 12], 100, 0))!;
    expect(sound.rate).toBe(24000);
    expect(Array.from(sound.channels[0]).map((v) => Math.round(v * 32768))).toEqual([107, 97]);
  });

  it("clamps the predictor to 16 bits and the step index to the table", () => {
    const sound = decodeSoundMessage(mono(3, [7, 7, 7], 32760, 88))!;
    expect(Array.from(sound.channels[0]).map((v) => Math.round(v * 32768))).toEqual([32767, 32767, 32767]);
  });

  it("decodes an odd count, the last sample from the low nibble, and ignores bytes after the blocks", () => {
    const message = soundMessage(8000, 3, [{ first: 0, stepIndex: 10, codes: [0, 0, 4] }], 5);
    const sound = decodeSoundMessage(message)!;
    expect(sound.channels[0]).toHaveLength(3);
    expect(sound.channels[0][2]).toBeGreaterThan(0);
  });

  it("decodes two channels, each from its own block", () => {
    const sound = decodeSoundMessage(soundMessage(48000, 2, [
      { first: 1000, stepIndex: 0, codes: [0, 0] },
      { first: -1000, stepIndex: 0, codes: [0, 0] },
    ]))!;
    expect(sound.channels).toHaveLength(2);
    expect(sound.channels[0][0]).toBeGreaterThan(0);
    expect(sound.channels[1][0]).toBeLessThan(0);
  });
});

/** An audio context stand-in on a clock the test moves; records each start with its playback rate. */
class FakeAudio implements AudioOutput {
  currentTime = 10;
  state = "running";
  readonly starts: number[] = [];
  readonly rates: number[] = [];
  readonly gainNode = { gain: { value: -1 }, connect: () => {} };
  readonly destination = {} as AudioNode;
  resumed = 0;
  suspended = 0;
  resume(): Promise<void> {
    this.resumed++;
    this.state = "running";
    return Promise.resolve();
  }
  suspend(): Promise<void> {
    this.suspended++;
    this.state = "suspended";
    return Promise.resolve();
  }
  createGain(): GainNode {
    return this.gainNode as unknown as GainNode;
  }
  createBuffer(channels: number, length: number, rate: number): AudioBuffer {
    return { numberOfChannels: channels, length, sampleRate: rate, copyToChannel: () => {} } as unknown as AudioBuffer;
  }
  createBufferSource(): AudioBufferSourceNode {
    const source = {
      buffer: null,
      playbackRate: { value: 1 },
      connect: () => {},
      start: (at: number) => {
        this.starts.push(at);
        this.rates.push(source.playbackRate.value);
      },
    };
    return source as unknown as AudioBufferSourceNode;
  }
}

// 40 ms at 24 kHz.
const CHUNK = mono(960, []);
const CHUNK_S = 0.04;

function player() {
  const audio = new FakeAudio();
  const sound = new SoundPlayer(() => audio);
  /** One chunk arriving at `t` on the audio clock. */
  const arrive = (t: number) => {
    audio.currentTime = t;
    sound.play(CHUNK);
  };
  return { audio, sound, arrive };
}

describe("playout schedule", () => {
  it("starts the first chunk one lead after the clock and the next right after it", () => {
    const { audio, sound } = player();
    sound.play(CHUNK);
    sound.play(CHUNK);
    expect(audio.starts[0]).toBeCloseTo(10.12, 9);
    expect(audio.starts[1]).toBeCloseTo(10.16, 9);
    expect(sound.buffer).toBe(SCHEDULE.minLead);
  });

  // How long ago the schedule ran out when the next chunk came: a chunk late while sound
  // flows grows the lead; the first chunk after a pause (the host sends no silence)
  // restarts one lead ahead without growing it.
  const ranOut: { name: string; by: number; grows: boolean }[] = [
    { name: "just now", by: 0, grows: true },
    { name: "30 ms ago (a late chunk)", by: 0.03, grows: true },
    { name: "just inside the pause bound", by: SCHEDULE.pause - 0.001, grows: true },
    { name: "just past the pause bound", by: SCHEDULE.pause + 0.001, grows: false },
    { name: "2 s ago (a pause)", by: 2, grows: false },
  ];
  it.each(ranOut)("a schedule that ran out $name: grows the lead = $grows", ({ by, grows }) => {
    const { audio, sound, arrive } = player();
    arrive(10);
    arrive(sound.nextTime + by);
    const lead = SCHEDULE.minLead + (grows ? SCHEDULE.growth : 0);
    expect(sound.buffer).toBeCloseTo(lead, 9);
    expect(audio.starts[1] - audio.currentTime).toBeCloseTo(lead, 9);
  });

  it("bursts after 2 s pauses never grow the lead, and each starts one lead after its arrival", () => {
    const { audio, sound, arrive } = player();
    let t = 10;
    for (let burst = 0; burst < 20; burst++) {
      // A 50 ms sound: two chunks, 40 ms apart, then a pause of 2 s.
      arrive(t);
      expect(audio.starts.at(-1)! - t).toBeCloseTo(SCHEDULE.minLead, 9);
      arrive(t + CHUNK_S);
      t += 2;
    }
    expect(sound.buffer).toBe(SCHEDULE.minLead);
    expect(audio.starts).toHaveLength(40);
  });

  it("chunks 30 ms late while sound flows grow the lead by one step each, up to its cap at the eighth", () => {
    const { audio, sound, arrive } = player();
    arrive(10);
    const leads: number[] = [];
    for (let i = 0; i < 8; i++) {
      // Each chunk finds the schedule run out 30 ms before it came.
      arrive(sound.nextTime + 0.03);
      leads.push(sound.buffer);
    }
    leads.slice(0, 7).forEach((lead, i) => expect(lead).toBeCloseTo(SCHEDULE.minLead + (i + 1) * SCHEDULE.growth, 9));
    expect(leads[6]).toBeLessThan(SCHEDULE.maxLead);
    expect(leads[7]).toBe(SCHEDULE.maxLead);
    arrive(sound.nextTime + 0.03);
    expect(sound.buffer).toBe(SCHEDULE.maxLead);
    expect(audio.starts.at(-1)! - audio.currentTime).toBeCloseTo(0.4, 9);
  });

  it("drops chunks while the backlog exceeds the lead plus the margin", () => {
    const { audio, sound } = player();
    for (let i = 0; i < 20; i++) sound.play(CHUNK);
    // The eighth chunk ends 0.12 + 8 × 0.04 = 0.44 s ahead, past 0.12 + 0.3: the rest are dropped.
    expect(audio.starts).toHaveLength(8);
    expect(sound.nextTime - audio.currentTime).toBeCloseTo(0.44, 9);
    audio.currentTime += 0.2;
    sound.play(CHUNK);
    expect(audio.starts).toHaveLength(9);
  });

  it("shrinks a grown lead after more than 250 chunks on time", () => {
    const { sound, arrive } = player();
    arrive(10);
    arrive(sound.nextTime + 0.03);
    expect(sound.buffer).toBeCloseTo(0.16, 9);
    for (let i = 0; i < 251; i++) arrive(sound.nextTime - sound.buffer);
    expect(sound.buffer).toBeCloseTo(0.15, 9);
    expect(sound.steady).toBe(0);
  });
});

describe("a lead above the kept one", () => {
  // Five chunks more than the kept lead: the backlog of a page that was busy for 200 ms
  // when sound began, or of an audio clock that stood still for 200 ms while chunks came.
  const backlogs: { name: string; arrivals: (arrive: (t: number) => void) => number }[] = [
    {
      name: "five chunks that came at once at the start",
      arrivals: (arrive) => {
        // The first chunk starts one lead ahead; the five behind it add to the lead.
        for (let i = 0; i < 6; i++) arrive(10);
        return 10 + CHUNK_S;
      },
    },
    {
      name: "an audio clock that stood still for five chunks",
      arrivals: (arrive) => {
        let t = 10;
        for (let i = 0; i < 25; i++, t += CHUNK_S) arrive(t);
        // Six chunks come while the clock shows the same time; it goes on from there.
        for (let i = 0; i < 6; i++) arrive(t);
        return t + CHUNK_S;
      },
    },
  ];
  // The time stated for it: the second it waits, then 0.2 s at 2 % faster takes about
  // 10.2 s of sound.
  const WORKED_OFF_S = 12;

  it.each(backlogs)("$name is played off slightly fast, without a dropped chunk or a gap", ({ arrivals }) => {
    const { audio, sound, arrive } = player();
    const from = arrivals(arrive);
    expect(sound.nextTime - from - sound.buffer).toBeCloseTo(0.2, 9);
    let back: number | null = null;
    let arrivalsCount = audio.starts.length;
    // Chunks keep coming on time, 40 ms of sound every 40 ms.
    for (let t = from; t < from + 20; t += CHUNK_S) {
      if (back === null && sound.nextTime - t <= sound.buffer) back = t;
      arrive(t);
      arrivalsCount++;
    }
    expect(audio.starts).toHaveLength(arrivalsCount);
    expect(back).not.toBeNull();
    expect(back! - from).toBeGreaterThan(SCHEDULE.catchUpAfter);
    expect(back! - from).toBeLessThan(WORKED_OFF_S);
    // Each chunk starts where the one before it ends: nothing cut, nothing overlapping.
    for (let i = 1; i < audio.starts.length; i++) {
      expect(audio.starts[i]).toBeCloseTo(audio.starts[i - 1] + CHUNK_S / audio.rates[i - 1], 9);
    }
    expect(Math.max(...audio.rates)).toBe(SCHEDULE.catchUpRate);
    expect(audio.rates.at(-1)).toBe(1);
    expect(sound.buffer).toBe(SCHEDULE.minLead);
  });

  it("a lead up to one chunk above the kept one, or above it for less than a second, plays at its rate", () => {
    const { audio, sound, arrive } = player();
    let t = 10;
    for (let i = 0; i < 100; i++, t += CHUNK_S) {
      // Jitter of the link: every other chunk comes 35 ms early.
      arrive(i % 2 === 0 ? t : t - 0.035);
    }
    // Three chunks at once put the lead two chunks up for 0.8 s; one chunk 60 ms late
    // brings it back within a chunk of the kept lead for a second; then another chunk
    // comes at once with the one before it, and the lead is up again for 0.8 s. Neither
    // stretch above it lasts a second.
    arrive(t);
    arrive(t);
    for (let i = 0; i < 20; i++, t += CHUNK_S) arrive(t);
    t += 0.06;
    for (let i = 0; i < 25; i++, t += CHUNK_S) arrive(t);
    arrive(t);
    for (let i = 0; i < 20; i++, t += CHUNK_S) arrive(t);
    expect(sound.nextTime - audio.currentTime - CHUNK_S - sound.buffer).toBeCloseTo(0.06, 9);
    expect(new Set(audio.rates)).toEqual(new Set([1]));
    expect(sound.buffer).toBe(SCHEDULE.minLead);
  });
});

describe("mute, reset and the context", () => {
  it("muting silences the gain at once and ignores chunks; unmuting restarts one lead ahead without growing it", () => {
    const { audio, sound, arrive } = player();
    arrive(10);
    const ranOutAt = sound.nextTime;
    sound.setMuted(true);
    expect(audio.gainNode.gain.value).toBe(0);
    arrive(10.02);
    expect(audio.starts).toHaveLength(1);
    sound.setMuted(false);
    expect(audio.gainNode.gain.value).toBe(1);
    // Within the bound of a late chunk, but the schedule was restarted by the mute.
    arrive(ranOutAt + 0.03);
    expect(audio.starts[1] - audio.currentTime).toBeCloseTo(SCHEDULE.minLead, 9);
    expect(sound.buffer).toBe(SCHEDULE.minLead);
  });

  it("the lead and the count survive a mute; the fast playback of a backlog does not", () => {
    const { audio, sound, arrive } = player();
    arrive(10);
    arrive(sound.nextTime + 0.03);
    for (let i = 0; i < 6; i++) arrive(audio.currentTime);
    for (let t = audio.currentTime + CHUNK_S; audio.rates.at(-1) === 1; t += CHUNK_S) arrive(t);
    const kept = [sound.buffer, sound.steady];
    sound.setMuted(true);
    sound.setMuted(false);
    expect([sound.buffer, sound.steady]).toEqual(kept);
    arrive(audio.currentTime + CHUNK_S);
    expect(audio.starts.at(-1)! - audio.currentTime).toBeCloseTo(kept[0], 9);
    expect(audio.rates.at(-1)).toBe(1);
  });

  it("reset returns the lead and the count to their start, keeping the context", () => {
    const { audio, sound, arrive } = player();
    arrive(10);
    arrive(sound.nextTime + 0.03);
    sound.reset();
    expect([sound.nextTime, sound.buffer, sound.steady]).toEqual([0, SCHEDULE.minLead, 0]);
    expect(sound.context()).toBe(audio);
  });

  it("prepare makes the context ahead of the first sound, unless muted", () => {
    let made = 0;
    const sound = new SoundPlayer(() => {
      made++;
      return new FakeAudio();
    });
    sound.setMuted(true);
    sound.prepare();
    expect(made).toBe(0);
    sound.setMuted(false);
    sound.prepare();
    sound.prepare();
    expect(made).toBe(1);
  });

  it("a context that cannot be made leaves the player silent and is tried again", () => {
    let attempts = 0;
    const sound = new SoundPlayer(() => {
      attempts++;
      throw new Error("no audio");
    });
    sound.play(CHUNK);
    sound.unlock();
    expect(attempts).toBe(2);
    expect(sound.context()).toBeNull();
  });

  it("unlock resumes a suspended context", () => {
    const { audio, sound } = player();
    audio.state = "suspended";
    sound.unlock();
    expect(audio.resumed).toBe(1);
  });
});

describe("a context with nothing to play", () => {
  afterEach(() => {
    vi.useRealTimers();
  });

  it("is suspended once no chunk came for a while, and the next chunk resumes it; a gesture does not", () => {
    vi.useFakeTimers();
    const { audio, sound, arrive } = player();
    arrive(10);
    vi.advanceTimersByTime(IDLE_SUSPEND_MS - 1);
    arrive(13);
    vi.advanceTimersByTime(IDLE_SUSPEND_MS - 1);
    expect(audio.suspended).toBe(0);
    vi.advanceTimersByTime(1);
    expect([audio.suspended, audio.state]).toEqual([1, "suspended"]);

    sound.unlock();
    expect(audio.resumed).toBe(0);
    arrive(13);
    expect([audio.resumed, audio.state, audio.starts.length]).toEqual([1, "running", 3]);
    vi.advanceTimersByTime(IDLE_SUSPEND_MS);
    expect(audio.suspended).toBe(2);
  });

  it("is suspended after a session opens with no sound; one held back until a gesture runs up first", () => {
    vi.useFakeTimers();
    const { audio, sound } = player();
    sound.prepare();
    vi.advanceTimersByTime(IDLE_SUSPEND_MS);
    expect(audio.suspended).toBe(1);

    const held = player();
    held.audio.state = "suspended";
    held.sound.prepare();
    vi.advanceTimersByTime(IDLE_SUSPEND_MS);
    expect(held.audio.suspended).toBe(0);
    held.sound.unlock();
    expect(held.audio.resumed).toBe(1);
    vi.advanceTimersByTime(IDLE_SUSPEND_MS);
    expect(held.audio.suspended).toBe(1);
  });

  it("a chunk that comes while a suspension is under way undoes it", () => {
    vi.useFakeTimers();
    const { audio, arrive } = player();
    arrive(10);
    audio.suspend = () => {
      audio.suspended++;
      return Promise.resolve();
    };
    vi.advanceTimersByTime(IDLE_SUSPEND_MS);
    expect([audio.suspended, audio.state]).toEqual([1, "running"]);
    arrive(13);
    expect(audio.resumed).toBe(1);
  });
});
