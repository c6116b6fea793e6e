// Usage records of a package as the traffic records view reads them, and the
// small pure helpers of its chart and table.

export interface UsageRecord {
  timestampSeconds: number;
  uploadBytes: number;
  downloadBytes: number;
  totalBytes: number;
  nodeName: string;
  countRate: number | null;
}

export interface DailyPoint extends UsageRecord {
  dayLabel: string;
}

export interface RecentRow extends UsageRecord {
  timeLabel: string;
}

export interface TrafficRecords {
  daily: DailyPoint[];
  recent: RecentRow[];
}

export const TRAFFIC_RECORDS_MAX_AGE_MS = 300_000;
export const DAILY_CHART_MIN_WIDTH = 360;
export const DAILY_CHART_HEIGHT = 156;
export const DAILY_CHART_INSET_X = 30;
export const DAILY_CHART_INSET_TOP = 16;
export const DAILY_CHART_INSET_BOTTOM = 22;
export const DAILY_CHART_POINT_SPACING = 64;
export const DAILY_CHART_MIN_HIT_WIDTH = 44;

const SERVER_TIME_ZONE_ALIASES: Record<string, string> = { PRC: "Asia/Shanghai" };

function readNumber(value: unknown): number | null {
  if (typeof value === "number") return Number.isFinite(value) ? value : null;
  if (typeof value === "string" && value.trim() !== "") {
    const n = Number(value.trim());
    return Number.isFinite(n) ? n : null;
  }
  return null;
}

export function normalizeUsageRecord(entry: Record<string, unknown>): UsageRecord {
  const t = readNumber(entry.t);
  const timestampSeconds = t === null ? 0 : Math.max(0, Math.trunc(t));
  const u = readNumber(entry.u);
  const d = readNumber(entry.d);
  const uploadBytes = u === null || u < 0 ? 0 : u;
  const downloadBytes = d === null || d < 0 ? 0 : d;
  return {
    timestampSeconds,
    uploadBytes,
    downloadBytes,
    totalBytes: uploadBytes + downloadBytes,
    nodeName: typeof entry.node === "string" ? entry.node.trim() : "",
    countRate: readNumber(entry.count_rate),
  };
}

function readUsageList(value: unknown): UsageRecord[] {
  if (!Array.isArray(value)) return [];
  return value
    .filter((entry): entry is Record<string, unknown> => typeof entry === "object" && entry !== null && !Array.isArray(entry))
    .map(normalizeUsageRecord);
}

/** The time zone the labels use: undefined stands for the system's own. */
export function resolveServerTimeZone(serverTimezone: string | null | undefined): string | undefined {
  const name = typeof serverTimezone === "string" ? serverTimezone.trim() : "";
  if (name === "") return undefined;
  const zone = SERVER_TIME_ZONE_ALIASES[name] ?? name;
  try {
    new Intl.DateTimeFormat(undefined, { timeZone: zone });
    return zone;
  } catch {
    return undefined;
  }
}

function makeFormatter(options: Intl.DateTimeFormatOptions, timeZone: string | undefined) {
  const formatter = new Intl.DateTimeFormat(undefined, { ...options, timeZone });
  return (seconds: number) => (seconds === 0 ? "" : formatter.format(new Date(seconds * 1000)));
}

export function buildTrafficRecords(pkg: Record<string, unknown> | null | undefined, serverTimezone: string | null | undefined): TrafficRecords {
  const zone = resolveServerTimeZone(serverTimezone);
  const dayLabel = makeFormatter({ month: "2-digit", day: "2-digit" }, zone);
  const timeLabel = makeFormatter({ month: "2-digit", day: "2-digit", hour: "2-digit", minute: "2-digit", hourCycle: "h23" }, zone);
  const source = pkg ?? {};
  // Array.prototype.sort is stable, so equal times keep their order.
  const daily = readUsageList(source.usage_day)
    .sort((a, b) => a.timestampSeconds - b.timestampSeconds)
    .map((r) => ({ ...r, dayLabel: dayLabel(r.timestampSeconds) }));
  const recent = readUsageList(source.usage_log)
    .sort((a, b) => b.timestampSeconds - a.timestampSeconds)
    .map((r) => ({ ...r, timeLabel: timeLabel(r.timestampSeconds) }));
  return { daily, recent };
}

export function isTrafficDataFresh(responseAt: unknown, nowMs: number): boolean {
  if (typeof responseAt !== "number" || !Number.isFinite(responseAt)) return false;
  return nowMs - responseAt * 1000 <= TRAFFIC_RECORDS_MAX_AGE_MS;
}

/** Rounds halves away from zero at the given number of decimals. */
function roundHalfUp(value: number, decimals: number): number {
  const factor = 10 ** decimals;
  return Math.sign(value) * Math.round(Math.abs(value) * factor + 1e-9) / factor;
}

export function formatRateMultiplier(rate: number | null | undefined): string {
  if (rate === null || rate === undefined || !Number.isFinite(rate)) return "-";
  return `${String(roundHalfUp(rate, 2))}x`;
}

export function textDisplayWidth(text: string): number {
  let width = 0;
  for (const ch of text) width += (ch.codePointAt(0) ?? 0) > 255 ? 2 : 1;
  return width;
}

export function columnWidthCh(texts: string[], min: number, max: number): number {
  const widest = texts.reduce((m, t) => Math.max(m, textDisplayWidth(t)), 0);
  return Math.min(max, Math.max(min, widest + 1));
}

export function dailyChartContentWidth(count: number, containerWidth: number): number {
  const needed = count > 1 ? 2 * DAILY_CHART_INSET_X + (count - 1) * DAILY_CHART_POINT_SPACING : DAILY_CHART_MIN_WIDTH;
  return Math.max(DAILY_CHART_MIN_WIDTH, containerWidth, needed);
}

export interface ChartPoint {
  x: number;
  y: number;
}

export function layoutDailyChartPoints(points: { totalBytes: number }[], width: number): ChartPoint[] {
  const n = points.length;
  const peak = Math.max(1, ...points.map((p) => p.totalBytes));
  const plotHeight = DAILY_CHART_HEIGHT - DAILY_CHART_INSET_TOP - DAILY_CHART_INSET_BOTTOM;
  const step = n > 1 ? (width - 2 * DAILY_CHART_INSET_X) / (n - 1) : 0;
  return points.map((p, i) => {
    const ratio = Math.min(1, Math.max(0, p.totalBytes / peak));
    return {
      x: n === 1 ? width / 2 : DAILY_CHART_INSET_X + step * i,
      y: DAILY_CHART_INSET_TOP + (1 - ratio) * plotHeight,
    };
  });
}

export function dailyChartHitWidth(layout: ChartPoint[], width: number): number {
  if (layout.length < 2) return width;
  const gap = layout[1].x - layout[0].x;
  return Math.min(DAILY_CHART_POINT_SPACING, Math.max(DAILY_CHART_MIN_HIT_WIDTH, gap));
}

export function chartLinePath(layout: ChartPoint[]): string {
  return layout.map((p, i) => `${i === 0 ? "M" : "L"}${p.x.toFixed(2)} ${p.y.toFixed(2)}`).join(" ");
}
