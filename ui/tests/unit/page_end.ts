// Every test ends its page as the browser does when it leaves one: the windows started
// in it stop their timers and listeners, so none of them runs on into a later test or
// after the test environment has gone.
import { afterEach } from "vitest";

afterEach(() => {
  window.dispatchEvent(new Event("pagehide"));
});
