// Builders of the screen-channel messages for the tests: full frames, tile frames and
// sound messages, laid out as the host writes them.

function tagged(tag: string, head: number, body: number): { bytes: Uint8Array; view: DataView } {
  const bytes = new Uint8Array(head + body);
  for (let i = 0; i < 4; i++) bytes[i] = tag.charCodeAt(i);
  return { bytes, view: new DataView(bytes.buffer) };
}

/** An HVF2 message; `declared` overrides the JPEG length written in the head. */
export function fullFrame(width: number, height: number, jpeg: Uint8Array, declared = jpeg.length): Uint8Array {
  const { bytes, view } = tagged("HVF2", 22, jpeg.length);
  view.setUint16(4, width);
  view.setUint16(6, height);
  view.setUint8(9, 70);
  view.setUint32(18, declared);
  bytes.set(jpeg, 22);
  return bytes;
}

export interface TileEntry {
  column: number;
  row: number;
  jpeg: Uint8Array;
  /** The length written in the entry's head, when it differs from the bytes. */
  declared?: number;
}

/** An HVT2 message; `count` overrides the number of entries written in the head. */
export function tileFrame(width: number, height: number, tileSize: number, tiles: TileEntry[], count = tiles.length): Uint8Array {
  const body = tiles.reduce((sum, t) => sum + 8 + t.jpeg.length, 0);
  const { bytes, view } = tagged("HVT2", 20, body);
  view.setUint16(4, width);
  view.setUint16(6, height);
  view.setUint16(8, tileSize);
  view.setUint16(10, count);
  let at = 20;
  for (const tile of tiles) {
    view.setUint16(at, tile.column);
    view.setUint16(at + 2, tile.row);
    view.setUint32(at + 4, tile.declared ?? tile.jpeg.length);
    bytes.set(tile.jpeg, at + 8);
    at += 8 + tile.jpeg.length;
  }
  return bytes;
}

export interface SoundBlock {
  first: number;
  stepIndex: number;
  codes: number[];
}

/** An HVA1 message whose blocks hold the given codes (two per byte, the earlier in the low nibble). */
export function soundMessage(rate: number, samples: number, blocks: SoundBlock[], extra = 0): Uint8Array {
  const blockLength = 4 + Math.ceil(samples / 2);
  const { bytes, view } = tagged("HVA1", 12, blocks.length * blockLength + extra);
  view.setUint32(4, rate);
  view.setUint8(8, blocks.length);
  view.setUint16(10, samples);
  blocks.forEach((block, c) => {
    const start = 12 + c * blockLength;
    view.setInt16(start, block.first);
    view.setUint8(start + 2, block.stepIndex);
    block.codes.forEach((code, y) => {
      bytes[start + 4 + (y >> 1)] |= y % 2 === 0 ? code & 0x0f : (code & 0x0f) << 4;
    });
  });
  return bytes;
}

export const bytesOf = (...values: number[]) => new Uint8Array(values);
