// Mutation test of the readers of host-supplied bytes: valid full frames, tile frames
// and sound messages with random bytes changed, cut or appended never make a reader
// throw, and whatever a reader returns stays inside the message and the picture.
// @vitest-environment node
import { describe, expect, it } from "vitest";
import { MAX_PICTURE_SIDE, parseFullFrame, parseTileFrame } from "../../src/session/frames";
import { decodeSoundMessage } from "../../src/session/sound";
import { bytesOf, fullFrame, soundMessage, tileFrame } from "./stream_messages";

/** A small seeded generator, so that a failure can be replayed. */
function generator(seed: number): () => number {
  let state = seed >>> 0;
  return () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

function mutate(message: Uint8Array, random: () => number): Uint8Array {
  const pick = (n: number) => Math.floor(random() * n);
  let bytes = message.slice();
  const edits = 1 + pick(4);
  for (let i = 0; i < edits; i++) {
    const kind = pick(3);
    if (kind === 0 && bytes.length > 0) bytes[pick(bytes.length)] = pick(256);
    else if (kind === 1) bytes = bytes.subarray(0, pick(bytes.length + 1)).slice();
    else bytes = Uint8Array.from([...bytes, ...Array.from({ length: pick(16) }, () => pick(256))]);
  }
  return bytes;
}

const ROUNDS = 3000;

describe("mutated screen and sound messages", () => {
  const seeds = [
    fullFrame(1920, 1080, bytesOf(1, 2, 3, 4, 5)),
    tileFrame(200, 100, 64, [
      { column: 0, row: 0, jpeg: bytesOf(1, 2) },
      { column: 3, row: 1, jpeg: bytesOf(3, 4, 5) },
    ]),
  ];

  it("full and tile frames are refused or read within their bounds", () => {
    const random = generator(20261214);
    for (let round = 0; round < ROUNDS; round++) {
      const message = mutate(seeds[round % seeds.length], random);
      const full = parseFullFrame(message);
      if (full) {
        expect(full.width).toBeLessThanOrEqual(MAX_PICTURE_SIDE);
        expect(full.height).toBeLessThanOrEqual(MAX_PICTURE_SIDE);
        // The whole declared picture is present: none of it is cut off silently.
        expect(full.jpeg.length).toBe(new DataView(message.buffer, message.byteOffset).getUint32(18));
      }
      const tiles = parseTileFrame(message);
      if (tiles) {
        expect(Math.max(tiles.width, tiles.height)).toBeLessThanOrEqual(MAX_PICTURE_SIDE);
        for (const tile of tiles.tiles) {
          expect(tile.x).toBeLessThan(tiles.width);
          expect(tile.y).toBeLessThan(tiles.height);
          expect(tile.jpeg.byteOffset + tile.jpeg.length).toBeLessThanOrEqual(message.byteOffset + message.length);
        }
      }
    }
  });

  it("sound messages are refused or decode to samples in [-1, 1)", () => {
    const random = generator(7);
    const seed = soundMessage(24000, 6, [
      { first: 1000, stepIndex: 40, codes: [1, 9, 7, 15, 0, 4] },
      { first: -2000, stepIndex: 88, codes: [7, 7, 7, 8, 8, 8] },
    ]);
    for (let round = 0; round < ROUNDS; round++) {
      const message = mutate(seed, random);
      const sound = decodeSoundMessage(message);
      if (!sound) continue;
      expect(sound.channels.length === 1 || sound.channels.length === 2).toBe(true);
      for (const samples of sound.channels) {
        for (const sample of samples) {
          expect(sample).toBeGreaterThanOrEqual(-1);
          expect(sample).toBeLessThan(1);
        }
      }
    }
  });
});
