// Pure rules of the connectivity test: candidate parsing, address voting,
// probe grading, ISP naming, exit grouping and request markers.

export type ValueStatus = "loading" | "ready" | "failed" | "unavailable" | "unreachable" | "unsupported";
export type Level = "good" | "warn" | "high" | "unknown";
export type Stability = "stable" | "fair" | "unstable" | "unknown";

export const STUN_BATCH_SIZE = 3;
export const STUN_SERVER_LIMIT = 4;
export const STUN_GATHER_TIMEOUT_MS = 5000;
export const REACHABILITY_CONCURRENCY = 2;
export const PROBES_PER_SITE = 10;
export const FAILED_PROBE_MS = 8000;
export const EXIT_TRACE_CONCURRENCY = 5;
export const PROBE_GOOD_BELOW_MS = 1300;
export const PROBE_WARN_BELOW_MS = 2500;
export const STABILITY_FAIR_FAILURE_RATIO = 0.15;
export const STABILITY_FAIR_VARIATION = 0.28;
export const STABILITY_UNSTABLE_FAILURE_RATIO = 0.45;
export const STABILITY_UNSTABLE_VARIATION = 0.6;

export interface ProbeSample {
  duration: number | null;
  level: Level;
}

export const FILLER_SAMPLE: ProbeSample = { duration: null, level: "unknown" };

export interface ProbeSummary {
  attemptCount: number;
  successCount: number;
  successRatePercent: number | null;
  successRateLevel: Level;
  stabilityState: Stability;
  stabilityLevel: Level;
}

export interface LocalAddressState {
  ip: string;
  asn: string;
  isp: string;
  country: string;
  countryCode: string;
  region: string;
  ipStatus: ValueStatus;
  asnStatus: ValueStatus;
  ispStatus: ValueStatus;
  countryStatus: ValueStatus;
  regionStatus: ValueStatus;
}

export interface ReachabilityRow {
  id: string;
  name: string;
  logo: string;
  testUrl: string;
  probes: ProbeSample[];
  averageMs: number | null;
  status: ValueStatus;
}

export interface ExitRouteRow {
  id: string;
  name: string;
  trace: string;
  logo: string;
  ip: string;
  isp: string;
  country: string;
  countryCode: string;
  ipStatus: ValueStatus;
  ispStatus: ValueStatus;
  countryStatus: ValueStatus;
}

export interface ExitGroup {
  key: string;
  rows: ExitRouteRow[];
  ip: string;
  isp: string;
  country: string;
  countryCode: string;
  ispStatus: ValueStatus;
  countryStatus: ValueStatus;
}

export function initialLocalAddress(): LocalAddressState {
  return {
    ip: "", asn: "", isp: "", country: "", countryCode: "", region: "",
    ipStatus: "loading", asnStatus: "loading", ispStatus: "loading", countryStatus: "loading", regionStatus: "loading",
  };
}

export function localAddressWithStatus(status: ValueStatus): LocalAddressState {
  return { ...initialLocalAddress(), ipStatus: status, asnStatus: status, ispStatus: status, countryStatus: status, regionStatus: status };
}

const IPV4_TEXT = /^[0-9.]+$/;
const IPV6_TEXT = /^[0-9a-fA-F:]+$/;

export function isIpv4Text(text: string): boolean {
  return IPV4_TEXT.test(text);
}

export function isIpv6Text(text: string): boolean {
  return IPV6_TEXT.test(text) && text.includes(":");
}

export function parseSrflxCandidate(line: string): string | null {
  const fields = line.trim().split(/\s+/);
  if (fields.length < 8) return null;
  const typ = fields.indexOf("typ");
  if (typ < 0 || fields[typ + 1] !== "srflx") return null;
  const address = fields[4];
  return IPV4_TEXT.test(address) || IPV6_TEXT.test(address) ? address : null;
}

export function canonicalIpAddress(text: string): string {
  const value = text.trim().toLowerCase();
  if (!isIpv6Text(value)) return value;
  const halves = value.split("::");
  if (halves.length > 2) return value;
  const groupsOf = (part: string) => (part === "" ? [] : part.split(":"));
  let groups: string[];
  if (halves.length === 2) {
    const head = groupsOf(halves[0]);
    const tail = groupsOf(halves[1]);
    const missing = 8 - head.length - tail.length;
    if (missing < 1) return value;
    groups = [...head, ...Array<string>(missing).fill("0"), ...tail];
  } else {
    groups = value.split(":");
    if (groups.length !== 8) return value;
  }
  if (!groups.every((g) => /^[0-9a-f]{1,4}$/.test(g))) return value;
  return groups.map((g) => g.replace(/^0+(?=.)/, "")).join(":");
}

export function majorityAddress(addresses: string[]): string | null {
  const counts = new Map<string, number>();
  for (const a of addresses) counts.set(a, (counts.get(a) ?? 0) + 1);
  const need = Math.floor(addresses.length / 2);
  for (const [address, count] of counts) if (count > need) return address;
  return null;
}

export function probeLevel(duration: number | null | undefined): Level {
  if (typeof duration !== "number" || !Number.isFinite(duration)) return "high";
  if (duration <= 0) return "unknown";
  if (duration < PROBE_GOOD_BELOW_MS) return "good";
  if (duration < PROBE_WARN_BELOW_MS) return "warn";
  return "high";
}

function isFiller(sample: ProbeSample): boolean {
  return sample.duration === null && sample.level === "unknown";
}

export function summarizeProbes(samples: ProbeSample[]): ProbeSummary {
  const attempts = samples.filter((s) => !isFiller(s));
  const successes = attempts
    .map((s) => s.duration)
    .filter((d): d is number => typeof d === "number" && Number.isFinite(d) && d > 0);
  const attemptCount = attempts.length;
  const successCount = successes.length;
  if (attemptCount === 0) {
    return { attemptCount, successCount, successRatePercent: null, successRateLevel: "unknown", stabilityState: "unknown", stabilityLevel: "unknown" };
  }
  const ratio = successCount / attemptCount;
  const successRatePercent = Math.round(ratio * 100);
  const successRateLevel: Level = ratio >= 0.9 ? "good" : ratio >= 0.6 ? "warn" : "high";
  let stabilityState: Stability;
  if (attemptCount < 3) stabilityState = "unknown";
  else if (successCount === 0) stabilityState = "unstable";
  else {
    const mean = successes.reduce((a, b) => a + b, 0) / successCount;
    const sd = Math.sqrt(successes.reduce((a, d) => a + (d - mean) ** 2, 0) / successCount);
    const variation = mean === 0 ? 0 : sd / mean;
    const failureRatio = 1 - ratio;
    if (failureRatio >= STABILITY_UNSTABLE_FAILURE_RATIO || variation >= STABILITY_UNSTABLE_VARIATION) stabilityState = "unstable";
    else if (failureRatio >= STABILITY_FAIR_FAILURE_RATIO || variation >= STABILITY_FAIR_VARIATION) stabilityState = "fair";
    else stabilityState = "stable";
  }
  const stabilityLevel: Level = { stable: "good", fair: "warn", unstable: "high", unknown: "unknown" }[stabilityState] as Level;
  return { attemptCount, successCount, successRatePercent, successRateLevel, stabilityState, stabilityLevel };
}

/** Cuts the samples to one series and fills the rest with filler marks. */
export function fillProbeSamples(samples: ProbeSample[]): ProbeSample[] {
  const cut = samples.slice(0, PROBES_PER_SITE);
  while (cut.length < PROBES_PER_SITE) cut.push(FILLER_SAMPLE);
  return cut;
}

/** Mean of the counted times (a failed request counts FAILED_PROBE_MS), halves up. */
export function averageProbeMs(samples: ProbeSample[]): number {
  const counted = samples.map((s) => (s.duration === null ? FAILED_PROBE_MS : s.duration));
  return Math.round(counted.reduce((a, b) => a + b, 0) / counted.length);
}

export function mergeIspNames(isp: unknown, asnOrganization: unknown): string {
  const a = typeof isp === "string" ? isp.trim() : "";
  const b = typeof asnOrganization === "string" ? asnOrganization.trim() : "";
  if (a && b) return a.toLowerCase() === b.toLowerCase() ? a : `${a} - ${b}`;
  return a || b;
}

export function groupExitRoutes(rows: ExitRouteRow[]): ExitGroup[] {
  const groups = new Map<string, ExitGroup>();
  for (const row of rows) {
    if (!row.ip) continue;
    const key = `ip:${row.ip}`;
    const group = groups.get(key);
    if (!group) {
      groups.set(key, {
        key, rows: [row], ip: row.ip, isp: row.isp, country: row.country, countryCode: row.countryCode,
        ispStatus: row.ispStatus, countryStatus: row.countryStatus,
      });
      continue;
    }
    group.rows.push(row);
    if (!group.isp && row.isp) {
      group.isp = row.isp;
      group.ispStatus = row.ispStatus;
    }
    if (!group.country && row.country) {
      group.country = row.country;
      group.countryCode = row.countryCode;
      group.countryStatus = row.countryStatus;
    }
  }
  return [...groups.values()];
}

export function makeCheckerMarker(now: number = Date.now()): string {
  const uuid = typeof crypto !== "undefined" && typeof crypto.randomUUID === "function" ? crypto.randomUUID() : null;
  return uuid ? `${now}_${uuid}` : `${now}_${Math.random().toString(36).slice(2, 12)}`;
}

export function appendMarker(url: string, name: string, marker: string = makeCheckerMarker()): string {
  return `${url}${url.includes("?") ? "&" : "?"}${name}=${encodeURIComponent(marker)}`;
}

function trimmedText(value: unknown): string {
  return typeof value === "string" ? value.trim() : "";
}

export function parseStunServers(document: unknown): string[] {
  if (!Array.isArray(document)) return [];
  return document.filter((v): v is string => typeof v === "string" && v.trim() !== "").map((v) => v.trim());
}

export function parseReachabilitySites(document: unknown): ReachabilityRow[] {
  if (!Array.isArray(document)) return [];
  return document.map((entry, index) => {
    const e = typeof entry === "object" && entry !== null ? (entry as Record<string, unknown>) : {};
    return {
      id: `reachable:${index}`,
      name: trimmedText(e.name) || "-",
      logo: trimmedText(e.logo),
      testUrl: trimmedText(e.test_url),
      probes: [],
      averageMs: null,
      status: "loading",
    };
  });
}

export function parseExitServices(document: unknown): ExitRouteRow[] {
  if (!Array.isArray(document)) return [];
  return document.map((entry, index) => {
    const e = typeof entry === "object" && entry !== null ? (entry as Record<string, unknown>) : {};
    return {
      id: `split:${index}`,
      name: trimmedText(e.name) || "-",
      trace: trimmedText(e.trace),
      logo: trimmedText(e.logo),
      ip: "", isp: "", country: "", countryCode: "",
      ipStatus: "loading", ispStatus: "loading", countryStatus: "loading",
    };
  });
}
