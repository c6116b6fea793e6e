// A stand-in for the desktop shell's page globals in jsdom: records every channel the
// page sends, answers from a table of handlers, and delivers events to listeners.
import { createAppBridge } from "../../shared/bridge";

type Handler = (payload: unknown) => unknown | Promise<unknown>;

export interface FakeShell {
  calls: { channel: string; payload: unknown }[];
  channels: () => string[];
  on: (channel: string, handler: Handler) => void;
  emit: (event: string, payload: unknown) => void;
  /** Holds the next answers of a channel until released: with a reply, an Error (the call throws), or the handler's answer. */
  hold: (channel: string) => { release: (reply?: unknown) => void; pending: () => number };
}

export const ok = (data: unknown) => ({ ok: true, data, error: null });
export const fail = (code: string, message = code, details?: unknown) => ({
  ok: false,
  data: null,
  error: details === undefined ? { code, message } : { code, message, details },
});

export function installFakeShell(handlers: Record<string, Handler> = {}): FakeShell {
  const table = new Map<string, Handler>(Object.entries(handlers));
  const callbacks = new Map<number, (event: unknown) => void>();
  const listeners = new Map<string, number[]>();
  const holds = new Map<string, ((reply?: unknown) => void)[]>();
  const calls: FakeShell["calls"] = [];
  let nextId = 1;

  const invoke = async (command: string, args?: unknown): Promise<unknown> => {
    const a = (args ?? {}) as Record<string, unknown>;
    if (command === "plugin:event|listen") {
      const list = listeners.get(a.event as string) ?? [];
      list.push(a.handler as number);
      listeners.set(a.event as string, list);
      return a.handler;
    }
    if (command === "plugin:event|unlisten") {
      const list = listeners.get(a.event as string) ?? [];
      listeners.set(a.event as string, list.filter((id) => id !== a.eventId));
      return null;
    }
    if (command !== "ipc_invoke") throw new Error(`unexpected shell command ${command}`);
    const request = a.request as { channel: string; payload?: unknown };
    calls.push({ channel: request.channel, payload: request.payload });
    const held = holds.get(request.channel);
    const handler = table.get(request.channel);
    const answer = async () => (handler ? handler(request.payload) : fail("UNKNOWN_IPC_CHANNEL", "not handled in this test"));
    if (held) {
      return new Promise((resolve, reject) => {
        held.push((reply?: unknown) => {
          if (reply instanceof Error) reject(reply);
          else if (reply !== undefined) resolve(reply);
          else void answer().then(resolve);
        });
      });
    }
    return answer();
  };

  window.__TOVAN_INTERNALS__ = {
    invoke,
    transformCallback: (callback: (event: never) => void) => {
      const id = nextId++;
      callbacks.set(id, callback as (event: unknown) => void);
      return id;
    },
  };
  window.__TOVAN_EVENT_PLUGIN_INTERNALS__ = { unregisterListener: () => undefined };
  window.app = createAppBridge();

  return {
    calls,
    channels: () => calls.map((c) => c.channel),
    on: (channel, handler) => table.set(channel, handler),
    emit: (event, payload) => {
      for (const id of listeners.get(event) ?? []) callbacks.get(id)?.({ event, id, payload });
    },
    hold: (channel) => {
      const queue: ((reply?: unknown) => void)[] = [];
      holds.set(channel, queue);
      return {
        release: (reply?: unknown) => {
          const next = queue.shift();
          if (next) next(reply);
        },
        pending: () => queue.length,
      };
    },
  };
}

/** Leaves an inert shell behind, so that unsubscriptions still on their way after a test settle quietly. */
export function removeFakeShell(): void {
  window.__TOVAN_INTERNALS__ = {
    invoke: async (command: string) => {
      if (command === "ipc_invoke") throw new Error("the test's shell is gone");
      return 0;
    },
    transformCallback: () => 0,
  };
  delete window.app;
}
