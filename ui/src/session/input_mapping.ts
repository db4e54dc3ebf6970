// Turning the operator's pointer, wheel and keys on the remote picture into the input
// records the back end sends to the host: positions as fractions of the picture (which
// is shown contained in the canvas box, centred with bars), wheel distance in whole
// notches, keys as their physical code, value and modifiers, and text that came without
// keys as text records.

import type { KeyboardEventRecord, MouseEventRecord } from "../commands";

export interface Point {
  x: number;
  y: number;
}

export interface Box {
  left: number;
  top: number;
  width: number;
  height: number;
}

export type MouseRecord = MouseEventRecord;
export type KeyRecord = KeyboardEventRecord;
export type KeyKind = "keyDown" | "keyUp";

const unit = (value: number) => (Number.isFinite(value) ? Math.min(1, Math.max(0, value)) : 0);

/**
 * The position of a client point on a picture of `pixelWidth` × `pixelHeight` shown
 * contained in `box`; points over the bars or outside are clamped to the picture's edge.
 */
export function pointOnPicture(box: Box, pixelWidth: number, pixelHeight: number, clientX: number, clientY: number): Point {
  const w0 = pixelWidth || box.width;
  const h0 = pixelHeight || box.height;
  let scale = Math.min(box.width / w0, box.height / h0);
  if (!scale || !Number.isFinite(scale)) scale = 1;
  const w = w0 * scale;
  const h = h0 * scale;
  const left = box.left + (box.width - w) / 2;
  const top = box.top + (box.height - h) / 2;
  return { x: unit(w ? (clientX - left) / w : 0), y: unit(h ? (clientY - top) / h : 0) };
}

/** Wheel units per notch, and the delta a notch sends (the platform's notch). */
export const WHEEL_UNITS_PER_STEP = 100;
export const WHEEL_NOTCH = 120;

/** The most notches one wheel event sends; a larger distance keeps only its remainder. */
export const MAX_WHEEL_STEPS_PER_EVENT = 80;

/** Units per deltaY in the three delta modes: pixels, lines, pages. */
const WHEEL_MODE_FACTOR = [1, 40, 800];

/**
 * Adds a wheel event's vertical distance to the carried remainder and returns the
 * notches to send (−120 scrolling down, +120 up) and the new remainder.
 */
export function wheelSteps(carried: number, deltaY: number, deltaMode: number): { deltas: number[]; carried: number } {
  const factor = WHEEL_MODE_FACTOR[deltaMode] ?? 1;
  let acc = carried + (Number.isFinite(deltaY) ? deltaY * factor : 0);
  const limit = MAX_WHEEL_STEPS_PER_EVENT * WHEEL_UNITS_PER_STEP;
  if (Math.abs(acc) > limit) acc = Math.sign(acc) * (limit + (Math.abs(acc) % WHEEL_UNITS_PER_STEP));
  const deltas: number[] = [];
  while (Math.abs(acc) >= WHEEL_UNITS_PER_STEP) {
    if (acc > 0) {
      acc -= WHEEL_UNITS_PER_STEP;
      deltas.push(-WHEEL_NOTCH);
    } else {
      acc += WHEEL_UNITS_PER_STEP;
      deltas.push(WHEEL_NOTCH);
    }
  }
  return { deltas, carried: acc };
}

/** The record of a key press or release, as the page reports the key. */
export function keyRecord(type: KeyKind, e: Pick<KeyboardEvent, "code" | "key" | "ctrlKey" | "altKey" | "shiftKey" | "metaKey">): KeyRecord {
  return { type, code: e.code, key: e.key, ctrl: e.ctrlKey, alt: e.altKey, shift: e.shiftKey, meta: e.metaKey };
}

/** The most characters one text record carries (the back end keeps no more). */
export const MAX_TEXT_CHARS = 32;

/**
 * Text records for `text`, in order, each of at most MAX_TEXT_CHARS characters (a
 * character beyond the BMP counts once and is never split); unpaired surrogates, which
 * no character can be made of, are left out.
 */
export function textRecords(text: string): KeyRecord[] {
  const characters = Array.from(text).filter((c) => !/^[\uD800-\uDFFF]$/.test(c));
  const records: KeyRecord[] = [];
  for (let i = 0; i < characters.length; i += MAX_TEXT_CHARS) {
    records.push({ type: "text", text: characters.slice(i, i + MAX_TEXT_CHARS).join("") });
  }
  return records;
}
