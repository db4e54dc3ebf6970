// After every test the page ends as the browser ends it, and the next test starts on a
// clean one: the windows started in it stop their timers and listeners, the page's
// elements, attributes and storage go, fake timers and spies are undone, and the waits of a
// test that ran out of time stop (see `endTest`), so that no test can change the next.
import { afterEach, beforeEach, vi } from "vitest";
import { beginTest, endTest } from "./fake_backend";

beforeEach(beginTest);

afterEach(() => {
  endTest();
  vi.useRealTimers();
  vi.restoreAllMocks();
  // The files of pure functions run without a page.
  if (typeof window === "undefined") return;
  window.dispatchEvent(new Event("pagehide"));
  document.head.replaceChildren();
  document.body.replaceChildren();
  for (const el of [document.documentElement, document.body]) {
    for (const name of el.getAttributeNames()) el.removeAttribute(name);
  }
  localStorage.clear();
  sessionStorage.clear();
});
