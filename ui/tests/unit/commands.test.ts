import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { invoke, type BuildInfo } from "../../src/commands";

// A socket that opens at once, records what the page sends and lets the test answer.
class FakeSocket {
  static last: FakeSocket | null = null;
  readonly sent: string[] = [];
  onopen: (() => void) | null = null;
  onmessage: ((message: { data: unknown }) => void) | null = null;
  onclose: (() => void) | null = null;

  constructor(readonly url: string) {
    FakeSocket.last = this;
    queueMicrotask(() => this.onopen?.());
  }

  send(text: string): void {
    this.sent.push(text);
  }

  answer(message: object): void {
    this.onmessage?.({ data: JSON.stringify(message) });
  }
}

beforeAll(() => vi.stubGlobal("WebSocket", FakeSocket));
afterAll(() => vi.unstubAllGlobals());

async function lastSent(): Promise<{ socket: FakeSocket; message: { id: number } & Record<string, unknown>; text: string }> {
  await vi.waitFor(() => expect(FakeSocket.last?.sent.length).toBeGreaterThan(0));
  const socket = FakeSocket.last!;
  const text = socket.sent.at(-1)!;
  return { socket, message: JSON.parse(text), text };
}

describe("invoke", () => {
  it.each([
    ["a command without arguments sends an empty object", () => invoke("get_app_info"), "get_app_info", "{}"],
    ["a window operation", () => invoke("window_is_maximized"), "window_is_maximized", "{}"],
    ["a command with arguments sends them", () => invoke("open_link", { kind: "mail" }), "open_link", `{"kind":"mail"}`],
  ])("%s", async (_name, call, cmd, args) => {
    void call().catch(() => {});
    const { message, text } = await lastSent();
    expect(text).toBe(`{"id":${message.id},"cmd":"${cmd}","args":${args}}`);
  });

  it("resolves with the answer's value", async () => {
    const info = invoke("get_app_info");
    const { socket, message } = await lastSent();
    const reply: BuildInfo = {
      appKind: "velmarot", appName: "Velmarot", version: "0.2.6", phase: 0, os: "linux", arch: "x86_64", debug: false,
    };
    socket.answer({ id: message.id, ok: reply });
    expect(await info).toEqual(reply);
  });

  it("rejects with the back end's error text", async () => {
    const copied = invoke("copy_connection_code");
    const { socket, message } = await lastSent();
    socket.answer({ id: message.id, err: "Bağlantı kodu kopyalanamadı." });
    await expect(copied).rejects.toBe("Bağlantı kodu kopyalanamadı.");
  });
});

// Compiled by `npm run build` (tsc), never run: each call must be refused by the types.
export function misusesThatMustNotCompile(): void {
  // @ts-expect-error an unknown command
  void invoke("no_such_command");
  // @ts-expect-error open_link needs its kind
  void invoke("open_link");
  // @ts-expect-error a link kind outside the two
  void invoke("open_link", { kind: "ftp" });
  // @ts-expect-error get_app_info takes no argument object
  void invoke("get_app_info", {});
  // @ts-expect-error the answer of window_is_maximized is a boolean
  void (invoke("window_is_maximized") satisfies Promise<string>);
}
