import { afterEach, describe, expect, it, vi } from "vitest";
import { IPC_CHANNELS, createAppBridge, detectPlatform, installAppBridge, listen } from "./bridge";

// A stand-in for the shell's page globals: records every invoke and lets the
// test fire events at registered callbacks.
function installShell(answer: (command: string, args: any) => unknown = () => ({ ok: true, data: null, error: null })) {
  const calls: { command: string; args: any; options: unknown }[] = [];
  const callbacks = new Map<number, (event: any) => void>();
  const unregistered: [string, number][] = [];
  let nextCallback = 1;
  let nextEvent = 100;
  const listeners = new Map<number, { event: string; handler: number }>();
  (globalThis as any).window = {
    __TOVAN_INTERNALS__: {
      invoke: vi.fn(async (command: string, args: any, options: unknown) => {
        // arguments travel as JSON: undefined keys vanish
        const wire = args === undefined ? undefined : JSON.parse(JSON.stringify(args));
        calls.push({ command, args: wire, options });
        if (command === "plugin:event|listen") {
          const id = nextEvent++;
          listeners.set(id, { event: wire.event, handler: wire.handler });
          return id;
        }
        if (command === "plugin:event|unlisten") {
          listeners.delete(wire.eventId);
          return null;
        }
        return answer(command, wire);
      }),
      transformCallback: (cb: (event: any) => void) => {
        const id = nextCallback++;
        callbacks.set(id, cb);
        return id;
      },
    },
    __TOVAN_EVENT_PLUGIN_INTERNALS__: {
      unregisterListener: (event: string, id: number) => unregistered.push([event, id]),
    },
  };
  const fire = (event: string, payload: unknown) => {
    for (const [id, l] of listeners) if (l.event === event) callbacks.get(l.handler)?.({ event, id, payload });
  };
  return { calls, fire, listeners, unregistered };
}

afterEach(() => {
  delete (globalThis as any).window;
  vi.restoreAllMocks();
});

const NAMESPACES = [
  "auth", "product", "singboxDownload", "vpn", "nodeLatency", "connections",
  "checker", "settings", "selection", "discord", "windowControls", "uwp",
];

describe("IPC_CHANNELS", () => {
  it("holds 76 entries named after their channels", () => {
    const entries = Object.entries(IPC_CHANNELS);
    expect(entries).toHaveLength(76);
    expect(new Set(Object.values(IPC_CHANNELS)).size).toBe(76);
    const constName = (channel: string) =>
      channel
        .split(":")
        .map((part) => part.replace(/([a-z0-9])([A-Z])/g, "$1_$2").toUpperCase())
        .join("_");
    for (const [name, channel] of entries) expect(name).toBe(constName(channel));
  });
});

describe("window.app", () => {
  it("has exactly 23 methods and 12 namespaces, each bound to one entry, all 76 used", async () => {
    const shell = installShell();
    const app = createAppBridge() as any;
    const topMethods = Object.keys(app).filter((k) => typeof app[k] === "function");
    const namespaces = Object.keys(app).filter((k) => typeof app[k] === "object");
    expect(topMethods).toHaveLength(23);
    expect(namespaces).toEqual(NAMESPACES);

    const used = new Set<string>();
    const exercise = async (fn: (...a: unknown[]) => unknown) => {
      const before = shell.calls.length;
      const result = fn(() => undefined);
      if (typeof result === "function") result();
      else await result;
      await Promise.resolve();
      const fresh = shell.calls.slice(before);
      expect(fresh.length).toBeGreaterThan(0);
      const first = fresh[0];
      const channel = first.command === "ipc_invoke" ? first.args.request.channel : first.args.event;
      used.add(channel);
    };
    for (const m of topMethods) await exercise(app[m]);
    for (const ns of namespaces) for (const m of Object.keys(app[ns])) await exercise(app[ns][m]);
    expect([...used].sort()).toEqual(Object.values(IPC_CHANNELS).sort());
    expect(used.size).toBe(76);
  });

  it.each([
    ["vpn.stop without payload", (app: any) => app.vpn.stop(), { channel: "vpn:stop" }],
    ["refreshSessionSummary without argument", (app: any) => app.auth.refreshSessionSummary(), { channel: "auth:refreshSessionSummary" }],
    [
      "refreshSessionSummary with its flag",
      (app: any) => app.auth.refreshSessionSummary({ checkRuntimeConfigChange: true }),
      { channel: "auth:refreshSessionSummary", payload: { checkRuntimeConfigChange: true } },
    ],
    [
      "cancelUpdateDownload with an undefined task id",
      (app: any) => app.cancelUpdateDownload({ taskId: undefined }),
      { channel: "app:cancelUpdateDownload", payload: {} },
    ],
    ["a payload unchanged", (app: any) => app.selection.set({ nodeId: "n1" }), { channel: "selection:set", payload: { nodeId: "n1" } }],
  ])("sends %s", async (_name, act, request) => {
    const shell = installShell();
    await act(createAppBridge());
    expect(shell.calls).toEqual([{ command: "ipc_invoke", args: { request }, options: undefined }]);
  });

  it("hands the envelope back unchanged, failures included", async () => {
    const envelope = { ok: false, data: null, error: { code: "UNKNOWN_IPC_CHANNEL", message: "Unknown IPC channel" } };
    installShell(() => envelope);
    await expect(createAppBridge().checker.getBaiduTime()).resolves.toEqual(envelope);
  });

  it("passes a shell rejection through to the caller", async () => {
    const shell = installShell();
    (globalThis as any).window.__TOVAN_INTERNALS__.invoke = () => Promise.reject(new Error("refused"));
    await expect(createAppBridge().vpn.getStatus()).rejects.toThrow("refused");
    expect(shell.calls).toHaveLength(0);
  });

  it("is installed only inside the shell, silently otherwise", () => {
    const error = vi.spyOn(console, "error");
    const log = vi.spyOn(console, "log");
    const warn = vi.spyOn(console, "warn");
    (globalThis as any).window = {};
    installAppBridge();
    expect((globalThis as any).window.app).toBeUndefined();
    expect(error).not.toHaveBeenCalled();
    expect(log).not.toHaveBeenCalled();
    expect(warn).not.toHaveBeenCalled();

    installShell();
    installAppBridge();
    const first = (globalThis as any).window.app;
    installAppBridge();
    expect(first).toBeDefined();
    expect((globalThis as any).window.app).not.toBe(first);
  });
});

describe("subscriptions", () => {
  it("delivers payloads until unsubscribed and removes the listener", async () => {
    const shell = installShell();
    const seen: unknown[] = [];
    const off = createAppBridge().vpn.onStatus((p) => seen.push(p));
    await vi.waitFor(() => expect(shell.listeners.size).toBe(1));
    shell.fire("vpn:onStatus", { state: "connected" });
    off();
    await vi.waitFor(() => expect(shell.listeners.size).toBe(0));
    shell.fire("vpn:onStatus", { state: "disconnected" });
    expect(seen).toEqual([{ state: "connected" }]);
    expect(shell.unregistered).toEqual([["vpn:onStatus", 100]]);
  });

  it("drops a listener whose unsubscribe came before the registration answered", async () => {
    const shell = installShell();
    const seen: unknown[] = [];
    const off = createAppBridge().settings.onChange((p) => seen.push(p));
    off();
    await vi.waitFor(() => expect(shell.calls.some((c) => c.command === "plugin:event|unlisten")).toBe(true));
    expect(shell.listeners.size).toBe(0);
    shell.fire("settings:onChange", { settings: {} });
    expect(seen).toEqual([]);
  });

  it("logs one line when the registration fails and keeps a working unsubscribe", async () => {
    installShell();
    (globalThis as any).window.__TOVAN_INTERNALS__.invoke = () => Promise.reject(new Error("no"));
    const error = vi.spyOn(console, "error").mockImplementation(() => undefined);
    const off = createAppBridge().selection.onChange(() => undefined);
    await vi.waitFor(() => expect(error).toHaveBeenCalledTimes(1));
    expect(error.mock.calls[0][0]).toBe("[tovan-bridge] Failed to subscribe to selection:onChange");
    expect(() => off()).not.toThrow();
  });

  it("listen targets: text label, object, or any window", async () => {
    const shell = installShell();
    await listen("a", () => undefined, { target: "main" });
    await listen("b", () => undefined, { target: { kind: "Any" } });
    await listen("c", () => undefined);
    expect(shell.calls.map((c) => c.args.target)).toEqual([
      { kind: "AnyLabel", label: "main" },
      { kind: "Any" },
      { kind: "Any" },
    ]);
  });
});

describe("detectPlatform", () => {
  it.each([
    ["Mozilla/5.0 (X11; Linux AARCH64) AppleWebKit/605.1.15", { isLinux: true, isMac: false, isWindows: false, isArm64: true }],
    ["Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15", { isLinux: true, isMac: false, isWindows: false, isArm64: false }],
    ["Mozilla/5.0 (Windows NT 10.0; ARM64)", { isLinux: false, isMac: false, isWindows: true, isArm64: true }],
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)", { isLinux: false, isMac: true, isWindows: false, isArm64: false }],
  ])("%s", (ua, flags) => {
    expect(detectPlatform(ua)).toEqual(flags);
  });
});
