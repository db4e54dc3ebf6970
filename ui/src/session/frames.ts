// Reading of the screen messages that arrive on the screen channel: full frames (one
// JPEG of the whole picture) and tile frames (changed tiles, each a JPEG of its own).
// Every size and length comes from the host and is checked here before anything is
// allocated or drawn: a picture side above MAX_PICTURE_SIDE refuses the message, and a
// tile whose top-left corner lies outside the declared picture is left out.

/** The largest picture side accepted from a host; larger would let it exhaust memory. */
export const MAX_PICTURE_SIDE = 8192;

export const FULL_FRAME_HEAD = 22;
export const TILE_FRAME_HEAD = 20;
const TILE_ENTRY_HEAD = 8;

export type MessageKind = "HVF2" | "HVT2" | "HVA1" | "other";

/** The message's first four bytes as ASCII; anything unknown is "other". */
export function messageKind(bytes: Uint8Array): MessageKind {
  if (bytes.length < 4) return "other";
  const tag = String.fromCharCode(bytes[0], bytes[1], bytes[2], bytes[3]);
  return tag === "HVF2" || tag === "HVT2" || tag === "HVA1" ? tag : "other";
}

export interface FullFrame {
  width: number;
  height: number;
  jpeg: Uint8Array;
}

export interface Tile {
  /** Top-left pixel of the tile in the picture. */
  x: number;
  y: number;
  /** The message's tile side: the tile's picture is at most this wide and high. */
  size: number;
  jpeg: Uint8Array;
}

export interface TileFrame {
  width: number;
  height: number;
  tiles: Tile[];
}

function view(bytes: Uint8Array): DataView {
  return new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
}

/** Whether a declared picture size can be drawn: 1 to MAX_PICTURE_SIDE on each side. */
export function pictureSizeAccepted(width: number, height: number): boolean {
  return width >= 1 && height >= 1 && width <= MAX_PICTURE_SIDE && height <= MAX_PICTURE_SIDE;
}

/** A full frame, or nothing when it is short, truncated or of a refused size. */
export function parseFullFrame(bytes: Uint8Array): FullFrame | null {
  if (messageKind(bytes) !== "HVF2" || bytes.length < FULL_FRAME_HEAD) return null;
  const data = view(bytes);
  const width = data.getUint16(4);
  const height = data.getUint16(6);
  const length = data.getUint32(18);
  if (!pictureSizeAccepted(width, height)) return null;
  if (length > bytes.length - FULL_FRAME_HEAD) return null;
  return { width, height, jpeg: bytes.subarray(FULL_FRAME_HEAD, FULL_FRAME_HEAD + length) };
}

/**
 * A tile frame, or nothing when it is short or of a refused size. The entries are read
 * until the first one that does not fit in the message; the ones before it stay.
 */
export function parseTileFrame(bytes: Uint8Array): TileFrame | null {
  if (messageKind(bytes) !== "HVT2" || bytes.length < TILE_FRAME_HEAD) return null;
  const data = view(bytes);
  const width = data.getUint16(4);
  const height = data.getUint16(6);
  const tileSize = data.getUint16(8);
  const count = data.getUint16(10);
  if (!pictureSizeAccepted(width, height) || tileSize < 1) return null;
  const tiles: Tile[] = [];
  let at = TILE_FRAME_HEAD;
  for (let i = 0; i < count; i++) {
    if (bytes.length - at < TILE_ENTRY_HEAD) break;
    const column = data.getUint16(at);
    const row = data.getUint16(at + 2);
    const length = data.getUint32(at + 4);
    at += TILE_ENTRY_HEAD;
    if (length > bytes.length - at) break;
    const x = column * tileSize;
    const y = row * tileSize;
    if (x < width && y < height) tiles.push({ x, y, size: tileSize, jpeg: bytes.subarray(at, at + length) });
    at += length;
  }
  return { width, height, tiles };
}
