// Starting the main window afresh in a test (its modules loaded again, so that no state
// is left from an earlier test), the answers a main window starts with, and queries on
// its page.
import type { MainWindow } from "../../src/windows/main";
import { BOOT_ANSWERS, freshModule, settle, stayInTest } from "./fake_backend";

await import("../../src/windows/main");

/** A waiting host and an idle operator, in English and the dark theme. */
export const MAIN_ANSWERS = {
  ...BOOT_ANSWERS,
  get_viewer_state: { status: "idle" },
  get_client_status: { displayId: "123 456 789", status: "waiting", pendingRequest: null },
  get_unattended_status: { enabled: false, username: "", autostart: false, lockedOut: false },
  get_elevation_status: { supported: false, elevated: false },
  get_directory_status: { state: "idle" },
  get_session_thumbs: {},
  recent_presence: {},
};

export async function startFreshMainWindow(): Promise<MainWindow | null> {
  const { startMainWindow } = await freshModule(() => import("../../src/windows/main"));
  const w = await startMainWindow();
  await settle();
  return w;
}

export const app = () => {
  stayInTest();
  return document.getElementById("app")!;
};
export const $ = <T extends Element = HTMLElement>(selector: string) => app().querySelector<T>(selector);
