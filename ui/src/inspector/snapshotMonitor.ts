// Keeps the core's connection monitor running for the page's chosen interval.
// A new interval's start waits for the previous stop's answer, and a stop is
// sent only after its own start was answered, so the core always sees
// start, stop, start, stop... in the order the page meant them.

export interface MonitorApi {
  start(payload: { intervalMs: number }): Promise<unknown>;
  stop(): Promise<unknown>;
  onSnapshot(callback: (payload: unknown) => void): () => void;
}

export interface MonitorSequencer {
  /** Starts the monitor at this interval; the returned function stops it. */
  run(intervalMs: number, onSnapshot: (payload: unknown) => void): () => void;
}

const ignore = () => undefined;

export function createMonitorSequencer(api: MonitorApi): MonitorSequencer {
  let settled: Promise<unknown> = Promise.resolve();
  return {
    run(intervalMs, onSnapshot) {
      let live = true;
      const unsubscribe = api.onSnapshot((payload) => {
        if (live) onSnapshot(payload);
      });
      const started = settled.then(() => (live ? api.start({ intervalMs }).then(ignore, ignore) : undefined));
      settled = started;
      return () => {
        if (!live) return;
        live = false;
        unsubscribe();
        settled = started.then(() => api.stop().then(ignore, ignore));
      };
    },
  };
}
