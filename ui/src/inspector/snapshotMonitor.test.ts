import { describe, expect, it } from "vitest";
import { createMonitorSequencer } from "./snapshotMonitor";

function deferred() {
  let resolve!: (value: unknown) => void;
  const promise = new Promise((r) => (resolve = r));
  return { promise, resolve };
}
const flush = () => new Promise((r) => setTimeout(r, 0));

describe("snapshot monitor sequencing", () => {
  it("an interval change sends the new start only after the stop was answered", async () => {
    const calls: string[] = [];
    const pending: Array<ReturnType<typeof deferred>> = [];
    const listeners = new Set<(p: unknown) => void>();
    const answer = (name: string) => {
      calls.push(name);
      const d = deferred();
      pending.push(d);
      return d.promise;
    };
    const sequencer = createMonitorSequencer({
      start: ({ intervalMs }) => answer(`start ${intervalMs}`),
      stop: () => answer("stop"),
      onSnapshot: (cb) => {
        listeners.add(cb);
        return () => listeners.delete(cb);
      },
    });
    const seen: unknown[] = [];
    const stopFirst = sequencer.run(1000, (p) => seen.push(["first", p]));
    await flush();
    expect(calls).toEqual(["start 1000"]);
    // The interval changes before the first start was even answered.
    stopFirst();
    const stopSecond = sequencer.run(500, (p) => seen.push(["second", p]));
    await flush();
    expect(calls).toEqual(["start 1000"]);
    pending[0].resolve({ ok: true });
    await flush();
    expect(calls).toEqual(["start 1000", "stop"]);
    pending[1].resolve({ ok: false }); // a refused stop still lets the next start go
    await flush();
    expect(calls).toEqual(["start 1000", "stop", "start 500"]);
    // Only the current subscription receives snapshots.
    for (const listener of listeners) listener("snap");
    expect(seen).toEqual([["second", "snap"]]);
    stopSecond();
    pending[2].resolve({ ok: true });
    await flush();
    expect(calls).toEqual(["start 1000", "stop", "start 500", "stop"]);
    expect(listeners.size).toBe(0);
  });
});
