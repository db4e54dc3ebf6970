// The page's link to the program: a closed socket is opened again at once, and only a
// program that cannot be reached again counts as gone; a page going away, or whose window
// the program closed, says nothing.
// Whether anything answers at the page's address is asked first, without the token.
import { beforeEach, describe, expect, it, vi } from "vitest";
import { freshModule, settle } from "./fake_backend";

/** A socket whose life the test decides: `open()`, `fail()` (refused or closed), `answer()`. */
class FakeSocket {
  static made: FakeSocket[] = [];
  onopen: (() => void) | null = null;
  onmessage: ((message: { data: unknown }) => void) | null = null;
  onclose: ((event: { code: number }) => void) | null = null;
  sent: string[] = [];
  constructor(readonly url: string) {
    FakeSocket.made.push(this);
  }
  send(data: string): void {
    this.sent.push(data);
  }
  open(): void {
    this.onopen?.();
  }
  /** Closed abnormally (1006), or with the close code given. */
  fail(code = 1006): void {
    this.onclose?.({ code });
  }
  answer(ok: unknown): void {
    const { id } = JSON.parse(this.sent.at(-1)!) as { id: number };
    this.onmessage?.({ data: JSON.stringify({ id, ok }) });
  }
}

const latest = () => FakeSocket.made.at(-1)!;

/** The page's own address answers (`true`) or nothing listens there any more. */
function programAnswers(answers: boolean) {
  const fetch = vi.fn((url: string) =>
    answers ? Promise.resolve(new Response("")) : Promise.reject(new TypeError(`${url} refused`)),
  );
  vi.stubGlobal("fetch", fetch);
  return fetch;
}

async function loadBridge(answers = true) {
  FakeSocket.made = [];
  vi.stubGlobal("WebSocket", FakeSocket);
  programAnswers(answers);
  const bridge = await freshModule(() => import("../../src/bridge"));
  const lost = vi.fn();
  bridge.onBridgeLost(lost);
  const first = bridge.invokeCommand("get_app_info");
  latest().open();
  await settle(1);
  latest().answer("first");
  expect(await first).toBe("first");
  return { bridge, lost };
}

beforeEach(() => {
  vi.unstubAllGlobals();
});

describe("bridge link", () => {
  it("opens a closed socket again and goes on when the program answers there", async () => {
    const { bridge, lost } = await loadBridge();
    const inFlight = bridge.invokeCommand("get_viewer_state");
    await settle(1);
    latest().fail();
    // A call that was on the closed socket may or may not have run: it fails.
    await expect(inFlight).rejects.toBe("İşlem şu an tamamlanamadı.");
    expect(FakeSocket.made).toHaveLength(2);
    latest().open();
    const next = bridge.invokeCommand("get_viewer_state");
    await settle(1);
    latest().answer("again");
    expect(await next).toBe("again");
    expect(lost).not.toHaveBeenCalled();
  });

  it("counts the program lost when the socket cannot be opened again, once, and calls nothing more", async () => {
    const { bridge, lost } = await loadBridge();
    latest().fail();
    await settle(1);
    const waiting = bridge.invokeCommand("get_viewer_state");
    latest().fail();
    await expect(waiting).rejects.toBe("İşlem şu an tamamlanamadı.");
    // Something answers at the address but refuses the page's token: a later start.
    expect(lost.mock.calls).toEqual([["earlierStart"]]);
    await expect(bridge.invokeCommand("get_viewer_state")).rejects.toBe("İşlem şu an tamamlanamadı.");
    expect(FakeSocket.made).toHaveLength(2);
    // A handler that comes later hears it at once.
    const late = vi.fn();
    bridge.onBridgeLost(late);
    expect(late).toHaveBeenCalledTimes(1);
  });

  it("counts the program gone without a socket that names the token when nothing answers at its address", async () => {
    const { bridge, lost } = await loadBridge(false);
    latest().fail();
    await settle(1);
    expect(lost.mock.calls).toEqual([["ended"]]);
    expect(FakeSocket.made).toHaveLength(1);
    expect(vi.mocked(fetch).mock.calls.map(([url]) => String(url))).toEqual(["/"]);
    await expect(bridge.invokeCommand("get_viewer_state")).rejects.toBe("İşlem şu an tamamlanamadı.");
    expect(FakeSocket.made).toHaveLength(1);
  });

  it.each([
    { answers: true, reason: "earlierStart" },
    { answers: false, reason: "ended" },
  ])("a first socket refused fails the calls waiting for it once the reason is known: $reason", async ({ answers, reason }) => {
    FakeSocket.made = [];
    vi.stubGlobal("WebSocket", FakeSocket);
    programAnswers(answers);
    const bridge = await freshModule(() => import("../../src/bridge"));
    const heard: string[] = [];
    const calls = [bridge.invokeCommand("get_browser_windows"), bridge.invokeCommand("get_app_info")]
      .map((call) => call.catch((error: unknown) => `${error} after ${heard.join()}`));
    bridge.onBridgeLost((why) => heard.push(why));
    latest().fail();
    expect(await Promise.all(calls)).toEqual(Array(2).fill(`İşlem şu an tamamlanamadı. after ${reason}`));
    expect(FakeSocket.made).toHaveLength(1);
  });

  it("opens nothing again, asks nothing and says nothing when the program closed the page's window", async () => {
    const { bridge, lost } = await loadBridge();
    vi.mocked(fetch).mockClear();
    latest().fail(4001);
    await settle(1);
    expect(fetch).not.toHaveBeenCalled();
    expect(FakeSocket.made).toHaveLength(1);
    await expect(bridge.invokeCommand("get_viewer_state")).rejects.toBe("İşlem şu an tamamlanamadı.");
    expect(FakeSocket.made).toHaveLength(1);
    expect(lost).not.toHaveBeenCalled();
  });

  it("says nothing when the page itself goes away", async () => {
    const { lost } = await loadBridge();
    window.dispatchEvent(new Event("pagehide"));
    latest().fail();
    expect(FakeSocket.made).toHaveLength(1);
    expect(lost).not.toHaveBeenCalled();
  });
});
