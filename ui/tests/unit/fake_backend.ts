// A back end for the views' tests, standing in for the bridge module: commands answer
// from `answers` (a value, or a function of the arguments that may throw or return a
// promise), every call is recorded, `emit` delivers an event to the subscribers, and the
// binary channels the page opens are kept for the test to speak through.
// Also the waits of a test, which stop once their test has ended, and fresh windows.
import { AsyncLocalStorage } from "node:async_hooks";
import { vi } from "vitest";
import type { BackendEvent, BridgeLoss, EventHandler } from "../../src/bridge";
import { branding } from "./branding";

/** The three answers every window starts with, in English and the dark theme. */
export const BOOT_ANSWERS = {
  get_branding: { branding, source: "embedded:config/branding.json" },
  get_app_info: { appKind: "velmarot", appName: "Velmarot", version: "0.2.6", phase: 0, os: "linux", arch: "x86_64", debug: false },
  get_runtime_status: { locale: "en", theme: "dark" },
};

type Answer = unknown | ((args: Record<string, unknown>) => unknown);

/** A binary channel the page opened: the test speaks for the back end through its handlers. */
export interface FakeChannel {
  id: string;
  onnote: ((text: string) => void) | null;
  onmessage: ((data: ArrayBuffer) => void) | null;
  closed: boolean;
  took(count: number): void;
  close(): void;
}

export interface FakeBackend {
  answers: Record<string, Answer>;
  /** When set, every command fails with it. */
  failure: unknown;
  calls: { cmd: string; args: Record<string, unknown> }[];
  /** The binary channels the page opened, oldest first. */
  channels: FakeChannel[];
  emit(event: string, payload: unknown): void;
  listenerCount(event: string): number;
  reset(answers: Record<string, Answer>): void;
  /** The program behind the page ends: the bridge's lost handlers run. */
  loseBridge(reason?: BridgeLoss): void;
  bridge: {
    invokeCommand(cmd: string, args?: object): Promise<unknown>;
    listenEvent(name: string, handler: EventHandler): Promise<() => void>;
    onBridgeLost(handler: (reason: BridgeLoss) => void): () => void;
    openChannel(): Promise<FakeChannel>;
  };
}

export function createFakeBackend(): FakeBackend {
  const listeners = new Map<string, Set<EventHandler>>();
  const lostHandlers = new Set<(reason: BridgeLoss) => void>();
  const backend: FakeBackend = {
    answers: {},
    failure: undefined,
    calls: [],
    channels: [],
    emit(event, payload) {
      for (const handler of [...(listeners.get(event) ?? [])]) handler({ event, payload } as BackendEvent);
    },
    listenerCount: (event) => listeners.get(event)?.size ?? 0,
    reset(answers) {
      backend.answers = { ...answers };
      backend.failure = undefined;
      backend.calls = [];
      backend.channels = [];
      listeners.clear();
      lostHandlers.clear();
    },
    loseBridge(reason = "ended") {
      for (const handler of [...lostHandlers]) handler(reason);
      lostHandlers.clear();
    },
    bridge: {
      async invokeCommand(cmd, args = {}) {
        backend.calls.push({ cmd, args: args as Record<string, unknown> });
        if (backend.failure !== undefined) throw backend.failure;
        const answer = backend.answers[cmd];
        return typeof answer === "function" ? answer(args) : answer;
      },
      async listenEvent(name, handler) {
        let set = listeners.get(name);
        if (!set) listeners.set(name, (set = new Set()));
        const entry: EventHandler = (e) => handler(e);
        set.add(entry);
        return () => set.delete(entry);
      },
      onBridgeLost(handler) {
        lostHandlers.add(handler);
        return () => lostHandlers.delete(handler);
      },
      async openChannel() {
        const channel: FakeChannel = {
          id: `channel-${backend.channels.length + 1}`, onnote: null, onmessage: null, closed: false,
          took: () => {},
          close: () => { channel.closed = true; },
        };
        backend.channels.push(channel);
        return channel;
      },
    },
  };
  return backend;
}

// Each test runs under a token of its own, carried through its awaits and timers. A test
// that ran out of time is ended while its awaits are still pending; the waits below check
// their test's token, so that what such a test had left to do stops at its next wait
// instead of acting on the next test's page and back end.
const runningTest = new AsyncLocalStorage<object | undefined>();
const endedTests = new WeakSet<object>();
let currentTest: object | undefined;

/** Called before each test (by the setup file). */
export function beginTest(): void {
  currentTest = {};
  runningTest.enterWith(currentTest);
}

/** Called after each test (by the setup file): waits begun in it stop. */
export function endTest(): void {
  if (currentTest) endedTests.add(currentTest);
  currentTest = undefined;
  runningTest.enterWith(undefined);
}

/** Throws when the test this code runs for has ended. */
export function stayInTest(): void {
  const test = runningTest.getStore();
  if (test && endedTests.has(test)) throw new Error("the test ended (it ran out of time) before this wait was over");
}

/**
 * A window's modules loaded again, so that no state is left from an earlier test. A test
 * file loads them once when it is loaded itself, so that no test's time limit counts
 * their first transform and load.
 */
export async function freshModule<T>(load: () => Promise<T>): Promise<T> {
  stayInTest();
  vi.resetModules();
  const loaded = await load();
  stayInTest();
  return loaded;
}

/** Lets pending promise callbacks run. */
export async function settle(rounds = 5): Promise<void> {
  for (let i = 0; i < rounds; i++) {
    await new Promise((resolve) => setTimeout(resolve, 0));
    stayInTest();
  }
}
