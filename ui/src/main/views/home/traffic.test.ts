import { describe, expect, it } from "vitest";
import { appendSample, chartScale, formatDuration, nextConnectedAt, rateSample, readTraffic, trafficChartPath } from "./traffic";

describe("traffic readings", () => {
  it.each([
    [{ uploadTotalBytes: 10, downloadTotalBytes: 20, ts: 5 }, { uploadTotalBytes: 10, downloadTotalBytes: 20, ts: 5 }],
    [{ uploadTotalBytes: -1, downloadTotalBytes: "7", ts: 0 }, { uploadTotalBytes: 0, downloadTotalBytes: 0, ts: 99 }],
    [null, { uploadTotalBytes: 0, downloadTotalBytes: 0, ts: 99 }],
  ])("readTraffic %#", (data, snapshot) => expect(readTraffic(data, 99)).toEqual(snapshot));

  it.each([
    ["1 s apart, 125000 bytes more", { ts: 2000, up: 125000 }, 125000],
    ["400 ms apart divides by one second", { ts: 1400, up: 125000 }, 125000],
    ["2 s apart", { ts: 3000, up: 125000 }, 62500],
    ["a counter that went down gives 0", { ts: 2000, up: -50 }, 0],
  ])("%s", (_name, next, rate) => {
    const prev = { uploadTotalBytes: 1000, downloadTotalBytes: 0, ts: 1000 };
    const sample = rateSample(prev, { uploadTotalBytes: 1000 + next.up, downloadTotalBytes: 0, ts: next.ts });
    expect(sample?.uploadRateBytes).toBe(rate);
  });

  it("gives no sample without a previous reading or a later ts", () => {
    const r = { uploadTotalBytes: 1, downloadTotalBytes: 1, ts: 1000 };
    expect(rateSample(null, r)).toBeNull();
    expect(rateSample(r, { ...r, uploadTotalBytes: 9 })).toBeNull();
  });

  it("keeps the last 36 samples", () => {
    let samples = [] as ReturnType<typeof appendSample>;
    for (let i = 0; i < 40; i += 1) samples = appendSample(samples, { uploadRateBytes: i, downloadRateBytes: 0, ts: i });
    expect(samples).toHaveLength(36);
    expect(samples[0].ts).toBe(4);
    expect(chartScale(samples)).toBe(39);
    expect(chartScale([])).toBe(1);
  });
});

describe("chart path", () => {
  it.each([
    ["no samples", [], 1, ""],
    ["one sample at the right edge", [1], 2, "M 320.00 42.00"],
    ["zero scale draws at the bottom", [5], 0, "M 320.00 76.00"],
    ["two samples", [0, 10], 10, "M 310.86 76.00 L 320.00 8.00"],
  ])("%s", (_name, values, scale, path) => expect(trafficChartPath(values, scale)).toBe(path));

  it("36 samples start at x = 0", () => {
    expect(trafficChartPath(new Array(36).fill(1), 1).startsWith("M 0.00 8.00 L 9.14 8.00")).toBe(true);
  });
});

describe("duration and connected-at", () => {
  it.each([
    [7, "00:00:07"],
    [3723, "01:02:03"],
    [360000, "100:00:00"],
    [-5, "00:00:00"],
    [59.9, "00:00:59"],
  ])("formatDuration(%d)", (s, text) => expect(formatDuration(s)).toBe(text));

  it.each([
    ["disconnected", 5, 3, null],
    ["connected", 5, 3, 5],
    ["connected", null, 3, 3],
    ["connected", 0, null, 100],
  ])("%s with %j after %j", (state, at, prev, result) => expect(nextConnectedAt(state, at, prev, 100)).toBe(result));
});
