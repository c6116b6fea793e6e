// The main window's model of the user's packages, the selected package's nodes
// and the current selection (routing mode, package, node). The core owns the
// persisted selection; the page mirrors it through "selection:get",
// "selection:set" and "selection:onChange".
import { useCallback, useEffect, useMemo, useRef, useState, type MutableRefObject } from "react";
import type { UserSelectionRecord } from "./bridge";

export const ROUTING_MODES = ["mode.direct", "mode.split", "mode.smart", "mode.global"] as const;
export type RoutingMode = (typeof ROUTING_MODES)[number];
export const DEFAULT_ROUTING_MODE: RoutingMode = "mode.smart";

export function isRoutingMode(value: unknown): value is RoutingMode {
  return typeof value === "string" && (ROUTING_MODES as readonly string[]).includes(value);
}

/** "mode.smart" -> "home.mode.smart"; the tooltip key adds ".tooltip". */
export function routingModeLabelKey(mode: RoutingMode): string {
  return `home.mode.${mode.slice("mode.".length)}`;
}

type Json = Record<string, unknown>;

function isPlainObject(value: unknown): value is Json {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function trimmedOrNull(value: unknown): string | null {
  if (typeof value !== "string") return null;
  const text = value.trim();
  return text ? text : null;
}

function finiteOrNull(value: unknown): number | null {
  return typeof value === "number" && Number.isFinite(value) ? value : null;
}

// ---- session records -------------------------------------------------------------

export interface LoginData {
  user: Json | null;
  packages: unknown[];
  purchasableProducts: unknown[];
  dynamicRateCases: Json;
  serverTimezone: string | null;
  packagesHash: string;
  responseAt: number | null;
}

export type SessionSummary = Pick<LoginData, "packagesHash" | "purchasableProducts" | "serverTimezone" | "user">;
export type SessionPackages = Pick<
  LoginData,
  "dynamicRateCases" | "packages" | "packagesHash" | "responseAt" | "serverTimezone"
>;

export function normalizeLoginData(data: unknown): LoginData {
  const d = isPlainObject(data) ? data : {};
  return {
    user: isPlainObject(d.user) ? d.user : null,
    packages: Array.isArray(d.packages) ? d.packages : [],
    purchasableProducts: Array.isArray(d.purchasableProducts) ? d.purchasableProducts : [],
    dynamicRateCases: isPlainObject(d.dynamicRateCases) ? d.dynamicRateCases : {},
    serverTimezone: trimmedOrNull(d.serverTimezone),
    packagesHash: typeof d.packagesHash === "string" ? d.packagesHash : "",
    responseAt: finiteOrNull(d.responseAt),
  };
}

export function normalizeSessionSummary(data: unknown): SessionSummary {
  const { packagesHash, purchasableProducts, serverTimezone, user } = normalizeLoginData(data);
  return { packagesHash, purchasableProducts, serverTimezone, user };
}

export function normalizeSessionPackages(data: unknown): SessionPackages {
  const { dynamicRateCases, packages, packagesHash, responseAt, serverTimezone } = normalizeLoginData(data);
  return { dynamicRateCases, packages, packagesHash, responseAt, serverTimezone };
}

// ---- numbers -----------------------------------------------------------------------

/** A finite number, or a text whose trimmed form is a finite decimal (blank reads as 0). */
export function readNumber(value: unknown): number | null {
  if (typeof value === "number") return Number.isFinite(value) ? value : null;
  if (typeof value === "string") {
    const text = value.trim();
    if (text !== "" && !/^[+-]?(\d+\.?\d*|\.\d+)(e[+-]?\d+)?$/i.test(text)) return null;
    const n = Number(text);
    return Number.isFinite(n) ? n : null;
  }
  return null;
}

/** Like readNumber, but a blank text is no number (package sid, selection productSid). */
export function readSid(value: unknown): number | null {
  if (typeof value === "string" && value.trim() === "") return null;
  return readNumber(value);
}

export function multiplierText(value: number): string {
  if (Number.isInteger(value)) return `${value}x`;
  return `${String(Number((Math.round(value * 100 + Number.EPSILON * 100) / 100).toFixed(2)))}x`;
}

// ---- time periods ------------------------------------------------------------------

export type ServerZone = { kind: "local" } | { kind: "offset"; minutes: number } | { kind: "iana"; name: string };

function isTimeZoneName(name: string): boolean {
  try {
    new Intl.DateTimeFormat("en-US", { timeZone: name });
    return true;
  } catch {
    return false;
  }
}

export function parseServerTimezone(zone: unknown): ServerZone {
  if (typeof zone !== "string" || zone.trim() === "") return { kind: "local" };
  const raw = zone.trim();
  const upper = raw.toUpperCase().replace(/^(GMT|UTC)/, "");
  if (upper === "Z") return { kind: "offset", minutes: 0 };
  const m = /^([+-])(\d{1,2})(?::?(\d{2}))?$/.exec(upper);
  if (m) {
    const hours = Number(m[2]);
    const minutes = m[3] === undefined ? 0 : Number(m[3]);
    if (hours <= 23 && minutes <= 59) return { kind: "offset", minutes: (m[1] === "-" ? -1 : 1) * (hours * 60 + minutes) };
  }
  if (isTimeZoneName(raw)) return { kind: "iana", name: raw };
  return { kind: "local" };
}

/** The zone's offset from UTC in minutes at an instant, from its short offset name. */
function zoneOffsetMinutes(name: string, instant: number): number | null {
  try {
    const part = new Intl.DateTimeFormat("en-US", { timeZone: name, timeZoneName: "shortOffset" })
      .formatToParts(new Date(instant))
      .find((p) => p.type === "timeZoneName")?.value;
    if (!part) return null;
    if (part === "GMT" || part === "UTC") return 0;
    const m = /^(?:GMT|UTC)([+-])(\d{1,2})(?::(\d{2}))?$/.exec(part);
    if (!m) return null;
    return (m[1] === "-" ? -1 : 1) * (Number(m[2]) * 60 + (m[3] ? Number(m[3]) : 0));
  } catch {
    return null;
  }
}

function zoneToday(name: string, now: Date): { year: number; month: number; day: number } | null {
  try {
    const parts = new Intl.DateTimeFormat("en-US", {
      timeZone: name,
      year: "numeric",
      month: "numeric",
      day: "numeric",
    }).formatToParts(now);
    const get = (type: string) => Number(parts.find((p) => p.type === type)?.value);
    const result = { year: get("year"), month: get("month"), day: get("day") };
    return Number.isFinite(result.year) && Number.isFinite(result.month) && Number.isFinite(result.day) ? result : null;
  } catch {
    return null;
  }
}

const pad2 = (n: number) => String(n).padStart(2, "0");
const CLOCK_TIME = /\b(\d{1,2}):([0-5]\d)(?::([0-5]\d))?\b/g;

/** Rewrites every clock time of a period text from the server's zone into the viewer's. */
export function convertServerTimesToLocal(text: string, serverTimezone: unknown, now: Date = new Date()): string {
  const zone = parseServerTimezone(serverTimezone);
  if (zone.kind === "local") return text;
  let day: { year: number; month: number; day: number } | null;
  if (zone.kind === "offset") {
    const shifted = new Date(now.getTime() + zone.minutes * 60_000);
    day = { year: shifted.getUTCFullYear(), month: shifted.getUTCMonth() + 1, day: shifted.getUTCDate() };
  } else {
    day = zoneToday(zone.name, now);
    if (!day) return text;
  }
  const today = day;
  return text.replace(CLOCK_TIME, (whole, h: string, mi: string, s: string | undefined) => {
    const hours = Number(h);
    // "24:00" ends the server's day: it converts as that day's next midnight, and
    // stays "24:00" where it lands on the viewer's midnight. Other hours past 23
    // are no clock time.
    const endOfDay = hours === 24 && mi === "00" && (s === undefined || s === "00");
    if (hours > 23 && !endOfDay) return whole;
    const wall = Date.UTC(today.year, today.month - 1, today.day, hours, Number(mi), s ? Number(s) : 0);
    let instant: number;
    if (zone.kind === "offset") {
      instant = wall - zone.minutes * 60_000;
    } else {
      const first = zoneOffsetMinutes(zone.name, wall);
      if (first === null) return whole;
      instant = wall - first * 60_000;
      const second = zoneOffsetMinutes(zone.name, instant);
      if (second === null) return whole;
      if (second !== first) instant = wall - second * 60_000;
    }
    const local = new Date(instant);
    const midnight = local.getHours() === 0 && local.getMinutes() === 0 && local.getSeconds() === 0;
    const hhmm = endOfDay && midnight ? "24:00" : `${pad2(local.getHours())}:${pad2(local.getMinutes())}`;
    return s === undefined ? hhmm : `${hhmm}:${pad2(local.getSeconds())}`;
  });
}

// ---- nodes -------------------------------------------------------------------------

export interface DynamicRateRule {
  period: string;
  rateText: string;
}

export interface NodeDisplay {
  id: string;
  name: string;
  tag: string;
  countryCode: string | null;
  nodeTypeLabel: string | null;
  tls: string | null;
  network: string | null;
  encryption: string | null;
  rateText: string;
  rateSource: "dynamic" | "traffic";
  dynamicRateRules: DynamicRateRule[];
  speedLimit: number | null;
}

export interface NodeFallbackTexts {
  unnamedNode: string;
  noTag: string;
}

const NODE_TYPE_LABELS: Readonly<Record<string, string>> = {
  vmess: "VM",
  vless: "VL",
  shadowsocks: "SS",
  socks: "S5",
  http: "HP",
  anytls: "AN",
  hysteria2: "HY",
};

function dynamicCaseCandidates(value: unknown): string[] {
  const out: string[] = [];
  const push = (text: string) => {
    if (!out.includes(text)) out.push(text);
  };
  if (typeof value === "number") {
    if (Number.isFinite(value)) push(String(value));
    return out;
  }
  if (typeof value !== "string") return out;
  for (const piece of value.split(/[,\uFF0C;\uFF1B|/\\\s]+/)) {
    const text = piece.trim();
    if (!text) continue;
    push(text);
    const n = readNumber(text);
    if (n !== null) push(String(n));
  }
  return out;
}

function caseName(entry: unknown): string | null {
  return isPlainObject(entry) ? trimmedOrNull(entry.name) : null;
}

function findDynamicCase(value: unknown, cases: Json): Json | null {
  const candidates = dynamicCaseCandidates(value);
  for (const key of candidates) {
    if (Object.prototype.hasOwnProperty.call(cases, key) && caseName(cases[key])) return cases[key] as Json;
  }
  const numbers = candidates.map(readNumber).filter((n): n is number => n !== null);
  if (numbers.length === 0) return null;
  for (const [key, entry] of Object.entries(cases)) {
    const n = readNumber(key);
    if (n !== null && numbers.includes(n) && caseName(entry)) return entry as Json;
  }
  return null;
}

function dynamicRules(rule: unknown, serverTimezone: string | null, now: Date): DynamicRateRule[] {
  if (!isPlainObject(rule)) return [];
  const rows: DynamicRateRule[] = [];
  for (const [period, rate] of Object.entries(rule)) {
    const n = readNumber(rate);
    if (!period.trim() || n === null) continue;
    rows.push({ period: convertServerTimesToLocal(period, serverTimezone, now), rateText: multiplierText(n) });
  }
  return rows;
}

export function resolveNodeRate(
  node: Json,
  cases: Json,
  serverTimezone: string | null,
  now: Date = new Date(),
): Pick<NodeDisplay, "rateText" | "rateSource" | "dynamicRateRules"> {
  const caseValue = node.dynamic_rate_case;
  const present =
    (typeof caseValue === "number" && Number.isFinite(caseValue)) ||
    (typeof caseValue === "string" && caseValue.trim() !== "");
  if (present) {
    const found = findDynamicCase(caseValue, cases);
    if (found) {
      return {
        rateText: caseName(found)!,
        rateSource: "dynamic",
        dynamicRateRules: dynamicRules(found.rule, serverTimezone, now),
      };
    }
  }
  const rate = readNumber(node.traffic_rate);
  return { rateText: rate !== null && rate > 0 ? multiplierText(rate) : "1x", rateSource: "traffic", dynamicRateRules: [] };
}

function speedLimitOf(node: Json, pkg: Json): number | null {
  const counts = (v: unknown) => {
    const n = readNumber(v);
    return n !== null && n >= 0 ? n : null;
  };
  const own = counts(node.speed_limit);
  const type = typeof node.type === "string" ? node.type.trim().toLowerCase() : "";
  const pkgLimit = counts(type === "shadowsocks" ? pkg.ss_speed_limit : pkg.other_speed_limit);
  if (own !== null && pkgLimit !== null) return Math.min(own, pkgLimit);
  return own ?? pkgLimit;
}

export function toNodeDisplay(
  raw: Json,
  pkg: Json,
  cases: Json,
  serverTimezone: string | null,
  fallback: NodeFallbackTexts,
  now: Date = new Date(),
): NodeDisplay | null {
  if (typeof raw.id !== "string" || raw.id === "") return null;
  const country = trimmedOrNull(raw.country)?.toUpperCase() ?? null;
  const type = typeof raw.type === "string" ? raw.type.trim().toLowerCase() : "";
  return {
    id: raw.id,
    name: trimmedOrNull(raw.name) ?? fallback.unnamedNode,
    tag: trimmedOrNull(raw.tag) ?? fallback.noTag,
    countryCode: country === "UK" ? "GB" : country,
    nodeTypeLabel: NODE_TYPE_LABELS[type] ?? null,
    tls: trimmedOrNull(raw.tls),
    network: trimmedOrNull(raw.network),
    encryption: trimmedOrNull(raw.encryption),
    ...resolveNodeRate(raw, cases, serverTimezone, now),
    speedLimit: speedLimitOf(raw, pkg),
  };
}

function improves(kept: NodeDisplay, next: NodeDisplay): boolean {
  return (
    (kept.rateSource === "traffic" && next.rateSource === "dynamic") ||
    (kept.speedLimit === null && next.speedLimit !== null) ||
    (kept.dynamicRateRules.length === 0 && next.dynamicRateRules.length > 0)
  );
}

export function buildNodeList(
  pkg: unknown,
  cases: unknown,
  serverTimezone: string | null,
  fallback: NodeFallbackTexts,
  now: Date = new Date(),
): NodeDisplay[] {
  if (!isPlainObject(pkg) || !Array.isArray(pkg.node)) return [];
  const caseTable = isPlainObject(cases) ? cases : {};
  const order: string[] = [];
  const byId = new Map<string, NodeDisplay>();
  for (const raw of pkg.node) {
    if (!isPlainObject(raw)) continue;
    const node = toNodeDisplay(raw, pkg, caseTable, serverTimezone, fallback, now);
    if (!node) continue;
    const kept = byId.get(node.id);
    if (!kept) {
      order.push(node.id);
      byId.set(node.id, node);
    } else if (improves(kept, node)) {
      byId.set(node.id, { ...kept, ...node });
    }
  }
  return order.map((id) => byId.get(id)!);
}

export function packageIndexBySid(packages: readonly unknown[], sid: unknown): number {
  const wanted = readSid(sid);
  if (wanted === null) return 0;
  const index = packages.findIndex((p) => isPlainObject(p) && readSid(p.sid) === wanted);
  return index < 0 ? 0 : index;
}

export interface NormalizedSelection {
  modeKey: RoutingMode;
  productSid: number | null;
  nodeId: string | null;
}

export function normalizeSelection(value: unknown): NormalizedSelection {
  const v = isPlainObject(value) ? value : {};
  return {
    modeKey: isRoutingMode(v.modeKey) ? v.modeKey : DEFAULT_ROUTING_MODE,
    productSid: readSid(v.productSid),
    nodeId: trimmedOrNull(v.nodeId),
  };
}

// ---- the hook ----------------------------------------------------------------------

export interface AuthenticatedSelectionData {
  packages: unknown;
  dynamicRateCases: unknown;
  serverTimezone: unknown;
  responseAt: unknown;
}

export interface UseSelectionStateOptions {
  isMountedRef: MutableRefObject<boolean>;
  isRendererVisible: boolean;
  fallbackTexts: NodeFallbackTexts;
  invalidateLatencyTest: () => void;
}

interface SelectionCore {
  packages: unknown[];
  dynamicRateCases: Json;
  serverTimezone: string | null;
  responseAt: number | null;
  selectedPackageIndex: number;
  requestedNodeId: string | null;
  selectedModeKey: RoutingMode;
}

const EMPTY_CORE: SelectionCore = {
  packages: [],
  dynamicRateCases: {},
  serverTimezone: null,
  responseAt: null,
  selectedPackageIndex: 0,
  requestedNodeId: null,
  selectedModeKey: DEFAULT_ROUTING_MODE,
};

function persistSelectionPatch(patch: Partial<UserSelectionRecord>): void {
  try {
    void window.app?.selection.set(patch).catch(() => undefined);
  } catch {
    // the reply and every failure are ignored
  }
}

async function readStoredSelection(): Promise<NormalizedSelection | null> {
  try {
    const reply = await window.app?.selection.get();
    return reply && reply.ok ? normalizeSelection(reply.data) : null;
  } catch {
    return null;
  }
}

function effectiveNode(nodes: NodeDisplay[], requested: string | null): NodeDisplay | null {
  return nodes.find((n) => n.id === requested) ?? nodes[0] ?? null;
}

export function useSelectionState({
  isMountedRef,
  isRendererVisible,
  fallbackTexts,
  invalidateLatencyTest,
}: UseSelectionStateOptions) {
  const [core, setCore] = useState<SelectionCore>(EMPTY_CORE);
  const invalidateRef = useRef(invalidateLatencyTest);
  invalidateRef.current = invalidateLatencyTest;
  const fallbackRef = useRef(fallbackTexts);
  fallbackRef.current = fallbackTexts;
  const coreRef = useRef(core);
  coreRef.current = core;

  const selectedPackage = (core.packages[core.selectedPackageIndex] as Json | undefined) ?? null;
  const nodes = useMemo(
    () => buildNodeList(selectedPackage, core.dynamicRateCases, core.serverTimezone, fallbackTexts),
    // the fallback texts are compared by value so a re-render with equal texts keeps the list
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [selectedPackage, core.dynamicRateCases, core.serverTimezone, fallbackTexts.unnamedNode, fallbackTexts.noTag],
  );
  const selectedNode = effectiveNode(nodes, core.requestedNodeId);

  const applySelectionFromCore = useCallback((value: unknown) => {
    invalidateRef.current();
    const selection = normalizeSelection(value);
    setCore((prev) => ({
      ...prev,
      selectedModeKey: selection.modeKey,
      selectedPackageIndex: packageIndexBySid(prev.packages, selection.productSid),
      requestedNodeId: selection.nodeId,
    }));
  }, []);

  const applyAuthenticatedSelectionState = useCallback(
    async (data: AuthenticatedSelectionData) => {
      invalidateRef.current();
      const packages = Array.isArray(data.packages) ? data.packages : [];
      const dynamicRateCases = isPlainObject(data.dynamicRateCases) ? data.dynamicRateCases : {};
      const serverTimezone = trimmedOrNull(data.serverTimezone);
      const responseAt = finiteOrNull(data.responseAt);
      const stored = (await readStoredSelection()) ?? { modeKey: DEFAULT_ROUTING_MODE, productSid: null, nodeId: null };
      if (!isMountedRef.current) return;
      const index = packageIndexBySid(packages, stored.productSid);
      const pkg = (packages[index] as Json | undefined) ?? null;
      const list = buildNodeList(pkg, dynamicRateCases, serverTimezone, fallbackRef.current);
      const chosen = effectiveNode(list, stored.nodeId);
      setCore({
        packages,
        dynamicRateCases,
        serverTimezone,
        responseAt,
        selectedPackageIndex: index,
        requestedNodeId: chosen?.id ?? null,
        selectedModeKey: stored.modeKey,
      });
      if (stored.nodeId === null && chosen) {
        persistSelectionPatch({ productSid: pkg ? readSid(pkg.sid) : null, nodeId: chosen.id });
      }
    },
    [isMountedRef],
  );

  const resetSelectionState = useCallback(() => {
    invalidateRef.current();
    setCore(EMPTY_CORE);
  }, []);

  const selectMode = useCallback((modeKey: RoutingMode) => {
    setCore((prev) => ({ ...prev, selectedModeKey: modeKey }));
    persistSelectionPatch({ modeKey });
  }, []);

  const selectNode = useCallback((node: NodeDisplay) => {
    setCore((prev) => ({ ...prev, requestedNodeId: node.id }));
    persistSelectionPatch({ nodeId: node.id });
  }, []);

  const selectPackage = useCallback((index: number) => {
    const current = coreRef.current;
    const pkg = current.packages[index];
    if (pkg === undefined) return;
    invalidateRef.current();
    const first =
      buildNodeList(pkg, current.dynamicRateCases, current.serverTimezone, fallbackRef.current)[0] ?? null;
    setCore((prev) => ({ ...prev, selectedPackageIndex: index, requestedNodeId: first?.id ?? null }));
    persistSelectionPatch({
      productSid: isPlainObject(pkg) ? readSid(pkg.sid) : null,
      nodeId: first?.id ?? null,
    });
  }, []);

  const persistSelection = useCallback((patch: Partial<UserSelectionRecord>) => persistSelectionPatch(patch), []);

  // While visible: follow the core's selection events, and re-read the stored
  // selection on becoming visible and whenever the package list is replaced.
  useEffect(() => {
    if (!isRendererVisible || !window.app) return undefined;
    return window.app.selection.onChange((payload) => {
      if (isMountedRef.current) applySelectionFromCore(payload?.selection);
    });
  }, [isRendererVisible, isMountedRef, applySelectionFromCore]);

  useEffect(() => {
    if (!isRendererVisible) return;
    let live = true;
    void readStoredSelection().then((selection) => {
      if (live && selection && isMountedRef.current) applySelectionFromCore(selection);
    });
    return () => {
      live = false;
    };
  }, [isRendererVisible, core.packages, isMountedRef, applySelectionFromCore]);

  return {
    packages: core.packages,
    selectedPackage,
    selectedPackageIndex: core.selectedPackageIndex,
    nodes,
    selectedNode,
    selectedNodeId: selectedNode?.id ?? null,
    selectedModeKey: core.selectedModeKey,
    serverTimezone: core.serverTimezone,
    responseAt: core.responseAt,
    applyAuthenticatedSelectionState,
    applySelectionFromCore,
    resetSelectionState,
    selectMode,
    selectNode,
    selectPackage,
    persistSelection,
  };
}

export type SelectionState = ReturnType<typeof useSelectionState>;
