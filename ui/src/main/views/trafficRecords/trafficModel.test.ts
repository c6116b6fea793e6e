import { describe, expect, it } from "vitest";
import {
  buildTrafficRecords, chartLinePath, columnWidthCh, dailyChartContentWidth, dailyChartHitWidth, formatRateMultiplier,
  isTrafficDataFresh, layoutDailyChartPoints, normalizeUsageRecord, textDisplayWidth,
} from "./trafficModel";

// Labels depend on the time zone: the suite pins the process zone so the
// "system zone" rows mean the same everywhere.
process.env.TZ = "America/New_York";

// 2026-01-01T16:30:00Z: 11:30 on Jan 1 in New York, 00:30 on Jan 2 in Shanghai.
const T = Date.UTC(2026, 0, 1, 16, 30) / 1000;

function parts(label: string) {
  return label.match(/\d+/g)?.map(Number) ?? [];
}

describe("time labels across time zones", () => {
  it.each([
    ["PRC", [1, 2], [1, 2, 0, 30]],
    ["Asia/Shanghai", [1, 2], [1, 2, 0, 30]],
    [" UTC ", [1, 1], [1, 1, 16, 30]],
    ["", [1, 1], [1, 1, 11, 30]],
    [null, [1, 1], [1, 1, 11, 30]],
    ["Not/AZone", [1, 1], [1, 1, 11, 30]],
    ["Europe/Moscow", [1, 1], [1, 1, 19, 30]],
  ])("server zone %j", (zone, day, time) => {
    const r = buildTrafficRecords({ usage_day: [{ t: T, u: 1, d: 2 }], usage_log: [{ t: String(T), u: 1, d: 2 }] }, zone);
    expect(parts(r.daily[0].dayLabel)).toEqual(day);
    expect(parts(r.recent[0].timeLabel)).toEqual(time);
  });

  it("a zero time gives empty labels", () => {
    const r = buildTrafficRecords({ usage_day: [{ t: 0 }], usage_log: [{}] }, "UTC");
    expect([r.daily[0].dayLabel, r.recent[0].timeLabel]).toEqual(["", ""]);
  });
});

describe("usage records", () => {
  it.each([
    [{ t: "12.7", u: "5", d: -1, node: "  n1 ", count_rate: "1.5" }, { timestampSeconds: 12, uploadBytes: 5, downloadBytes: 0, totalBytes: 5, nodeName: "n1", countRate: 1.5 }],
    [{ t: -5, u: "x", d: 3, node: 7, count_rate: "fast" }, { timestampSeconds: 0, uploadBytes: 0, downloadBytes: 3, totalBytes: 3, nodeName: "", countRate: null }],
  ])("normalizeUsageRecord(%j)", (entry, expected) => {
    expect(normalizeUsageRecord(entry)).toEqual(expected);
  });

  it("sorts daily ascending and recent descending, stably, dropping non-objects", () => {
    const r = buildTrafficRecords({
      usage_day: [{ t: 30, node: "c" }, 5, { t: 10, node: "a" }, { t: 30, node: "d" }, null],
      usage_log: [{ t: 10, node: "a" }, { t: 30, node: "b" }, { t: 30, node: "c" }, "x"],
    }, "UTC");
    expect(r.daily.map((p) => p.nodeName)).toEqual(["a", "c", "d"]);
    expect(r.recent.map((p) => p.nodeName)).toEqual(["b", "c", "a"]);
    expect(buildTrafficRecords({ usage_day: {} }, null)).toEqual({ daily: [], recent: [] });
    expect(buildTrafficRecords(null, null)).toEqual({ daily: [], recent: [] });
  });
});

describe("freshness, rates and widths", () => {
  const now = 1_800_000_000_000;
  it.each([
    [now / 1000 - 400, false], [now / 1000 - 200, true], [now / 1000 + 50, true], [null, false], ["1", false], [Number.NaN, false],
  ])("isTrafficDataFresh(%s)", (responseAt, fresh) => {
    expect(isTrafficDataFresh(responseAt, now)).toBe(fresh);
  });

  it.each([
    [1, "1x"], [1.5, "1.5x"], [1.25, "1.25x"], [0.125, "0.13x"], [0.333, "0.33x"], [2, "2x"], [null, "-"], [Number.POSITIVE_INFINITY, "-"],
  ])("formatRateMultiplier(%s) = %s", (rate, text) => {
    expect(formatRateMultiplier(rate)).toBe(text);
  });

  it("text \"2\" as a rate reads as 2x", () => {
    expect(formatRateMultiplier(normalizeUsageRecord({ count_rate: "2" }).countRate)).toBe("2x");
  });

  it.each([
    [["Time"], 5, 16, 5], [["12/31 23:59"], 5, 16, 12], [["节点名称很长很长很长"], 5, 16, 16], [["Время"], 5, 12, 11], [[], 4, 9, 4],
  ])("columnWidthCh(%j, %i, %i) = %i", (texts, min, max, width) => {
    expect(columnWidthCh(texts, min, max)).toBe(width);
  });

  it("counts code points above 255 twice", () => {
    expect(textDisplayWidth("a中Ж")).toBe(5);
  });
});

describe("daily chart geometry", () => {
  it("a single point sits in the middle with a full-width hit area", () => {
    const w = dailyChartContentWidth(1, 300);
    const layout = layoutDailyChartPoints([{ totalBytes: 5 }], w);
    expect(w).toBe(360);
    expect(layout[0]).toEqual({ x: 180, y: 16 });
    expect(dailyChartHitWidth(layout, w)).toBe(360);
  });

  it("thirty days need 1916 px and keep 64 px spacing", () => {
    const points = Array.from({ length: 30 }, (_, i) => ({ totalBytes: i }));
    const w = dailyChartContentWidth(30, 500);
    const layout = layoutDailyChartPoints(points, w);
    expect(w).toBe(1916);
    expect(layout[29].x).toBe(1886);
    expect(layout[29].y).toBe(16);
    expect(layout[0].y).toBe(134);
    expect(dailyChartHitWidth(layout, w)).toBe(64);
  });

  it("all zero totals lie on the bottom line", () => {
    const layout = layoutDailyChartPoints([{ totalBytes: 0 }, { totalBytes: 0 }], 360);
    expect(layout.map((p) => p.y)).toEqual([134, 134]);
    expect(chartLinePath(layout)).toBe("M30.00 134.00 L330.00 134.00");
  });
});
