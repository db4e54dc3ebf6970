// The screen channel reader: parsing of full and tile frames with their bounds, what
// waits merged into one picture while the decoding slots are taken, the page telling what
// it took, the catch-up after a stall, the first paint, reset and the thumbnail snapshot.
import { beforeEach, describe, expect, it } from "vitest";
import { MAX_PICTURE_SIDE, parseFullFrame, parseTileFrame } from "../../src/session/frames";
import { settle } from "./fake_backend";
import { FakeScreen, makeView } from "./fake_screen";
import { bytesOf, fullFrame, tileFrame } from "./stream_messages";

const JPEG = bytesOf(1, 2, 3);

describe("full frames", () => {
  const cases: { name: string; message: Uint8Array; expected: { width: number; height: number; length: number } | null }[] = [
    { name: "a whole frame", message: fullFrame(1920, 1080, JPEG), expected: { width: 1920, height: 1080, length: 3 } },
    { name: "bytes after the picture are ignored", message: fullFrame(4, 4, bytesOf(1, 2, 3, 4), 2), expected: { width: 4, height: 4, length: 2 } },
    { name: "an empty picture", message: fullFrame(4, 4, bytesOf()), expected: { width: 4, height: 4, length: 0 } },
    { name: "the largest side", message: fullFrame(MAX_PICTURE_SIDE, 1, JPEG), expected: { width: MAX_PICTURE_SIDE, height: 1, length: 3 } },
    { name: "a length running past the end", message: fullFrame(4, 4, JPEG, 4), expected: null },
    { name: "a length near 2^32", message: fullFrame(4, 4, JPEG, 0xffffffff), expected: null },
    { name: "a width above the bound", message: fullFrame(9000, 100, JPEG), expected: null },
    { name: "a height above the bound", message: fullFrame(100, MAX_PICTURE_SIDE + 1, JPEG), expected: null },
    { name: "a zero width", message: fullFrame(0, 100, JPEG), expected: null },
    { name: "a 21-byte head", message: fullFrame(4, 4, bytesOf()).subarray(0, 21), expected: null },
    { name: "another tag", message: tileFrame(4, 4, 64, []), expected: null },
  ];
  it.each(cases)("$name", ({ message, expected }) => {
    const frame = parseFullFrame(message);
    expect(frame && { width: frame.width, height: frame.height, length: frame.jpeg.length }).toEqual(expected);
  });
});

describe("tile frames", () => {
  const tile = (column: number, row: number, length = 2, declared?: number) =>
    ({ column, row, jpeg: new Uint8Array(length).fill(7), declared });
  const cases: { name: string; message: Uint8Array; expected: [number, number][] | null }[] = [
    { name: "tiles at column and row times the tile size", message: tileFrame(200, 100, 64, [tile(0, 0), tile(2, 1)]), expected: [[0, 0], [128, 64]] },
    { name: "no tiles still is a frame", message: tileFrame(200, 100, 64, []), expected: [] },
    { name: "a count above the entries present", message: tileFrame(200, 100, 64, [tile(0, 0), tile(1, 0)], 5), expected: [[0, 0], [64, 0]] },
    { name: "a third entry cut short keeps the first two", message: tileFrame(200, 100, 64, [tile(0, 0), tile(1, 0), tile(2, 0, 2, 3)]), expected: [[0, 0], [64, 0]] },
    { name: "an entry head cut short", message: tileFrame(200, 100, 64, [tile(0, 0)], 2), expected: [[0, 0]] },
    { name: "a tile right of the picture is left out", message: tileFrame(200, 100, 64, [tile(4, 0), tile(3, 1)]), expected: [[192, 64]] },
    { name: "a tile below the picture is left out", message: tileFrame(200, 100, 64, [tile(0, 2), tile(0, 1)]), expected: [[0, 64]] },
    { name: "a column far out of range is left out", message: tileFrame(200, 100, 64, [tile(65535, 0)]), expected: [] },
    { name: "a picture above the bound", message: tileFrame(9000, 9000, 64, [tile(0, 0)]), expected: null },
    { name: "a tile size of zero", message: tileFrame(200, 100, 0, [tile(0, 0)]), expected: null },
  ];
  it.each(cases)("$name", ({ message, expected }) => {
    const frame = parseTileFrame(message);
    expect(frame && frame.tiles.map((t) => [t.x, t.y])).toEqual(expected);
  });
});

const full = (id: number, width = 320, height = 200) => fullFrame(width, height, bytesOf(id));
const tiles = (...ids: number[]) => tileFrame(320, 200, 64, ids.map((id, i) => ({ column: i, row: 0, jpeg: bytesOf(id) })));

/** Lets the decodes settle, runs one animation frame `ms` later, and lets its paint finish. */
async function frame(screen: FakeScreen, ms = 16): Promise<void> {
  await settle();
  screen.runFrame(ms);
  await settle();
}

describe("ScreenView reception and painting", () => {
  beforeEach(() => {
    document.body.innerHTML = "";
  });

  it("hands sound messages of 12 bytes and more to the sound playout and nothing shorter", () => {
    const { view, opts, taken } = makeView();
    const sound = new Uint8Array(12);
    sound.set([72, 86, 65, 49]);
    view.push(sound.buffer);
    view.push(sound.subarray(0, 11));
    expect(opts.onAudio).toHaveBeenCalledTimes(1);
    expect(taken).toEqual([1, 1]);
  });

  it("drops non-binary messages, screen messages under 20 bytes and other kinds, taking them at once", async () => {
    const { view, screen, taken } = makeView();
    const other = new Uint8Array(24);
    other.set([72, 86, 88, 57]);
    view.push("HVF2 text");
    view.push(full(5).subarray(0, 19));
    view.push(other);
    await frame(screen);
    expect(screen.drawn).toEqual([]);
    expect(view.painted).toBe(false);
    expect(taken).toEqual([1, 1]);
  });

  it("decodes a full frame at once, without an animation frame, paints it at the frame's size, then says it took it", async () => {
    const { view, screen, opts, taken } = makeView();
    screen.hold = true;
    view.push(full(5, 640, 360));
    expect(screen.decodes).toEqual(["j5"]);
    expect(screen.frameAsked).toBe(false);
    await settle();
    expect(screen.drawn).toEqual([]);
    expect(taken).toEqual([]);
    screen.release();
    await settle();
    expect(screen.drawn).toEqual(["j5@0,0"]);
    expect(screen.closed).toEqual(["j5"]);
    expect([view.canvas.width, view.canvas.height]).toEqual([640, 360]);
    expect(opts.onFirstPaint).toHaveBeenCalledTimes(1);
    expect(taken).toEqual([1]);
  });

  it("merges what waits while both slots decode: the newest tile at each place, a full frame replacing everything before it", async () => {
    const { view, screen, taken } = makeView();
    screen.hold = true;
    view.push(tiles(1));
    view.push(tiles(8));
    // While those two decode, more comes: all of it is drawn as one picture.
    view.push(tiles(2, 3));
    view.push(tiles(4));
    await frame(screen);
    expect(screen.decodes).toEqual(["j1", "j8"]);
    screen.hold = false;
    screen.release();
    await frame(screen);
    expect(screen.drawn).toEqual(["j1@0,0", "j8@0,0", "j3@64,0", "j4@0,0"]);
    expect(taken).toEqual([1, 1, 2]);

    screen.hold = true;
    view.push(tiles(10));
    view.push(tiles(11));
    view.push(tiles(5, 6));
    view.push(full(9));
    view.push(tiles(7));
    screen.hold = false;
    screen.release();
    await frame(screen);
    expect(screen.drawn.slice(4)).toEqual(["j10@0,0", "j11@0,0", "j9@0,0", "j7@0,0"]);
    expect(taken).toEqual([1, 1, 2, 1, 1, 3]);
    expect(view.idle).toBe(true);
  });

  it("a tile message of another size than what waits replaces it, as the canvas would be cleared", async () => {
    const { view, screen } = makeView();
    screen.hold = true;
    view.push(tiles(7));
    view.push(tiles(8));
    view.push(full(1));
    view.push(tileFrame(640, 400, 64, [{ column: 5, row: 0, jpeg: bytesOf(2) }]));
    screen.hold = false;
    screen.release();
    await frame(screen);
    expect(screen.drawn).toEqual(["j7@0,0", "j8@0,0", "j2@320,0"]);
    expect([view.canvas.width, view.canvas.height]).toEqual([640, 400]);
  });

  it("after a stall it takes what waits at once and waits for newer pictures before it paints", async () => {
    const { view, screen, taken } = makeView();
    screen.hold = true;
    view.push(tiles(1));
    view.push(tiles(8));
    view.push(tiles(2, 3));
    // The script stood still for five seconds: the heartbeat that follows does not let the
    // old picture paint but says it took it, so the back end sends what it kept back.
    screen.time += 5000;
    screen.beat(100);
    expect(taken).toEqual([1]);
    screen.hold = false;
    screen.release();
    await settle();
    expect(screen.drawn).toEqual([]);
    view.push(tiles(4));
    expect(taken).toEqual([1, 1, 1, 1]);
    await frame(screen, 30);
    expect(screen.drawn).toEqual([]);
    await frame(screen, 40);
    expect(screen.drawn).toEqual(["j3@64,0", "j4@0,0"]);
    expect(taken).toEqual([1, 1, 1, 1]);
  });

  it("asks for no animation frames while pictures keep up, and notices a stall then by its heartbeat", async () => {
    const { view, screen, taken } = makeView();
    view.push(tiles(1));
    await settle();
    expect(screen.drawn).toEqual(["j1@0,0"]);
    expect(screen.frameAsked).toBe(false);
    // While the heartbeat runs the page counts as running: a picture paints once decoded.
    for (let i = 0; i < 5; i++) screen.beat(100);
    view.push(tiles(2));
    await settle();
    expect(screen.drawn).toEqual(["j1@0,0", "j2@0,0"]);
    expect(screen.frameAsked).toBe(false);
    // The script stood still for five seconds (no heartbeat ran): what comes then is taken
    // at once and painted only with what follows, not alone.
    screen.time += 5000;
    view.push(tiles(3));
    view.push(tiles(4, 5));
    expect(taken).toEqual([1, 1, 1, 1]);
    await frame(screen, 20);
    expect(screen.drawn).toHaveLength(2);
    await frame(screen, 50);
    expect(screen.drawn.slice(2)).toEqual(["j4@0,0", "j5@64,0"]);
    view.reset();
    expect(screen.timerCount).toBe(0);
  });

  it("a picture that was decoding while the page stood still is drawn only with what came since", async () => {
    const { view, screen } = makeView();
    screen.hold = true;
    view.push(tiles(1, 2));
    await frame(screen);
    // The script stands still for five seconds while the decode finishes.
    screen.time += 5000;
    screen.hold = false;
    screen.release();
    await settle();
    expect(screen.drawn).toEqual([]);
    view.push(tiles(3));
    await frame(screen, 20);
    await frame(screen, 40);
    expect(screen.drawn).toEqual(["j2@64,0", "j3@0,0"]);
  });

  it("a picture decoded while the page waited half a second for a core is drawn, not decoded again", async () => {
    const { view, screen, taken } = makeView();
    screen.hold = true;
    view.push(full(1));
    await frame(screen);
    screen.time += 500;
    screen.release();
    await settle();
    expect(screen.drawn).toEqual(["j1@0,0"]);
    expect(screen.decodes).toEqual(["j1"]);
    expect(taken).toEqual([1]);
  });

  it("asks for no animation frames while every decoding slot is taken; the end of a decoding starts the next", async () => {
    const { view, screen } = makeView();
    screen.hold = true;
    view.push(tiles(1));
    view.push(tiles(2));
    view.push(tiles(3));
    await frame(screen);
    expect(screen.decodes).toEqual(["j1", "j2"]);
    expect(screen.frameAsked).toBe(false);
    screen.release("j1");
    await settle();
    expect(screen.drawn).toEqual(["j1@0,0"]);
    expect(screen.decodes).toEqual(["j1", "j2", "j3"]);
    expect(screen.frameAsked).toBe(false);
  });

  it("when the back end says it keeps pictures, the page takes what waits at once and paints once they came", async () => {
    const { view, screen, taken } = makeView();
    screen.hold = true;
    view.push(tiles(8));
    view.push(tiles(9));
    view.push(tiles(1));
    view.push(tiles(2, 5));
    view.note("kept");
    expect(taken).toEqual([2]);
    screen.hold = false;
    screen.release();
    await frame(screen);
    expect(screen.drawn).toEqual(["j8@0,0", "j9@0,0"]);
    view.push(tiles(3));
    await frame(screen);
    expect(screen.drawn.slice(2)).toEqual(["j5@64,0", "j3@0,0"]);
    expect(taken).toEqual([2, 1, 1, 1]);
    // Should they never come, it paints what it has after a while.
    screen.hold = true;
    view.push(tiles(6));
    view.push(tiles(7));
    view.push(tiles(4));
    view.note("kept");
    screen.hold = false;
    screen.release();
    await frame(screen);
    expect(screen.drawn.slice(4)).toEqual(["j6@0,0", "j7@0,0"]);
    await frame(screen, 1100);
    await frame(screen, 50);
    expect(screen.drawn.slice(6)).toEqual(["j4@0,0"]);
  });

  it("a page shown again after being hidden first catches up", async () => {
    const { view, screen, taken } = makeView();
    screen.hold = true;
    view.push(tiles(7));
    view.push(tiles(8));
    view.push(tiles(1));
    Object.defineProperty(document, "visibilityState", { value: "visible", configurable: true });
    document.dispatchEvent(new Event("visibilitychange"));
    expect(taken).toEqual([1]);
    // The pictures that were decoding are old by now too: they go back under what comes.
    screen.hold = false;
    screen.release();
    await frame(screen);
    expect(screen.drawn).toEqual([]);
    view.push(tiles(2));
    await frame(screen, 60);
    expect(screen.drawn).toEqual(["j2@0,0"]);
  });

  it("draws none of what waited when one picture does not decode, and goes on with the next", async () => {
    const { view, screen, taken } = makeView();
    view.push(tiles(1, 0, 2));
    await frame(screen);
    view.push(tiles(3));
    await frame(screen);
    expect(screen.drawn).toEqual(["j3@0,0"]);
    expect(screen.closed.sort()).toEqual(["j1", "j2", "j3"]);
    expect(taken).toEqual([1, 1]);
  });

  it("a picture that cannot be drawn is skipped and the next one paints", async () => {
    const { view, screen, taken } = makeView();
    view.push(full(255));
    await frame(screen);
    view.push(full(3));
    await frame(screen);
    expect(screen.drawn).toEqual(["j3@0,0"]);
    expect(screen.closed).toEqual(["j255", "j3"]);
    expect(taken).toEqual([1, 1]);
    expect(view.idle).toBe(true);
  });

  it("a full frame whose length runs past the end is dropped and does not count as painted", async () => {
    const { view, screen, opts } = makeView();
    view.push(fullFrame(320, 200, bytesOf(5), 2));
    await frame(screen);
    expect(screen.drawn).toEqual([]);
    expect(opts.onFirstPaint).not.toHaveBeenCalled();
  });

  it("a frame declaring 9000 × 9000 is dropped and leaves the canvas as it was", async () => {
    const { view, screen } = makeView();
    view.push(full(5, 9000, 9000));
    view.push(tileFrame(9000, 9000, 64, [{ column: 0, row: 0, jpeg: bytesOf(6) }]));
    await frame(screen);
    expect(screen.drawn).toEqual([]);
    expect([view.canvas.width, view.canvas.height]).toEqual([2, 2]);
  });

  it("a tile message without tiles sizes the canvas and counts as painted", async () => {
    const { view, opts, screen } = makeView();
    view.push(tiles());
    await frame(screen);
    expect([view.canvas.width, view.canvas.height]).toEqual([320, 200]);
    expect(view.painted).toBe(true);
    expect(opts.onFirstPaint).toHaveBeenCalledTimes(1);
  });

  it("calls the first-paint callback once per reset", async () => {
    const { view, opts, screen } = makeView();
    view.push(full(1));
    view.push(tiles(2));
    await frame(screen);
    expect(opts.onFirstPaint).toHaveBeenCalledTimes(1);
    view.reset();
    expect(view.painted).toBe(false);
    expect([view.canvas.width, view.canvas.height]).toEqual([320, 200]);
    view.push(full(3));
    await frame(screen);
    expect(opts.onFirstPaint).toHaveBeenCalledTimes(2);
  });

  it("does not draw a picture that was still decoding when the view was reset, and takes what waited", async () => {
    const { view, screen, opts, taken } = makeView();
    screen.hold = true;
    view.push(full(1));
    view.push(tiles(2));
    view.push(tiles(3));
    view.reset();
    expect(taken).toEqual([1]);
    screen.hold = false;
    screen.release();
    await frame(screen);
    expect(screen.drawn).toEqual(["clear"]);
    expect(view.painted).toBe(false);
    expect(opts.onFirstPaint).not.toHaveBeenCalled();
    expect(taken).toEqual([1, 1, 1]);
  });
});

describe("ScreenView pictures decoding side by side", () => {
  // Steps: "f9" a full frame of JPEG 9; "t1,2" a tile message (tiles 1 and 2 from the left);
  // "frame" an animation frame; "r9" the decoding of JPEG 9 ends (held until then); "r" all end.
  const cases: { name: string; steps: string[]; drawn: string[]; decodes: string[] }[] = [
    {
      name: "a full frame decoded before the tiles ahead of it is drawn at once and they are dropped",
      steps: ["t1,2", "frame", "f9", "frame", "r9", "r"],
      drawn: ["j9@0,0"],
      decodes: ["j1", "j2", "j9"],
    },
    {
      name: "tiles decoded before the full frame ahead of them wait for it",
      steps: ["f8", "frame", "t3", "frame", "r3", "r8"],
      drawn: ["j8@0,0", "j3@0,0"],
      decodes: ["j8", "j3"],
    },
    {
      name: "tiles decoded before tiles ahead of them wait for them",
      steps: ["t1,2", "frame", "t3", "frame", "r3", "r1", "r2"],
      drawn: ["j1@0,0", "j2@64,0", "j3@0,0"],
      decodes: ["j1", "j2", "j3"],
    },
    {
      name: "with two decoding, what comes waits merged, a full frame replacing the tiles before it",
      steps: ["t1", "frame", "t2", "frame", "t3,4", "f7", "t5", "frame", "r1", "r2", "frame", "r"],
      drawn: ["j1@0,0", "j2@0,0", "j7@0,0", "j5@0,0"],
      decodes: ["j1", "j2", "j7", "j5"],
    },
    {
      name: "without animation frames each message starts decoding while a slot is free, the rest waits merged",
      steps: ["t1", "t2", "t3,4", "f7", "t5", "r2", "r1", "r"],
      drawn: ["j1@0,0", "j2@0,0", "j7@0,0", "j5@0,0"],
      decodes: ["j1", "j2", "j7", "j5"],
    },
    {
      name: "a full frame and the tiles after it decode side by side as they come",
      steps: ["f8", "t3,4", "r4", "r3", "r8"],
      drawn: ["j8@0,0", "j3@0,0", "j4@64,0"],
      decodes: ["j8", "j3", "j4"],
    },
    {
      name: "a full frame that does not decode drops nothing ahead of it",
      steps: ["t1", "frame", "f0", "frame", "r0", "r1"],
      drawn: ["j1@0,0"],
      decodes: ["j1", "j0"],
    },
    {
      name: "a full frame of another size decoded first is drawn at once",
      steps: ["f8", "frame", "W6", "frame", "r6", "r8"],
      drawn: ["j6@0,0"],
      decodes: ["j8", "j6"],
    },
  ];
  const fulls = new Set(["j6", "j7", "j8", "j9"]);
  /** The JPEG shown in each 64-pixel cell of the top row after drawing `drawn` in order. */
  const topRow = (drawn: string[]) => {
    const cells: string[] = [];
    for (const d of drawn) {
      const [name, at] = d.split("@");
      if (fulls.has(name)) cells.splice(0, cells.length, ...Array(5).fill(name));
      else cells[Number(at.split(",")[0]) / 64] = name;
    }
    return cells;
  };
  it.each(cases)("$name", async ({ steps, drawn, decodes }) => {
    const { view, screen, taken } = makeView();
    screen.hold = true;
    let pushed = 0;
    const everyMessage: string[] = [];
    for (const step of steps) {
      if (step === "frame") await frame(screen);
      else if (step === "r") screen.release();
      else if (step.startsWith("r")) screen.release(`j${step.slice(1)}`);
      else {
        const ids = step.slice(1).split(",").map(Number);
        view.push(step[0] === "f" ? full(ids[0]) : step[0] === "W" ? full(ids[0], 640, 400) : tiles(...ids));
        pushed++;
        if (ids[0] !== 0) everyMessage.push(...ids.map((id, i) => `j${id}@${step[0] === "t" ? i * 64 : 0},0`));
      }
      await settle();
    }
    await frame(screen);
    expect(screen.drawn).toEqual(drawn);
    expect(screen.decodes).toEqual(decodes);
    // The canvas ends as if every message had been painted in turn.
    expect(topRow(screen.drawn)).toEqual(topRow(everyMessage));
    expect(taken.reduce((a, b) => a + b, 0)).toBe(pushed);
    expect(screen.closed.sort()).toEqual([...decodes].filter((d) => d !== "j0").sort());
    expect(view.idle).toBe(true);
  });
});

describe("ScreenView snapshot", () => {
  it.each([
    [1920, 1080, [480, 270]],
    [300, 200, [300, 200]],
    [1000, 333, [480, 160]],
    [15, 100, null],
    [100, 15, null],
  ] as const)("a %i × %i picture gives %j", async (width, height, expected) => {
    const { view, screen } = makeView();
    view.push(full(1, width, height));
    await frame(screen);
    const copy = view.snapshot();
    expect(copy && [copy.width, copy.height]).toEqual(expected);
  });

  it("gives nothing before the first picture", () => {
    expect(makeView().view.snapshot()).toBeNull();
  });
});
