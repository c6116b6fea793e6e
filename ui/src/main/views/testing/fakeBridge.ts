// A stand-in for window.app in the views' tests: every channel answers from a
// table of handlers, every call is recorded, and events can be sent.

import { vi } from "vitest";

type Handler = (payload: unknown) => unknown;

export interface FakeBridge {
  app: Record<string, unknown>;
  calls: { channel: string; payload: unknown }[];
  callsOf: (channel: string) => unknown[];
  emit: (event: string, payload: unknown) => void;
  setHandler: (channel: string, handler: Handler) => void;
}

export const ok = (data: unknown) => ({ ok: true, data, error: null });
export const fail = (code: string, message = code, details?: Record<string, unknown>) => ({
  ok: false, data: null, error: details ? { code, message, details } : { code, message },
});

// Method paths of window.app and the channel each one stands for.
const METHODS: Record<string, string> = {
  "settings.get": "settings:get",
  "settings.set": "settings:set",
  "settings.onChange": "settings:onChange",
  "vpn.getStatus": "vpn:getStatus",
  "vpn.onStatus": "vpn:onStatus",
  "product.list": "product:list",
  "auth.getAutoAuth": "auth:getAutoAuth",
  openExternal: "app:openExternal",
  getAvatar: "app:getAvatar",
  getLanIpAddresses: "app:getLanIpAddresses",
  getLanFirewallStatus: "app:getLanFirewallStatus",
  exportDiagnosticLogs: "app:exportDiagnosticLogs",
  exportLiveConfig: "app:exportLiveConfig",
  editCustomRuleFile: "app:editCustomRuleFile",
  openInspectorWindow: "app:openInspectorWindow",
  openConnectionsWindow: "app:openConnectionsWindow",
  performOneKeyRepair: "app:performOneKeyRepair",
  "checker.getConfig": "checker:getConfig",
  "checker.trace": "checker:trace",
  "checker.probe": "checker:probe",
  "checker.lookupIp": "checker:lookupIp",
  "checker.lookupIpv6": "checker:lookupIpv6",
};

export function installFakeBridge(handlers: Record<string, Handler> = {}): FakeBridge {
  const table: Record<string, Handler> = { ...handlers };
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  const calls: { channel: string; payload: unknown }[] = [];
  const app: Record<string, unknown> = {};
  for (const [path, channel] of Object.entries(METHODS)) {
    const parts = path.split(".");
    const target = parts.length === 2 ? ((app[parts[0]] ??= {}) as Record<string, unknown>) : app;
    const name = parts[parts.length - 1];
    if (name.startsWith("on")) {
      target[name] = vi.fn((callback: (payload: unknown) => void) => {
        const set = listeners.get(channel) ?? new Set();
        set.add(callback);
        listeners.set(channel, set);
        return () => set.delete(callback);
      });
    } else {
      target[name] = vi.fn(async (payload?: unknown) => {
        calls.push({ channel, payload });
        const handler = table[channel];
        if (!handler) return fail("UNKNOWN_IPC_CHANNEL", "The requested IPC channel is not implemented");
        return handler(payload);
      });
    }
  }
  (window as unknown as { app: unknown }).app = app;
  return {
    app,
    calls,
    callsOf: (channel) => calls.filter((c) => c.channel === channel).map((c) => c.payload),
    emit: (event, payload) => listeners.get(event)?.forEach((l) => l(payload)),
    setHandler: (channel, handler) => {
      table[channel] = handler;
    },
  };
}
