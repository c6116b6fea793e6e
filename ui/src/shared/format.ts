// Pure helpers that turn package and product records and raw numbers into
// display texts, and the link builders shared by the views.
import { BRAND_CONFIG } from "./brand";
import type { Locale, TranslateFn } from "./i18n";

export type PackageRecord = Record<string, unknown>;
export type ProductRecord = Record<string, unknown>;

export interface ValueWithUnit {
  value: string;
  unit: string;
}

// ---- reading values ------------------------------------------------------------

export function toFiniteNumber(value: unknown): number | null {
  if (typeof value === "number") return Number.isFinite(value) ? value : null;
  if (typeof value === "string" && value.trim() !== "") {
    const n = Number(value.trim());
    return Number.isFinite(n) ? n : null;
  }
  return null;
}

export function toNonEmptyText(value: unknown): string | null {
  if (typeof value !== "string") return null;
  const text = value.trim();
  return text ? text : null;
}

/** Fixed decimals with ties rounding up (away from the lower neighbour). */
export function toFixedHalfUp(value: number, decimals: number): string {
  const factor = 10 ** decimals;
  // The tiny epsilon keeps binary artefacts such as 1.005 * 100 = 100.49999 on the intended side.
  const scaled = Math.round(value * factor + Math.sign(value) * Number.EPSILON * factor * 8);
  return (scaled / factor).toFixed(decimals);
}

function roundHalfUp(value: number, decimals: number): number {
  return Number(toFixedHalfUp(value, decimals));
}

// ---- numbers -------------------------------------------------------------------

const BYTE_UNITS = ["B", "KB", "MB", "GB", "TB"] as const;

export function formatBytes(bytes: unknown): ValueWithUnit {
  if (typeof bytes !== "number" || !Number.isFinite(bytes) || bytes <= 0) return { value: "0", unit: "B" };
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < BYTE_UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  const decimals = unit === 0 || value >= 100 ? 0 : value >= 10 ? 1 : 2;
  return { value: toFixedHalfUp(value, decimals), unit: BYTE_UNITS[unit] };
}

export function formatBitRate(bytesPerSecond: unknown): ValueWithUnit {
  if (typeof bytesPerSecond !== "number" || !Number.isFinite(bytesPerSecond) || bytesPerSecond <= 0) {
    return { value: "0", unit: "Mbps" };
  }
  const bits = bytesPerSecond * 8;
  const [number, unit] = bits >= 1e9 ? [bits / 1e9, "Gbps"] : [bits / 1e6, "Mbps"];
  const text = toFixedHalfUp(number, 1);
  return { value: text.endsWith(".0") ? text.slice(0, -2) : text, unit };
}

// ---- products ------------------------------------------------------------------

export const PRODUCT_TEXT_LANGUAGE_ORDER: Readonly<Record<Locale, readonly string[]>> = Object.freeze({
  "zh-CN": ["chinese", "english", "russian"],
  "en-US": ["english", "chinese", "russian"],
  "ru-RU": ["russian", "english", "chinese"],
});

function asRecord(value: unknown): Record<string, unknown> | null {
  return typeof value === "object" && value !== null ? (value as Record<string, unknown>) : null;
}

export function findCatalogProduct(pid: unknown, catalog: unknown): ProductRecord | null {
  const wanted = toFiniteNumber(pid);
  if (wanted === null || !Array.isArray(catalog)) return null;
  for (const product of catalog) {
    const record = asRecord(product);
    if (record && toFiniteNumber(record.pid) === wanted) return record;
  }
  return null;
}

export function localizedProductText(product: unknown, locale: Locale, field: "name" | "description"): string | null {
  const translations = asRecord(asRecord(product)?.translations);
  if (!translations) return null;
  for (const language of PRODUCT_TEXT_LANGUAGE_ORDER[locale] ?? PRODUCT_TEXT_LANGUAGE_ORDER["en-US"]) {
    const text = toNonEmptyText(asRecord(translations[language])?.[field]);
    if (text) return text;
  }
  return null;
}

export function productDisplayName(product: unknown, locale: Locale, fallback: string): string {
  return localizedProductText(product, locale, "name") ?? toNonEmptyText(asRecord(product)?.name) ?? fallback;
}

export function productDescriptionHtml(product: unknown, locale: Locale, fallback: string): string {
  return (
    localizedProductText(product, locale, "description") ?? toNonEmptyText(asRecord(product)?.description) ?? fallback
  );
}

export function productAverageMonthlyPrice(product: unknown): { price: string; unit: string } | null {
  const record = asRecord(product);
  if (!record || !Object.prototype.hasOwnProperty.call(record, "average_monthly_price")) return null;
  const price = toFiniteNumber(record.average_monthly_price);
  const pricing = asRecord(record.pricing);
  const unit = pricing ? Object.keys(pricing)[0] : undefined;
  if (price === null || unit === undefined) return null;
  return { price: toFixedHalfUp(price, 2), unit };
}

// ---- packages ------------------------------------------------------------------

export function packageRemainingPercent(pkg: unknown): number | null {
  const p = asRecord(pkg) ?? {};
  const all = typeof p.all_traffic === "number" && Number.isFinite(p.all_traffic) ? p.all_traffic : null;
  const remaining =
    typeof p.remaining_traffic === "number" && Number.isFinite(p.remaining_traffic) ? p.remaining_traffic : null;
  if (all !== null && remaining !== null && all > 0) return (remaining / all) * 100;
  const percentage = typeof p.percentage === "number" && Number.isFinite(p.percentage) ? p.percentage : null;
  if (percentage !== null && percentage >= 0 && percentage <= 1) return percentage * 100;
  const total = typeof p.transfer_enable === "number" && Number.isFinite(p.transfer_enable) ? p.transfer_enable : null;
  const up = typeof p.upload === "number" && Number.isFinite(p.upload) ? p.upload : null;
  const down = typeof p.download === "number" && Number.isFinite(p.download) ? p.download : null;
  if (total !== null && total > 0 && up !== null && down !== null && up >= 0 && down >= 0) {
    return ((total - (up + down)) / total) * 100;
  }
  return null;
}

export function formatRemainingPercent(percent: number | null): string {
  if (percent === null) return "--";
  if (percent > 100) return "100%+";
  if (percent < 0) return "0%";
  return `${Math.floor(percent + 0.5)}%`;
}

export function remainingPercentColor(percent: number | null): string {
  if (percent === null) return "var(--color-usage-unknown)";
  if (percent > 40) return "var(--color-usage-ok)";
  if (percent > 15) return "var(--color-usage-warning)";
  return "var(--color-usage-low)";
}

export function formatRemainingTraffic(pkg: unknown, placeholder: string, suffix: string): string {
  const value = toFiniteNumber(asRecord(pkg)?.remaining_traffic);
  if (value === null) return `${placeholder} ${suffix}`;
  return `${String(roundHalfUp(value, 2))} ${suffix}`;
}

function sidText(value: unknown): string {
  if (typeof value === "number") return String(value).trim();
  if (typeof value === "string") return value.trim();
  if (value === null || value === undefined) return "";
  return String(value).trim();
}

export function packageDisplayName(pkg: unknown, catalog: unknown, locale: Locale, fallback: string): string {
  const p = asRecord(pkg) ?? {};
  const product = findCatalogProduct(p.pid, catalog);
  const base = (product && localizedProductText(product, locale, "name")) ?? toNonEmptyText(p.package_name) ?? fallback;
  const sid = sidText(p.sid);
  if (sid && !base.endsWith(`-${sid}`)) return `${base}-${sid}`;
  return base;
}

export type PackageServiceLabel = { kind: "remark"; text: string } | { kind: "serviceId"; text: string } | null;

export function packageServiceLabel(pkg: unknown, t: TranslateFn): PackageServiceLabel {
  const p = asRecord(pkg) ?? {};
  const remark = toNonEmptyText(p.service_remark_name);
  if (remark) return { kind: "remark", text: remark };
  let sid: string | null = null;
  if (typeof p.sid === "number" && Number.isFinite(p.sid)) sid = String(p.sid);
  else sid = toNonEmptyText(p.sid);
  return sid ? { kind: "serviceId", text: t("product.serviceId", { sid }) } : null;
}

const NO_DUE_DATES = new Set(["0000-00-00", "1970-01-01"]);

export function packageDueDateText(pkg: unknown, t: TranslateFn): string | null {
  const date = toNonEmptyText(asRecord(pkg)?.next_due_date);
  if (!date || NO_DUE_DATES.has(date)) return null;
  return t("product.dueDate", { date });
}

const DAY_MS = 86_400_000;

export function daysUntilDate(value: unknown, now: Date = new Date()): number | null {
  if (typeof value !== "string") return null;
  const match = /^(\d{4})-(\d{2})-(\d{2})$/.exec(value.trim());
  if (!match) return null;
  const date = new Date(Number(match[1]), Number(match[2]) - 1, Number(match[3]));
  const today = new Date(now.getFullYear(), now.getMonth(), now.getDate());
  return Math.ceil((date.getTime() - today.getTime()) / DAY_MS);
}

export function trafficResetText(pkg: unknown, t: TranslateFn): string {
  const value = toFiniteNumber(asRecord(pkg)?.days_to_traffic_reset);
  if (value === null) return t("product.resetDays.unknown");
  const days = Math.max(0, Math.floor(value));
  return t("product.resetDays.inDays", { daysText: t("common.daysAfter", { days }) });
}

// ---- links ---------------------------------------------------------------------

export function toWebUrl(text: unknown): string | null {
  if (typeof text !== "string" || text === "") return null;
  try {
    const url = new URL(text);
    return url.protocol === "http:" || url.protocol === "https:" ? url.toString() : null;
  } catch {
    return null;
  }
}

export function homePageLink(): string | null {
  return toWebUrl(BRAND_CONFIG.homePageUrl.trim());
}

export function buildAffiliateInviteUrl(
  affiliateId: unknown,
  prefix: string = BRAND_CONFIG.affiliatesUrlPrefix,
): string | null {
  if (typeof affiliateId !== "number" || !Number.isFinite(affiliateId) || affiliateId <= 0) return null;
  const base = typeof prefix === "string" ? prefix.trim() : "";
  if (!base) return null;
  return toWebUrl(`${base}${Math.trunc(affiliateId)}`);
}

export interface PresenceInput {
  state: string;
  titleText: string;
  subtitleText: string;
  websiteButtonText: string;
  registerButtonText: string;
  affiliateInviteUrl: string | null;
  connectedAtMs: number | null;
}

export interface PresenceActivity {
  details: string;
  state: string;
  buttons?: { label: string; url: string }[];
  timestamps?: { start: number };
}

export function buildPresenceActivity(input: PresenceInput, now: () => number = Date.now): PresenceActivity {
  const activity: PresenceActivity = { details: input.titleText, state: input.subtitleText };
  const buttons: { label: string; url: string }[] = [];
  const home = homePageLink();
  if (home) buttons.push({ label: input.websiteButtonText, url: home });
  const invite = toWebUrl(input.affiliateInviteUrl);
  if (invite) buttons.push({ label: input.registerButtonText, url: invite });
  if (buttons.length > 0) activity.buttons = buttons;
  if (input.state === "connected") {
    const start =
      typeof input.connectedAtMs === "number" && Number.isFinite(input.connectedAtMs) && input.connectedAtMs !== 0
        ? input.connectedAtMs
        : now();
    activity.timestamps = { start };
  }
  return activity;
}
