// Process test of the keyboard through both programs: the host runs on a private X server
// whose layout is Turkish Q, with the probe window; the operator's page gets the keys of a
// Turkish keyboard through the browser's input protocol (the code and key values such a
// keyboard reports, with the text each key makes), text inserted without keys, and an
// input method's composition. The probe must show each character once: the keys typed by
// the host's own layout, the inserted and composed text typed as text.
// Usage: node tests/e2e/keyboard.e2e.mjs <velmarot> <hv-signal-server> <hv-x-probe>
import assert from "node:assert/strict";
import { startProcess } from "./processes.mjs";
import { connectByCode, hostCode, Rig, until } from "./remote_desktop.mjs";

const [programPath, serverPath, probePath] = process.argv.slice(2);
assert.ok(programPath && serverPath && probePath, "usage: keyboard.e2e.mjs <velmarot> <hv-signal-server> <hv-x-probe>");

const SHIFT = 8;  // the protocol's modifier bit for Shift

// Keys of a Turkish Q keyboard: [code, key without Shift, key with Shift].
const TURKISH_KEYS = {
  ç: ["Period", "ç", "Ç"], ğ: ["BracketLeft", "ğ", "Ğ"], ı: ["KeyI", "ı", "I"], ö: ["Comma", "ö", "Ö"],
  ş: ["Semicolon", "ş", "Ş"], ü: ["BracketRight", "ü", "Ü"], i: ["Quote", "i", "İ"],
};
// What the operator types, as [letter, shifted].
const TYPED = [..."çğıöşü"].map((c) => [c, false]).concat([..."çğıiöşü"].map((c) => [c, true]));
const TYPED_TEXT = "çğıöşüÇĞIİÖŞÜ";

const rig = new Rig();
try {
  await rig.startServer(serverPath);
  const display = await rig.startXvfb();
  // The probe connects first: a server without clients starts afresh, with its default layout.
  const probe = await rig.startProbe(probePath, display);
  const layout = startProcess("setxkbmap", ["-display", display, "-rules", "evdev", "-model", "pc105", "-layout", "tr"],
                              process.env);
  assert.equal((await layout.waitExit(15000))?.code, 0, "setxkbmap did not set the Turkish layout");
  await rig.startBrowser();
  const problems = [];
  const host = await rig.startSide(programPath, "host", { env: { DISPLAY: display }, problems });
  const operator = await rig.startSide(programPath, "operator", { problems });
  const page = operator.page;
  await connectByCode(operator, host, await hostCode(host, operator));

  // A press on the picture gives the key field the focus; the probe sees the press.
  const from = probe.run.out.stdout.length;
  const box = await page.locator("#screenSlot canvas.session-frame").boundingBox();
  await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
  await probe.run.waitFor("stdout", /^button /, 20000, from);
  assert.ok(await page.evaluate(() => document.activeElement?.classList.contains("screen-keys")),
            "the key field has no focus after a press on the picture");
  const typed = () => probe.run.out.stdout.slice(from).filter((l) => l.startsWith("key ")).map((l) => l.slice(4)).join("");

  const cdp = await page.context().newCDPSession(page);
  const key = (type, code, keyValue, modifiers, text) =>
    cdp.send("Input.dispatchKeyEvent", { type, code, key: keyValue, modifiers, ...(text ? { text, unmodifiedText: text } : {}) });

  // ---- keys of a Turkish keyboard, typed by the host's Turkish layout ----
  for (const [letter, shifted] of TYPED) {
    const [code, plain, upper] = TURKISH_KEYS[letter];
    const value = shifted ? upper : plain;
    const modifiers = shifted ? SHIFT : 0;
    if (shifted) await key("rawKeyDown", "ShiftLeft", "Shift", SHIFT);
    await key("keyDown", code, value, modifiers, value);
    await key("keyUp", code, value, modifiers);
    if (shifted) await key("keyUp", "ShiftLeft", "Shift", 0);
  }
  await until("the Turkish keys in the probe window", typed, (t) => t === TYPED_TEXT, 20000);

  // ---- text inserted without keys: typed as text, once ----
  await cdp.send("Input.insertText", { text: "€ñ😀" });
  await until("the inserted text in the probe window", typed, (t) => t === `${TYPED_TEXT}€ñ😀`, 20000);

  // ---- an input method's composition: sent when it ends, once ----
  await page.evaluate(() => {
    window.__compositions = 0;
    document.querySelector(".screen-keys").addEventListener("compositionend", () => window.__compositions++);
  });
  await cdp.send("Input.imeSetComposition", { text: "s", selectionStart: 1, selectionEnd: 1 });
  await cdp.send("Input.imeSetComposition", { text: "ş", selectionStart: 1, selectionEnd: 1 });
  await cdp.send("Input.insertText", { text: "ş" });
  await until("the composed text in the probe window", typed, (t) => t === `${TYPED_TEXT}€ñ😀ş`, 20000);
  assert.equal(await page.evaluate(() => window.__compositions), 1, "the composition did not end once");

  // Nothing more arrives: a second copy of any of it would have come with the last one.
  const marker = probe.run.out.stdout.length;
  await key("keyDown", "Digit1", "1", 0, "1");
  await key("keyUp", "Digit1", "1", 0);
  await probe.run.waitFor("stdout", /^key 1$/, 20000, marker);
  assert.equal(typed(), `${TYPED_TEXT}€ñ😀ş1`);
  assert.deepEqual(problems, [], `page errors: ${problems.join("; ")}`);
  console.log(`keyboard e2e: typed ${typed()}`);
} finally {
  await rig.close();
}
