// The pages' one road to the core: `invoke` sends {channel, payload} and
// resolves with the envelope; `listen` subscribes to named events.

export interface IpcError {
  code: string;
  message: string;
  details?: Record<string, unknown>;
}

export type IpcResponse<T> = { ok: true; data: T; error: null } | { ok: false; data: null; error: IpcError };

interface HostBridge {
  invoke(request: { channel: string; payload?: unknown }): Promise<unknown>;
  listen(name: string, fn: (event: { event: string; payload: unknown }) => void): () => void;
}

declare global {
  interface Window {
    __RAVU2__?: HostBridge;
  }
}

function host(): HostBridge {
  const bridge = typeof window === "undefined" ? undefined : window.__RAVU2__;
  if (!bridge) throw new Error("The desktop bridge is not available");
  return bridge;
}

function isEnvelope(value: unknown): value is IpcResponse<unknown> {
  if (typeof value !== "object" || value === null) return false;
  const v = value as Record<string, unknown>;
  return typeof v.ok === "boolean" && "data" in v && "error" in v;
}

export async function invoke<T>(channel: string, payload?: unknown): Promise<IpcResponse<T>> {
  const request = payload === undefined ? { channel } : { channel, payload };
  const answer = await host().invoke(request);
  if (!isEnvelope(answer)) {
    return { ok: false, data: null, error: { code: "IPC_MALFORMED_RESPONSE", message: "The core sent an unreadable answer" } };
  }
  return answer as IpcResponse<T>;
}

export function listen<T>(name: string, fn: (payload: T) => void): () => void {
  return host().listen(name, (event) => fn(event.payload as T));
}
