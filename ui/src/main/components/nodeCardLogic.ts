// Latency entries, their classes and texts, and the tag-picture keys of node cards.

export type LatencyMode = "connect" | "tcp";

export interface NodeLatencyEntry {
  latencyMs: number | null;
  mode: string;
}

export type LatencyClass = "good" | "warn" | "high" | "unknown";

const THRESHOLDS: Record<string, [number, number]> = { connect: [1300, 2500], tcp: [130, 250] };

export function latencyClass(entry: NodeLatencyEntry): LatencyClass {
  if (entry.latencyMs === null) return "unknown";
  const [good, warn] = THRESHOLDS[entry.mode] ?? THRESHOLDS.tcp;
  if (entry.latencyMs < good) return "good";
  return entry.latencyMs < warn ? "warn" : "high";
}

export const LATENCY_ICONS: Record<LatencyClass, string> = {
  good: "fa-rocket",
  warn: "fa-plane-up",
  high: "fa-car-side",
  unknown: "fa-circle-question",
};

/** The badge of a row, or null when the row shows none. */
export function latencyBadge(
  entry: NodeLatencyEntry | null | undefined,
  placeholder: string,
): { text: string; cls: LatencyClass } | null {
  if (!entry || !entry.mode) return null;
  if (entry.latencyMs === null) return { text: placeholder, cls: "unknown" };
  const suffix = entry.mode === "connect" ? " (RTT)" : " (TCP)";
  return { text: `${entry.latencyMs} ms${suffix}`, cls: latencyClass(entry) };
}

/** A reply value as an entry's latency: rounded when a finite number above 0, else null. */
export function toLatencyMs(value: unknown): number | null {
  return typeof value === "number" && Number.isFinite(value) && value > 0 ? Math.round(value) : null;
}

const TAG_SEPARATORS = /[,\uff0c;\uff1b|/\\\r\n]+/;

export function tagPictureKeys(tag: string): { key: string; label: string }[] {
  const seen = new Set<string>();
  const keys: { key: string; label: string }[] = [];
  for (const piece of tag.split(TAG_SEPARATORS)) {
    const label = piece.trim();
    if (!label) continue;
    const key = label.toLowerCase().replace(/[^a-z0-9_]/g, "");
    if (!key || seen.has(key)) continue;
    seen.add(key);
    keys.push({ key, label });
  }
  return keys;
}

export function tagPictureUrls(tag: string, prefix: string): { url: string; label: string }[] {
  const base = prefix.trim();
  if (!base) return [];
  return tagPictureKeys(tag).map(({ key, label }) => ({ url: base + encodeURIComponent(key), label }));
}

/** The flag code of a country text: two letters a to z, lower case. */
export function flagCode(country: string | null | undefined): string | null {
  const code = (country ?? "").trim().toLowerCase();
  if (code === "uk") return "gb";
  return /^[a-z]{2}$/.test(code) ? code : null;
}
