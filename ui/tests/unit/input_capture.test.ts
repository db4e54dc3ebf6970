// Input on the remote picture: positions on a contained picture, wheel notches with the
// carried remainder, the canvas's pointer handling (one move per frame, a press carrying
// its own position, forced releases), and the key field (keys, composed and inserted text).
import { describe, expect, it } from "vitest";
import { MAX_TEXT_CHARS, MAX_WHEEL_STEPS_PER_EVENT, pointOnPicture, textRecords, wheelSteps } from "../../src/session/input_mapping";
import { makeView } from "./fake_screen";

describe("position on the picture", () => {
  const box = { left: 0, top: 0, width: 1000, height: 1000 };
  const cases: { name: string; size: [number, number]; at: [number, number]; expected: [number, number] }[] = [
    { name: "the box's top-left corner is over the bar: the picture's corner", size: [1600, 900], at: [0, 0], expected: [0, 0] },
    { name: "the box's centre is the picture's centre", size: [1600, 900], at: [500, 500], expected: [0.5, 0.5] },
    { name: "the picture's top edge lies at 218.75", size: [1600, 900], at: [250, 218.75], expected: [0.25, 0] },
    { name: "below the picture clamps to its bottom", size: [1600, 900], at: [1000, 990], expected: [1, 1] },
    { name: "outside the box clamps", size: [1600, 900], at: [-50, 2000], expected: [0, 1] },
    { name: "a tall picture has bars left and right", size: [500, 1000], at: [250, 500], expected: [0, 0.5] },
    { name: "a canvas without pixels takes the box's size", size: [0, 0], at: [100, 300], expected: [0.1, 0.3] },
  ];
  it.each(cases)("$name", ({ size, at, expected }) => {
    const p = pointOnPicture(box, size[0], size[1], at[0], at[1]);
    expect(p.x).toBeCloseTo(expected[0], 9);
    expect(p.y).toBeCloseTo(expected[1], 9);
  });

  it("a box of no size gives the origin", () => {
    expect(pointOnPicture({ left: 10, top: 10, width: 0, height: 0 }, 0, 0, 50, 50)).toEqual({ x: 0, y: 0 });
  });
});

describe("wheel notches", () => {
  const cases: { name: string; carried: number; deltaY: number; mode: number; deltas: number[]; left: number }[] = [
    { name: "line mode 3: one notch down, 20 kept", carried: 0, deltaY: 3, mode: 1, deltas: [-120], left: 20 },
    { name: "line mode −1 after that: no notch", carried: 20, deltaY: -1, mode: 1, deltas: [], left: -20 },
    { name: "page mode 1: eight notches", carried: 0, deltaY: 1, mode: 2, deltas: Array(8).fill(-120), left: 0 },
    { name: "pixels upwards", carried: 0, deltaY: -250, mode: 0, deltas: [120, 120], left: -50 },
    { name: "the remainder completes a notch", carried: 60, deltaY: 40, mode: 0, deltas: [-120], left: 0 },
    { name: "an unknown mode counts pixels", carried: 0, deltaY: 100, mode: 7, deltas: [-120], left: 0 },
    { name: "a distance that is not a number adds nothing", carried: 30, deltaY: Number.NaN, mode: 0, deltas: [], left: 30 },
  ];
  it.each(cases)("$name", ({ carried, deltaY, mode, deltas, left }) => {
    const steps = wheelSteps(carried, deltaY, mode);
    expect(steps.deltas).toEqual(deltas);
    expect(steps.carried).toBeCloseTo(left, 9);
  });

  it("sends at most a bounded number of notches for a huge distance", () => {
    const steps = wheelSteps(0, 1e12, 2);
    expect(steps.deltas).toHaveLength(MAX_WHEEL_STEPS_PER_EVENT);
    expect(Math.abs(steps.carried)).toBeLessThan(100);
  });
});

describe("pointer on the canvas", () => {
  function mounted() {
    const made = makeView();
    document.body.innerHTML = "";
    document.body.appendChild(made.view.canvas);
    made.view.canvas.getBoundingClientRect = () => ({ left: 0, top: 0, width: 100, height: 100, right: 100, bottom: 100, x: 0, y: 0, toJSON: () => ({}) });
    made.view.canvas.width = 100;
    made.view.canvas.height = 100;
    made.view.canvas.setPointerCapture = () => {};
    return made;
  }
  const pointer = (type: string, x: number, y: number, button = 0) =>
    new PointerEvent(type, { clientX: x, clientY: y, button, bubbles: true, cancelable: true });
  const records = (m: ReturnType<typeof mounted>) => m.opts.sendMouse.mock.calls.map((c) => c[0]);

  it("sends one move per animation frame, with the newest position", () => {
    const m = mounted();
    for (const x of [10, 20, 30]) m.view.canvas.dispatchEvent(pointer("pointermove", x, 50));
    expect(records(m)).toEqual([]);
    m.screen.runFrame();
    expect(records(m)).toEqual([{ type: "move", x: 0.3, y: 0.5 }]);
    m.screen.runFrame();
    expect(records(m)).toHaveLength(1);
  });

  it("a press after an unsent move sends only the press", () => {
    const m = mounted();
    m.view.canvas.dispatchEvent(pointer("pointermove", 10, 10));
    m.view.canvas.dispatchEvent(pointer("pointerdown", 40, 60));
    m.screen.runFrame();
    expect(records(m)).toEqual([{ type: "drag", x: 0.4, y: 0.6, down: true }]);
    expect(m.opts.onInteract).toHaveBeenCalledTimes(1);
  });

  it.each([
    [1, "middleClick"],
    [2, "rightClick"],
  ] as const)("button %i sends %s and no release", (button, type) => {
    const m = mounted();
    m.view.canvas.dispatchEvent(pointer("pointerdown", 50, 50, button));
    m.view.canvas.dispatchEvent(pointer("pointerup", 50, 50, button));
    expect(records(m)).toEqual([{ type, x: 0.5, y: 0.5 }]);
  });

  it("other buttons send nothing", () => {
    const m = mounted();
    m.view.canvas.dispatchEvent(pointer("pointerdown", 50, 50, 3));
    expect(records(m)).toEqual([]);
  });

  it("the release sends the pending move first, then the release at its position", () => {
    const m = mounted();
    m.view.canvas.dispatchEvent(pointer("pointerdown", 10, 10));
    m.view.canvas.dispatchEvent(pointer("pointermove", 20, 20));
    m.view.canvas.dispatchEvent(pointer("pointerup", 30, 30));
    expect(records(m).slice(1)).toEqual([
      { type: "move", x: 0.2, y: 0.2 },
      { type: "drag", x: 0.3, y: 0.3, down: false },
    ]);
    m.screen.runFrame();
    expect(records(m)).toHaveLength(3);
  });

  it.each([
    ["the window loses focus", () => window.dispatchEvent(new Event("blur"))],
    ["the capture is lost", (m: ReturnType<typeof mounted>) => m.view.canvas.dispatchEvent(new Event("lostpointercapture"))],
    ["the view is reset", (m: ReturnType<typeof mounted>) => m.view.reset()],
  ])("a held left button is released when %s, at the last position, once", (_name, act) => {
    const m = mounted();
    m.view.canvas.dispatchEvent(pointer("pointerdown", 10, 90));
    act(m);
    act(m);
    expect(records(m)).toEqual([
      { type: "drag", x: 0.1, y: 0.9, down: true },
      { type: "drag", x: 0.1, y: 0.9, down: false },
    ]);
  });

  it("the wheel sends whole notches at the wheel's position and keeps the page from scrolling", () => {
    const m = mounted();
    const wheel = new WheelEvent("wheel", { deltaY: 3, deltaMode: 1, cancelable: true });
    // The test DOM leaves a wheel event's client position out; the browser sets it.
    Object.defineProperties(wheel, { clientX: { value: 25 }, clientY: { value: 75 } });
    m.view.canvas.dispatchEvent(wheel);
    expect(wheel.defaultPrevented).toBe(true);
    expect(records(m)).toEqual([{ type: "wheel", x: 0.25, y: 0.75, delta: -120 }]);
  });

});

describe("keys and text", () => {
  function mounted() {
    const made = makeView();
    document.body.innerHTML = "";
    const slot = document.createElement("div");
    document.body.appendChild(slot);
    made.view.mount(slot, true);
    return { ...made, field: made.view.keys.field };
  }
  const key = (type: string, code: string, init: KeyboardEventInit = {}) =>
    new KeyboardEvent(type, { code, key: code, bubbles: true, cancelable: true, ...init });
  const input = (type: string, inputType: string, data: string | null, isComposing = false) =>
    new InputEvent(type, { inputType, data, isComposing, bubbles: true, cancelable: true });
  // The test DOM's composition events carry no data; the browser's do.
  const composition = (type: string, data: string) =>
    Object.defineProperty(new Event(type, { bubbles: true }), "data", { value: data });
  const keyCalls = (m: ReturnType<typeof mounted>) => m.opts.onKey.mock.calls.map((c) => `${c[0]} ${c[1].code}`);
  const texts = (m: ReturnType<typeof mounted>) => m.opts.onText.mock.calls.map((c) => c[0]);

  it("the key field takes the focus with the view and on a press on the picture", () => {
    const m = mounted();
    expect(m.view.hasFocus()).toBe(true);
    m.field.blur();
    expect(m.view.hasFocus()).toBe(false);
    m.view.canvas.dispatchEvent(new PointerEvent("pointerdown", { button: 2, bubbles: true, cancelable: true }));
    expect(m.view.hasFocus()).toBe(true);
  });

  it("keys go to the key callback, repeats included, and a release only for a key sent down", () => {
    const m = mounted();
    for (const repeat of [false, true]) m.field.dispatchEvent(key("keydown", "KeyA", { repeat }));
    m.field.dispatchEvent(key("keyup", "KeyA"));
    m.field.dispatchEvent(key("keyup", "KeyB"));
    expect(keyCalls(m)).toEqual(["keyDown KeyA", "keyDown KeyA", "keyUp KeyA"]);
    expect(texts(m)).toEqual([]);
  });

  it.each([
    ["an input method's key", { keyCode: 229 }],
    ["a key while composing", { isComposing: true }],
    ["a key the input method processes", { key: "Process" }],
  ])("%s is left to the input method", (_name, init) => {
    const m = mounted();
    const e = key("keydown", "KeyS", init);
    m.field.dispatchEvent(e);
    m.field.dispatchEvent(key("keyup", "KeyS", init));
    expect(keyCalls(m)).toEqual([]);
    expect(e.defaultPrevented).toBe(false);
  });

  it("a key without a physical code is left to text input", () => {
    const m = mounted();
    m.field.dispatchEvent(key("keydown", ""));
    m.field.dispatchEvent(key("keydown", "Unidentified"));
    expect(keyCalls(m)).toEqual([]);
  });

  it("a composition is sent once, as text, when it ends", () => {
    const m = mounted();
    m.field.dispatchEvent(composition("compositionstart", ""));
    m.field.dispatchEvent(key("keydown", "KeyS"));
    const composing = input("beforeinput", "insertCompositionText", "ş", true);
    m.field.dispatchEvent(composing);
    expect(composing.defaultPrevented).toBe(false);
    m.field.value = "ş";
    m.field.dispatchEvent(composition("compositionend", "ş"));
    expect(texts(m)).toEqual(["ş"]);
    expect(keyCalls(m)).toEqual([]);
    expect(m.field.value).toBe("");
  });

  it("text inserted without keys is sent as text and kept out of the field", () => {
    const m = mounted();
    const inserted = input("beforeinput", "insertText", "çğ😀");
    m.field.dispatchEvent(inserted);
    const replaced = input("beforeinput", "insertReplacementText", "İ");
    m.field.dispatchEvent(replaced);
    const deleted = input("beforeinput", "deleteContentBackward", null);
    m.field.dispatchEvent(deleted);
    expect(texts(m)).toEqual(["çğ😀", "İ"]);
    expect([inserted, replaced, deleted].map((e) => e.defaultPrevented)).toEqual([true, true, true]);
  });

  it.each([
    ["the field loses the focus", async (m: ReturnType<typeof mounted>) => {
      m.field.blur();
      await Promise.resolve();
    }],
    ["the view is reset", (m: ReturnType<typeof mounted>) => m.view.reset()],
    ["a redraw shows no picture", (m: ReturnType<typeof mounted>) => m.view.mount(null, false)],
  ])("keys still down are released when %s, once", async (_name, act) => {
    const m = mounted();
    m.field.dispatchEvent(key("keydown", "AltLeft"));
    m.field.dispatchEvent(key("keydown", "Tab"));
    m.field.dispatchEvent(key("keyup", "Tab"));
    await act(m);
    await act(m);
    m.field.dispatchEvent(key("keyup", "AltLeft"));
    expect(keyCalls(m)).toEqual(["keyDown AltLeft", "keyDown Tab", "keyUp Tab", "keyUp AltLeft"]);
  });

  it("a redraw that moves the field and gives the focus back keeps the keys down", async () => {
    const m = mounted();
    m.field.dispatchEvent(key("keydown", "ShiftLeft"));
    m.field.blur();  // what a browser may report as the old slot goes
    const slot = document.createElement("div");
    document.body.replaceChildren(slot);
    m.view.mount(slot, true);
    await Promise.resolve();
    expect(keyCalls(m)).toEqual(["keyDown ShiftLeft"]);
    expect(m.view.hasFocus()).toBe(true);
  });
});

describe("text records", () => {
  const cases: { name: string; text: string; expected: string[] }[] = [
    { name: "a short text is one record", text: "çğıöşü", expected: ["çğıöşü"] },
    { name: "no text, no record", text: "", expected: [] },
    { name: "40 characters are 32 and 8", text: "a".repeat(40), expected: ["a".repeat(32), "a".repeat(8)] },
    { name: "a character beyond the BMP counts once and is not split", text: "x".repeat(31) + "😀😀", expected: ["x".repeat(31) + "😀", "😀"] },
    { name: "an unpaired surrogate is left out", text: "a\uD83Db", expected: ["ab"] },
  ];
  it.each(cases)("$name", ({ text, expected }) => {
    const records = textRecords(text);
    expect(records).toEqual(expected.map((t) => ({ type: "text", text: t })));
    for (const r of records) expect(Array.from((r as { text: string }).text).length).toBeLessThanOrEqual(MAX_TEXT_CHARS);
  });
});
