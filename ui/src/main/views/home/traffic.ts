// Traffic readings, rate samples, the chart path and the duration text of the home view.

export interface TrafficSnapshot {
  uploadTotalBytes: number;
  downloadTotalBytes: number;
  ts: number;
}

export interface TrafficSample {
  uploadRateBytes: number;
  downloadRateBytes: number;
  ts: number;
}

export const TRAFFIC_SAMPLE_LIMIT = 36;
export const CHART_WIDTH = 320;
export const CHART_HEIGHT = 84;
export const CHART_PADDING_Y = 8;

const total = (value: unknown) => (typeof value === "number" && Number.isFinite(value) && value > 0 ? value : 0);

export function readTraffic(data: unknown, now: number): TrafficSnapshot {
  const record = (data && typeof data === "object" ? data : {}) as Record<string, unknown>;
  const ts = typeof record.ts === "number" && Number.isFinite(record.ts) && record.ts !== 0 ? record.ts : now;
  return { uploadTotalBytes: total(record.uploadTotalBytes), downloadTotalBytes: total(record.downloadTotalBytes), ts };
}

/** The rate sample between two readings, or null when the new one is not later. */
export function rateSample(previous: TrafficSnapshot | null, next: TrafficSnapshot): TrafficSample | null {
  if (!previous || !(next.ts > previous.ts)) return null;
  const elapsed = Math.max((next.ts - previous.ts) / 1000, 1);
  return {
    uploadRateBytes: Math.max(0, (next.uploadTotalBytes - previous.uploadTotalBytes) / elapsed),
    downloadRateBytes: Math.max(0, (next.downloadTotalBytes - previous.downloadTotalBytes) / elapsed),
    ts: next.ts,
  };
}

export function appendSample(samples: readonly TrafficSample[], sample: TrafficSample): TrafficSample[] {
  return [...samples, sample].slice(-TRAFFIC_SAMPLE_LIMIT);
}

/** The SVG path of one series; the newest value sits at the right edge. */
export function trafficChartPath(values: readonly number[], scale: number): string {
  const series = values.slice(-TRAFFIC_SAMPLE_LIMIT);
  if (series.length === 0) return "";
  const step = CHART_WIDTH / (TRAFFIC_SAMPLE_LIMIT - 1);
  const firstX = CHART_WIDTH - (series.length - 1) * step;
  const plot = CHART_HEIGHT - 2 * CHART_PADDING_Y;
  return series
    .map((value, i) => {
      const ratio = scale > 0 ? Math.min(1, Math.max(0, value / scale)) : 0;
      const x = firstX + i * step;
      const y = CHART_PADDING_Y + (1 - ratio) * plot;
      return `${i === 0 ? "M" : "L"} ${x.toFixed(2)} ${y.toFixed(2)}`;
    })
    .join(" ");
}

export function chartScale(samples: readonly TrafficSample[]): number {
  let scale = 1;
  for (const s of samples.slice(-TRAFFIC_SAMPLE_LIMIT)) scale = Math.max(scale, s.uploadRateBytes, s.downloadRateBytes);
  return scale;
}

export function formatDuration(seconds: number): string {
  const whole = Math.max(0, Math.floor(Number.isFinite(seconds) ? seconds : 0));
  const pad = (n: number) => String(n).padStart(2, "0");
  return `${pad(Math.floor(whole / 3600))}:${pad(Math.floor((whole % 3600) / 60))}:${pad(whole % 60)}`;
}

/** The connected-since time after a status with the given state and connectedAtMs. */
export function nextConnectedAt(state: string, connectedAtMs: unknown, previous: number | null, now: number): number | null {
  if (state !== "connected") return null;
  if (typeof connectedAtMs === "number" && Number.isFinite(connectedAtMs) && connectedAtMs > 0) return connectedAtMs;
  return previous ?? now;
}
