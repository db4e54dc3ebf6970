// Entry of every window: the URL fragment chooses which window this page becomes.
import "./styles/index.css";
import "./styles/shell.css";
import "./styles/operator.css";
import "./styles/views.css";
import { invokeCommand, listenEvent, onBridgeLost, openChannel, type BridgeLoss } from "./bridge";
import { suppressBrowserGestures } from "./gestures";
import { windowForFragment } from "./routing";
import { installTitleBar } from "./titlebar";
import { startMainWindow } from "./windows/main";
import { shownInBrowser } from "./windows/page_windows";
import { showEarlierStart } from "./windows/program_lost";
import { startChatWindow, startNoticeWindow, startRequestToast } from "./windows/small";

// The page's scripting interface to the back end, for diagnostics from the console
// and for the browser tests.
Object.defineProperty(window, "velmarot", {
  value: Object.freeze({ invokeCommand, listenEvent, openChannel }),
});

/**
 * The main window, with its own title bar where a window host shows it (a browser has its
 * own). A page whose address is from an earlier start of the program only says so.
 */
async function startMain(): Promise<unknown> {
  const losses: BridgeLoss[] = [];
  const stopHearing = onBridgeLost((reason) => losses.push(reason));
  const inBrowser = await shownInBrowser();
  stopHearing();
  if (losses.includes("earlierStart")) return showEarlierStart();
  if (!inBrowser) installTitleBar();
  return startMainWindow();
}

function boot(): void {
  suppressBrowserGestures();
  const kind = windowForFragment(location.hash);
  const start = kind === "chat" ? startChatWindow()
    : kind === "notice" ? startNoticeWindow()
    : kind === "request" ? startRequestToast()
    : startMain();
  start.catch((error) => console.error(error));
}

boot();
