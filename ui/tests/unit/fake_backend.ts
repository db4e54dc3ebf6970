// A back end for the views' tests, standing in for the bridge module: commands answer
// from `answers` (a value, or a function of the arguments that may throw or return a
// promise), every call is recorded, and `emit` delivers an event to the subscribers.
import type { BackendEvent, EventHandler } from "../../src/bridge";
import { branding } from "./branding";

/** The three answers every window starts with, in English and the dark theme. */
export const BOOT_ANSWERS = {
  get_branding: { branding, source: "embedded" },
  get_app_info: { appKind: "velmarot", appName: "Velmarot", version: "0.2.6", phase: 0, os: "linux", arch: "x86_64", debug: false },
  get_runtime_status: { locale: "en", theme: "dark" },
};

type Answer = unknown | ((args: Record<string, unknown>) => unknown);

export interface FakeBackend {
  answers: Record<string, Answer>;
  /** When set, every command fails with it. */
  failure: unknown;
  calls: { cmd: string; args: Record<string, unknown> }[];
  emit(event: string, payload: unknown): void;
  listenerCount(event: string): number;
  reset(answers: Record<string, Answer>): void;
  bridge: {
    invokeCommand(cmd: string, args?: object): Promise<unknown>;
    listenEvent(name: string, handler: EventHandler): Promise<() => void>;
  };
}

export function createFakeBackend(): FakeBackend {
  const listeners = new Map<string, Set<EventHandler>>();
  const backend: FakeBackend = {
    answers: {},
    failure: undefined,
    calls: [],
    emit(event, payload) {
      for (const handler of [...(listeners.get(event) ?? [])]) handler({ event, payload } as BackendEvent);
    },
    listenerCount: (event) => listeners.get(event)?.size ?? 0,
    reset(answers) {
      backend.answers = { ...answers };
      backend.failure = undefined;
      backend.calls = [];
      listeners.clear();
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
    },
  };
  return backend;
}

/** Lets pending promise callbacks run. */
export async function settle(rounds = 5): Promise<void> {
  for (let i = 0; i < rounds; i++) await new Promise((resolve) => setTimeout(resolve, 0));
}
