// Work a view must finish before the main window goes: the window is destroyed when it is
// closed into the tray and built again from scratch when it is revealed, so a view that holds
// unsaved edits saves them first. A view can also keep the window open (a check failed and the
// screen now says why). The shell asks before every close and quit, and it alone bounds the
// wait: a save that hangs never keeps the window open.

/** "close" lets the window go; "stay" keeps it open because the view now shows why. */
export type CloseVerdict = "close" | "stay";
export type BeforeCloseHandler = () => Promise<CloseVerdict>;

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
 * handler asks for it, "close" when all agree or fail. A second request while one runs shares
 * its answer instead of running the handlers again.
 */
export function runBeforeWindowClose(): Promise<CloseVerdict> {
  if (running) return running;
  if (handlers.size === 0) return Promise.resolve("close");
  running = runHandlers().finally(() => {
    running = null;
  });
  return running;
}

async function runHandlers(): Promise<CloseVerdict> {
  const verdicts = await Promise.all(
    [...handlers].map((handler) => Promise.resolve().then(handler).catch((): CloseVerdict => "close")),
  );
  return verdicts.includes("stay") ? "stay" : "close";
}

declare global {
  interface Window {
    /** Called by the shell before the main window closes or the program quits. */
    __TOVAN_BEFORE_CLOSE__?: () => Promise<CloseVerdict>;
  }
}

if (typeof window !== "undefined") window.__TOVAN_BEFORE_CLOSE__ = () => runBeforeWindowClose();
