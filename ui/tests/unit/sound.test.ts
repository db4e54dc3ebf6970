// Remote sound: decoding of HVA1 messages with their bounds, and the playout schedule
// (the lead after a restart, growth after underruns, the drop of a long backlog, the
// shrink after a steady run, mute and reset).
import { describe, expect, it } from "vitest";
import { decodeSoundMessage, SCHEDULE, SoundPlayer, type AudioOutput } from "../../src/session/sound";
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

/** An audio context stand-in on a clock the test moves; records each start. */
class FakeAudio implements AudioOutput {
  currentTime = 10;
  state = "running";
  readonly starts: number[] = [];
  readonly gainNode = { gain: { value: -1 }, connect: () => {} };
  readonly destination = {} as AudioNode;
  resumed = 0;
  resume(): Promise<void> {
    this.resumed++;
    return Promise.resolve();
  }
  createGain(): GainNode {
    return this.gainNode as unknown as GainNode;
  }
  createBuffer(channels: number, length: number, rate: number): AudioBuffer {
    return { numberOfChannels: channels, length, sampleRate: rate, copyToChannel: () => {} } as unknown as AudioBuffer;
  }
  createBufferSource(): AudioBufferSourceNode {
    return { buffer: null, connect: () => {}, start: (at: number) => this.starts.push(at) } as unknown as AudioBufferSourceNode;
  }
}

// 40 ms at 24 kHz.
const CHUNK = mono(960, []);

function player() {
  const audio = new FakeAudio();
  return { audio, sound: new SoundPlayer(() => audio) };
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

  it("grows the lead after each underrun up to its cap at the eighth", () => {
    const { audio, sound } = player();
    sound.play(CHUNK);
    const leads: number[] = [];
    for (let i = 0; i < 8; i++) {
      audio.currentTime = sound.nextTime + 1;
      sound.play(CHUNK);
      leads.push(sound.buffer);
    }
    expect(leads[6]).toBeLessThan(SCHEDULE.maxLead);
    expect(leads[7]).toBe(SCHEDULE.maxLead);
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
    const { audio, sound } = player();
    sound.play(CHUNK);
    audio.currentTime = sound.nextTime + 1;
    sound.play(CHUNK);
    expect(sound.buffer).toBeCloseTo(0.16, 9);
    for (let i = 0; i < 251; i++) {
      audio.currentTime = sound.nextTime - 0.1;
      sound.play(CHUNK);
    }
    expect(sound.buffer).toBeCloseTo(0.15, 9);
    expect(sound.steady).toBe(0);
  });

  it("muting silences the gain at once, ignores chunks and restarts the schedule on unmute", () => {
    const { audio, sound } = player();
    sound.play(CHUNK);
    sound.setMuted(true);
    expect(audio.gainNode.gain.value).toBe(0);
    sound.play(CHUNK);
    expect(audio.starts).toHaveLength(1);
    sound.setMuted(false);
    expect(audio.gainNode.gain.value).toBe(1);
    audio.currentTime = 11;
    sound.play(CHUNK);
    expect(audio.starts[1]).toBeCloseTo(11.12, 9);
  });

  it("reset returns the lead and the count to their start, keeping the context", () => {
    const { audio, sound } = player();
    sound.play(CHUNK);
    audio.currentTime = sound.nextTime + 1;
    sound.play(CHUNK);
    sound.reset();
    expect([sound.nextTime, sound.buffer, sound.steady]).toEqual([0, SCHEDULE.minLead, 0]);
    expect(sound.context()).toBe(audio);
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
