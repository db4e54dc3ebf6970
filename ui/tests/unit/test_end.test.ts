// What a test leaves behind when it runs out of time: its pending waits stop instead of
// running on into the next test, and the next test starts on an empty page.
import { describe, expect, it } from "vitest";
import { settle } from "./fake_backend";

describe("a test that ran out of time", { shuffle: false }, () => {
  let finished: () => void = () => {};
  const leftBehind = new Promise<void>((resolve) => (finished = resolve));
  let ranOn = false;

  it.fails("runs out of time in a wait", async () => {
    document.body.innerHTML = `<div id="left"></div>`;
    try {
      // Longer than the limit: the limit's timer is older, so it always fires first.
      await new Promise((resolve) => setTimeout(resolve, 200));
      await settle();
      ranOn = true;
    } finally {
      finished();
    }
  }, 50);

  it("leaves the next an empty page and nothing of what it had still to do", async () => {
    expect(document.body.children.length).toBe(0);
    await leftBehind;
    expect(ranOn).toBe(false);
  });
});
