import type { AppBridge, IpcError, IpcResponse } from "../shared/bridge";

/** `window.app`, or a thrown error that callers treat as a failed call. */
export function appApi(): AppBridge {
  const app = typeof window === "undefined" ? undefined : window.app;
  if (!app) throw new Error("The application bridge is not available");
  return app;
}

export type { AppBridge, IpcError, IpcResponse };

export function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/** Sends a call whose outcome the user need not see; its reply and failure are ignored. */
export function fireAndForget(call: () => Promise<unknown>): void {
  try {
    void call().catch(() => undefined);
  } catch {
    // the bridge is missing: nothing to do
  }
}
