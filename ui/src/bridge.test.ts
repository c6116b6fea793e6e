import { afterEach, describe, expect, it } from "vitest";
import { invoke, listen } from "./bridge";

type Listener = (event: { event: string; payload: unknown }) => void;

function installHost(answer: (request: unknown) => unknown) {
  const listeners = new Map<string, Set<Listener>>();
  const sent: unknown[] = [];
  (globalThis as unknown as { window: Window }).window = {
    __RAVU2__: {
      invoke: async (request: unknown) => {
        sent.push(request);
        return answer(request);
      },
      listen: (name: string, fn: Listener) => {
        if (!listeners.has(name)) listeners.set(name, new Set());
        listeners.get(name)!.add(fn);
        return () => listeners.get(name)!.delete(fn);
      },
    },
  } as unknown as Window;
  return { sent, fire: (name: string, payload: unknown) => listeners.get(name)?.forEach((fn) => fn({ event: name, payload })) };
}

afterEach(() => {
  delete (globalThis as { window?: unknown }).window;
});

describe("invoke", () => {
  it.each([
    ["without payload", undefined, { channel: "vpn:getStatus" }],
    ["with payload", { a: 1 }, { channel: "vpn:getStatus", payload: { a: 1 } }],
    ["with null payload", null, { channel: "vpn:getStatus", payload: null }],
  ])("sends the request %s", async (_name, payload, expected) => {
    const host = installHost(() => ({ ok: true, data: null, error: null }));
    await invoke("vpn:getStatus", payload);
    expect(host.sent).toEqual([expected]);
  });

  it("passes error envelopes through and flags unreadable answers", async () => {
    installHost(() => ({ ok: false, data: null, error: { code: "UNKNOWN_IPC_CHANNEL", message: "x" } }));
    expect((await invoke("x")).error?.code).toBe("UNKNOWN_IPC_CHANNEL");
    installHost(() => "garbage");
    expect((await invoke("x")).error?.code).toBe("IPC_MALFORMED_RESPONSE");
  });

  it("fails clearly outside the desktop", async () => {
    await expect(invoke("x")).rejects.toThrow("bridge is not available");
  });
});

describe("listen", () => {
  it("delivers payloads until unsubscribed", () => {
    const host = installHost(() => null);
    const seen: unknown[] = [];
    const off = listen("vpn:onStatus", (p) => seen.push(p));
    host.fire("vpn:onStatus", { state: "connected" });
    off();
    host.fire("vpn:onStatus", { state: "disconnected" });
    expect(seen).toEqual([{ state: "connected" }]);
  });
});
