// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from "vitest";
import { onBeforeWindowClose, runBeforeWindowClose, type CloseVerdict } from "./windowClose";

const removers: (() => void)[] = [];
const register = (...handlers: (() => Promise<CloseVerdict>)[]) => {
  for (const handler of handlers) removers.push(onBeforeWindowClose(handler));
};
afterEach(() => {
  while (removers.length) removers.pop()!();
});

describe("work before the window closes", () => {
  it.each<[string, (() => Promise<CloseVerdict>)[], CloseVerdict]>([
    ["no view holds work", [], "close"],
    ["every view agrees", [async () => "close", async () => "close"], "close"],
    ["one view keeps the window", [async () => "close", async () => "stay"], "stay"],
    ["a view that fails", [async () => { throw new Error("bridge gone"); }], "close"],
  ])("%s", async (_name, handlers, verdict) => {
    register(...handlers);
    await expect(runBeforeWindowClose()).resolves.toBe(verdict);
  });

  it("a second request while the first runs shares its answer", async () => {
    let answer: (verdict: CloseVerdict) => void = () => undefined;
    const handler = vi.fn(() => new Promise<CloseVerdict>((resolve) => (answer = resolve)));
    register(handler);
    const first = runBeforeWindowClose();
    const second = runBeforeWindowClose();
    await vi.waitFor(() => expect(handler).toHaveBeenCalled());
    answer("stay");
    await expect(Promise.all([first, second])).resolves.toEqual(["stay", "stay"]);
    expect(handler).toHaveBeenCalledTimes(1);
    // Once answered, the next close asks again.
    const third = runBeforeWindowClose();
    await vi.waitFor(() => expect(handler).toHaveBeenCalledTimes(2));
    answer("close");
    await expect(third).resolves.toBe("close");
  });

  it("the shell's entry runs the same work", async () => {
    register(async () => "stay");
    await expect(window.__TOVAN_BEFORE_CLOSE__!()).resolves.toBe("stay");
  });
});
