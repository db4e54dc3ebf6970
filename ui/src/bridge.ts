// The page's only link to the back end: named commands, broadcast events and binary
// channels, all carried by WebSockets to the program's loopback bridge. The window's
// capability token comes with the page address (`?t=`) and goes with every socket.

export interface BackendEvent<T = unknown> {
  event: string;
  payload: T;
}
export type EventHandler<T = unknown> = (event: BackendEvent<T>) => void;

/** Text of a call that could not reach the back end. */
export const TRANSPORT_ERROR = "İşlem şu an tamamlanamadı.";

/** The close code of a socket whose window the program closed (the back end's `kWindowClosedCode`). */
const WINDOW_CLOSED = 4001;

interface Pending {
  resolve: (value: unknown) => void;
  reject: (error: string) => void;
}

function windowToken(): string {
  return new URLSearchParams(location.search).get("t") ?? "";
}

function socketUrl(path: string): string {
  const scheme = location.protocol === "https:" ? "wss:" : "ws:";
  return `${scheme}//${location.host}${path}?t=${encodeURIComponent(windowToken())}`;
}

/**
 * Why the page lost the program: it has ended ("ended"; nothing answers at the page's
 * address), or the program answering there is a later start that does not know the
 * page's token ("earlierStart"; the page's address is from an earlier start).
 */
export type BridgeLoss = "ended" | "earlierStart";

/** Whether anything answers at the page's own address (the front end's start page). */
async function programAnswers(): Promise<boolean> {
  try {
    await fetch("/", { cache: "no-store" });
    return true;
  } catch {
    return false;
  }
}

/**
 * The page's command and event socket. A socket that closes is opened again at once: the
 * program still runs when that succeeds (a passing fault), and is lost to the page when it
 * does not: it has ended (nothing answers there any more), or a new start no longer knows
 * this page's token. A lost program is final for the page: the `onLost` handlers hear it
 * once, with the reason. A page that is going away (unload, reload) closes its socket
 * without that meaning anything, and so does a window the program closed (its close code
 * says so): its page is going away with it.
 */
class IpcConnection {
  private socket: Promise<WebSocket> | null = null;
  private nextId = 1;
  private readonly pending = new Map<number, Pending>();
  private readonly listeners = new Map<string, Set<EventHandler>>();
  private lost: BridgeLoss | null = null;
  private leaving = false;
  /** The program closed this page's window: its token is gone, so no socket is opened again. */
  private windowClosed = false;
  private readonly lostHandlers = new Set<(reason: BridgeLoss) => void>();

  constructor() {
    addEventListener("pagehide", () => {
      this.leaving = true;
    });
    addEventListener("pageshow", () => {
      this.leaving = false;
    });
  }

  connect(): Promise<WebSocket> {
    if (this.lost || this.windowClosed) return Promise.reject(TRANSPORT_ERROR);
    if (this.socket) return this.socket;
    const attempt = new Promise<WebSocket>((resolve, reject) => {
      const ws = new WebSocket(socketUrl("/ipc"));
      let opened = false;
      ws.onopen = () => {
        opened = true;
        resolve(ws);
      };
      ws.onmessage = (message) => this.receive(message.data);
      ws.onclose = (event) => {
        for (const call of this.pending.values()) call.reject(TRANSPORT_ERROR);
        this.pending.clear();
        if (event.code === WINDOW_CLOSED) this.windowClosed = true;
        if (opened || this.leaving) {
          reject(TRANSPORT_ERROR);
          if (this.socket === attempt) this.socket = null;
          if (!this.leaving && !this.windowClosed) void this.reopen();
          return;
        }
        // Refused: the calls waiting for this socket fail once the reason is known.
        void this.refused().then(() => reject(TRANSPORT_ERROR));
      };
    });
    this.socket = attempt;
    return attempt;
  }

  /**
   * Opens the socket again when the program still answers at this address. It is asked
   * without the token first: the browser writes the address of a socket that fails to
   * connect, token included, to the page's console.
   */
  private async reopen(): Promise<void> {
    if (await programAnswers()) this.connect().catch(() => {});
    else this.markLost("ended");
  }

  /** The socket was refused: by a later start of the program when one answers, else nothing is there. */
  private async refused(): Promise<void> {
    this.markLost(await programAnswers() ? "earlierStart" : "ended");
  }

  /** Calls `handler` once when the program is found lost (at once when it already is). */
  onLost(handler: (reason: BridgeLoss) => void): () => void {
    if (this.lost) {
      handler(this.lost);
      return () => {};
    }
    this.lostHandlers.add(handler);
    return () => {
      this.lostHandlers.delete(handler);
    };
  }

  private markLost(reason: BridgeLoss): void {
    if (this.lost) return;
    this.lost = reason;
    for (const handler of [...this.lostHandlers]) {
      try {
        handler(reason);
      } catch (error) {
        console.warn("lost handler failed", error);
      }
    }
    this.lostHandlers.clear();
  }

  async invoke(cmd: string, args: object): Promise<unknown> {
    const ws = await this.connect();
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      ws.send(JSON.stringify({ id, cmd, args }));
    });
  }

  async listen(name: string, handler: EventHandler): Promise<() => void> {
    let set = this.listeners.get(name);
    if (!set) {
      set = new Set();
      this.listeners.set(name, set);
    }
    // A wrapper per subscription, so that one handler may be subscribed twice.
    const entry: EventHandler = (event) => handler(event);
    set.add(entry);
    await this.connect();
    return () => {
      set.delete(entry);
    };
  }

  private receive(data: unknown): void {
    if (typeof data !== "string") return;
    let message: { id?: number; ok?: unknown; err?: string; event?: string; payload?: unknown };
    try {
      message = JSON.parse(data);
    } catch {
      return;
    }
    if (typeof message.event === "string") {
      const set = this.listeners.get(message.event);
      if (!set) return;
      for (const handler of [...set]) {
        try {
          handler({ event: message.event, payload: message.payload });
        } catch (error) {
          console.warn("event handler failed", error);
        }
      }
      return;
    }
    if (typeof message.id !== "number") return;
    const call = this.pending.get(message.id);
    if (!call) return;
    this.pending.delete(message.id);
    if ("err" in message) call.reject(String(message.err));
    else call.resolve(message.ok);
  }
}

const connection = new IpcConnection();
/** WebSocket's readyState when open. */
const OPEN = 1;

/**
 * Calls a back-end command by name; rejects with the command's user-facing error text.
 * Views call commands through `invoke` (commands.ts), which knows their types.
 */
export function invokeCommand<T = unknown>(cmd: string, args: object = {}): Promise<T> {
  return connection.invoke(cmd, args) as Promise<T>;
}

/**
 * Calls `handler` once when the program behind the page is lost (its bridge closed and
 * cannot be reached again with this address), with the reason; answers a function that
 * stops listening.
 */
export function onBridgeLost(handler: (reason: BridgeLoss) => void): () => void {
  return connection.onLost(handler);
}

/** Subscribes to a back-end event; resolves to the unsubscribe function. */
export function listenEvent<T = unknown>(name: string, handler: EventHandler<T>): Promise<() => void> {
  return connection.listen(name, handler as EventHandler);
}

/**
 * A binary push channel created by this page. Its `id` is handed to the command that
 * attaches it (for example `attach_screen_channel`); messages arrive in send order. The
 * back end keeps what waits for the page small: the page says with `took` how many
 * messages it has taken.
 */
export class BinaryChannel {
  private handler: ((data: ArrayBuffer) => void) | null = null;
  private backlog: ArrayBuffer[] = [];

  /** Short texts the back end sends between the messages. */
  onnote: ((text: string) => void) | null = null;

  constructor(readonly id: string, private readonly ws: WebSocket) {
    ws.onmessage = (message) => {
      if (typeof message.data === "string") {
        this.onnote?.(message.data);
        return;
      }
      if (!(message.data instanceof ArrayBuffer)) return;
      if (this.handler) this.handler(message.data);
      else this.backlog.push(message.data);
    };
  }

  set onmessage(handler: ((data: ArrayBuffer) => void) | null) {
    this.handler = handler;
    if (!handler) return;
    const queued = this.backlog;
    this.backlog = [];
    for (const data of queued) handler(data);
  }

  /** Tells the back end that `count` more messages were taken, so that it may send more. */
  took(count: number): void {
    if (count > 0 && this.ws.readyState === OPEN) this.ws.send(String(count));
  }

  close(): void {
    this.ws.close();
  }
}

export function openChannel(): Promise<BinaryChannel> {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(socketUrl("/channel"));
    ws.binaryType = "arraybuffer";
    ws.onmessage = (message) => {
      // The first message names the channel; binary messages follow.
      try {
        const hello = JSON.parse(String(message.data)) as { channel?: string };
        if (typeof hello.channel === "string") {
          resolve(new BinaryChannel(hello.channel, ws));
          return;
        }
      } catch {
        // handled below
      }
      ws.close();
      reject(TRANSPORT_ERROR);
    };
    ws.onclose = () => reject(TRANSPORT_ERROR);
  });
}
