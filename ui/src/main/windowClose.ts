// Work a view must finish before the main window goes: the window is destroyed when it is
// closed into the tray and built again from scratch when it is revealed, so a view that holds
// unsaved edits saves them first. A view can also keep the window open (a check failed and the
// screen now says why). Waiting is bounded: a save that hangs never keeps the window open.

/** "close" lets the window go; "stay" keeps it open because the view now shows why. */
export type CloseVerdict = "close" | "stay";
export type BeforeCloseHandler = () => Promise<CloseVerdict>;

export const BEFORE_CLOSE_BOUND_MS = 4000;

const handlers = new Set<BeforeCloseHandler>();
let running: Promise<CloseVerdict> | null = null;

/** Registers work to run before the window closes; the returned function removes it. */
export function onBeforeWindowClose(handler: BeforeCloseHandler): () => void {
  handlers.add(handler);
  return () => {
    handlers.delete(handler);
  };
}

/**
 * Runs every registered handler and answers whether the window may close: "stay" when a
 * handler asks for it, "close" when all agree, fail, or do not answer within the bound.
 * A second request while one runs shares its answer instead of running the handlers again.
 */
export function runBeforeWindowClose(boundMs = BEFORE_CLOSE_BOUND_MS): Promise<CloseVerdict> {
  if (running) return running;
  if (handlers.size === 0) return Promise.resolve("close");
  running = runHandlers(boundMs).finally(() => {
    running = null;
  });
  return running;
}

async function runHandlers(boundMs: number): Promise<CloseVerdict> {
  const all = Promise.all(
    [...handlers].map((handler) => Promise.resolve().then(handler).catch((): CloseVerdict => "close")),
  ).then((verdicts): CloseVerdict => (verdicts.includes("stay") ? "stay" : "close"));
  let timer: ReturnType<typeof setTimeout> | undefined;
  const bound = new Promise<CloseVerdict>((resolve) => {
    timer = setTimeout(() => resolve("close"), boundMs);
  });
  try {
    return await Promise.race([all, bound]);
  } finally {
    clearTimeout(timer);
  }
}

declare global {
  interface Window {
    /** Called by the shell before a close it did not ask for itself (the window manager's). */
    __TOVAN_BEFORE_CLOSE__?: () => Promise<CloseVerdict>;
  }
}

if (typeof window !== "undefined") window.__TOVAN_BEFORE_CLOSE__ = () => runBeforeWindowClose();
