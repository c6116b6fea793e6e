import { afterEach, describe, expect, it, vi } from "vitest";
import {
  buildAffiliateInviteUrl,
  buildPresenceActivity,
  daysUntilDate,
  findCatalogProduct,
  formatBitRate,
  formatBytes,
  formatRemainingPercent,
  formatRemainingTraffic,
  packageDisplayName,
  packageDueDateText,
  packageRemainingPercent,
  packageServiceLabel,
  productAverageMonthlyPrice,
  productDisplayName,
  remainingPercentColor,
  toFiniteNumber,
  toWebUrl,
  trafficResetText,
} from "./format";
import { EN_MESSAGES, createTranslator } from "./i18n";
import { BRAND_CONFIG } from "./brand";

const t = createTranslator(EN_MESSAGES);

describe("formatBytes", () => {
  it.each([
    [0, "0", "B"],
    [-5, "0", "B"],
    [Number.NaN, "0", "B"],
    [Number.POSITIVE_INFINITY, "0", "B"],
    ["1024", "0", "B"],
    [999, "999", "B"],
    [1023, "1023", "B"],
    [1024, "1.00", "KB"],
    [1152, "1.13", "KB"],
    [1536, "1.50", "KB"],
    [10_240, "10.0", "KB"],
    [99.5 * 1024, "99.5", "KB"],
    [100 * 1024, "100", "KB"],
    [1_048_575, "1024", "KB"],
    [1_048_576, "1.00", "MB"],
    [2 ** 50, "1024", "TB"],
  ])("%s bytes", (bytes, value, unit) => {
    expect(formatBytes(bytes)).toEqual({ value, unit });
  });
});

describe("formatBitRate", () => {
  it.each([
    [0, "0", "Mbps"],
    [-1, "0", "Mbps"],
    [Number.NaN, "0", "Mbps"],
    [1_500_000, "12", "Mbps"],
    [1_537_500, "12.3", "Mbps"],
    [6_250, "0.1", "Mbps"],
    [124_999_999, "1000", "Mbps"],
    [125_000_000, "1", "Gbps"],
    [156_250_000, "1.3", "Gbps"],
  ])("%s bytes/s", (rate, value, unit) => {
    expect(formatBitRate(rate)).toEqual({ value, unit });
  });
});

describe("number reading", () => {
  it.each([
    [3, 3],
    [" 4.5 ", 4.5],
    ["", null],
    ["  ", null],
    ["12abc", null],
    [null, null],
    [true, null],
    [{}, null],
    [Number.POSITIVE_INFINITY, null],
    ["Infinity", null],
  ])("toFiniteNumber(%j)", (value, expected) => {
    expect(toFiniteNumber(value)).toBe(expected);
  });
});

describe("package remaining share", () => {
  it.each([
    ["traffic fields", { all_traffic: 200, remaining_traffic: 50 }, 25, "25%", "var(--color-usage-warning)"],
    ["all_traffic 0 falls to percentage", { all_traffic: 0, remaining_traffic: 1, percentage: 0.25 }, 25, "25%", "var(--color-usage-warning)"],
    ["remaining above the allowance", { all_traffic: 10, remaining_traffic: 12 }, 120, "100%+", "var(--color-usage-ok)"],
    ["negative remaining", { all_traffic: 10, remaining_traffic: -1 }, -10, "0%", "var(--color-usage-low)"],
    ["used traffic", { transfer_enable: 100, upload: 30, download: 10 }, 60, "60%", "var(--color-usage-ok)"],
    ["exactly 40 is a warning", { percentage: 0.4 }, 40, "40%", "var(--color-usage-warning)"],
    ["exactly 15 is low", { percentage: 0.15 }, 15, "15%", "var(--color-usage-low)"],
    ["a half rounds up", { all_traffic: 200, remaining_traffic: 1 }, 0.5, "1%", "var(--color-usage-low)"],
    ["percentage above 1 is ignored", { percentage: 1.5 }, null, "--", "var(--color-usage-unknown)"],
    ["nothing usable", {}, null, "--", "var(--color-usage-unknown)"],
    ["no record", null, null, "--", "var(--color-usage-unknown)"],
  ])("%s", (_name, pkg, percent, label, color) => {
    const p = packageRemainingPercent(pkg);
    if (percent === null) expect(p).toBeNull();
    else expect(p).toBeCloseTo(percent, 9);
    expect(formatRemainingPercent(p)).toBe(label);
    expect(remainingPercentColor(p)).toBe(color);
  });

  it.each([
    [{ remaining_traffic: "12.345" }, "12.35 GB"],
    [{ remaining_traffic: 3 }, "3 GB"],
    [{ remaining_traffic: 12.5 }, "12.5 GB"],
    [{ remaining_traffic: 0.25 }, "0.25 GB"],
    [{}, "-- GB"],
  ])("remaining traffic %j", (pkg, text) => {
    expect(formatRemainingTraffic(pkg, t("common.valuePlaceholder"), t("common.gbSuffix"))).toBe(text);
  });
});

describe("package texts", () => {
  const catalog = [
    { pid: "7", name: "Plain", translations: { chinese: { name: "高级版" } } },
    { pid: 8, name: "Eight", translations: { english: { name: " Pro " }, russian: { name: "Про" } } },
  ];
  it.each([
    ["only a Chinese translation names it in every locale", { pid: 7, sid: 3 }, "en-US", "高级版-3"],
    ["locale order prefers its own language", { pid: "8", sid: 1 }, "ru-RU", "Про-1"],
    ["the plain catalog name is not used", { pid: 9, package_name: "Basic", sid: 5 }, "en-US", "Basic-5"],
    ["no double suffix", { package_name: "Premium-1024", sid: 1024 }, "en-US", "Premium-1024"],
    ["suffixed once", { package_name: "Premium", sid: "1024" }, "en-US", "Premium-1024"],
    ["fallback and no sid", {}, "en-US", "Unnamed product"],
  ] as const)("%s", (_name, pkg, locale, title) => {
    expect(packageDisplayName(pkg, catalog, locale, t("product.unnamed"))).toBe(title);
  });

  it("finds catalog products by numeric pid", () => {
    expect(findCatalogProduct("8", catalog)?.name).toBe("Eight");
    expect(findCatalogProduct("x", catalog)).toBeNull();
    expect(findCatalogProduct(8, [])).toBeNull();
    expect(productDisplayName({ name: " Shop " }, "zh-CN", "f")).toBe("Shop");
  });

  it.each([
    [{ service_remark_name: " Home " }, { kind: "remark", text: "Home" }],
    [{ sid: 12 }, { kind: "serviceId", text: "Service ID: 12" }],
    [{ sid: " 13 " }, { kind: "serviceId", text: "Service ID: 13" }],
    [{ sid: "  " }, null],
  ])("service label %j", (pkg, label) => {
    expect(packageServiceLabel(pkg, t)).toEqual(label);
  });

  it.each([
    [{ next_due_date: " 2026-09-01 " }, "Expiry: 2026-09-01"],
    [{ next_due_date: "1970-01-01" }, null],
    [{ next_due_date: "0000-00-00" }, null],
    [{ next_due_date: "2026-13-01" }, "Expiry: 2026-13-01"],
    [{ next_due_date: "01/09/2026" }, "Expiry: 01/09/2026"],
    [{}, null],
  ])("due date %j", (pkg, text) => {
    expect(packageDueDateText(pkg, t)).toBe(text);
  });

  it.each([
    [{ days_to_traffic_reset: 3 }, "Resets in 3 day(s)"],
    [{ days_to_traffic_reset: -3 }, "Resets in 0 day(s)"],
    [{ days_to_traffic_reset: 0.7 }, "Resets in 0 day(s)"],
    [{ days_to_traffic_reset: "5" }, "Resets in 5 day(s)"],
    [{}, "Available traffic reset time is unknown"],
  ])("reset line %j", (pkg, text) => {
    expect(trafficResetText(pkg, t)).toBe(text);
  });

  it.each([
    [{ average_monthly_price: "9.995", pricing: { USD: {}, EUR: {} } }, { price: "10.00", unit: "USD" }],
    [{ average_monthly_price: 3.125, pricing: { "¥": {} } }, { price: "3.13", unit: "¥" }],
    [{ average_monthly_price: 3 }, null],
    [{ pricing: { USD: {} } }, null],
    [{ average_monthly_price: "n/a", pricing: { USD: {} } }, null],
  ])("average monthly price %j", (product, result) => {
    expect(productAverageMonthlyPrice(product)).toEqual(result);
  });
});

describe("daysUntilDate", () => {
  const now = new Date(2026, 11, 17, 15, 30);
  it.each([
    ["2026-12-17", 0],
    ["2026-12-22", 5],
    ["2026-12-23", 6],
    ["2026-12-10", -7],
    ["2026-13-01", 15],
    [" 2027-01-01 ", 15],
    ["2026/12/22", null],
    ["", null],
    [undefined, null],
  ])("%j", (date, days) => {
    expect(daysUntilDate(date, now)).toBe(days);
  });
});

describe("links", () => {
  afterEach(() => vi.useRealTimers());

  it.each([
    ["https://example.com", "https://example.com/"],
    ["http://example.com/a?b=1", "http://example.com/a?b=1"],
    ["ftp://example.com", null],
    ["javascript:alert(1)", null],
    ["not a url", null],
    ["", null],
    [null, null],
  ])("toWebUrl(%j)", (text, url) => {
    expect(toWebUrl(text)).toBe(url);
  });

  it.each([
    [42, "https://shop.test/aff.php?aff=", "https://shop.test/aff.php?aff=42"],
    [42.9, "https://shop.test/aff.php?aff=", "https://shop.test/aff.php?aff=42"],
    [0, "https://shop.test/aff.php?aff=", null],
    [-3, "https://shop.test/aff.php?aff=", null],
    [42, "   ", null],
    [42, "ftp://shop.test/aff=", null],
  ])("invite link for %j", (id, prefix, url) => {
    expect(buildAffiliateInviteUrl(id, prefix)).toBe(url);
  });

  it("builds the brand invite link by default", () => {
    expect(buildAffiliateInviteUrl(42)).toBe(toWebUrl(`${BRAND_CONFIG.apiBaseUrl}/aff.php?aff=42`));
  });

  const input = {
    titleText: "VPN · Smart Mode · Started",
    subtitleText: "Auto-selecting the best node",
    websiteButtonText: "Visit Website",
    registerButtonText: "Register Now",
  };
  it.each([
    ["connecting carries no start", { state: "connecting", connectedAtMs: 5, affiliateInviteUrl: null }, undefined, 1],
    ["connected with 0 uses now", { state: "connected", connectedAtMs: 0, affiliateInviteUrl: null }, { start: 1000 }, 1],
    ["connected keeps its start", { state: "connected", connectedAtMs: 777, affiliateInviteUrl: "https://x.test/aff.php?aff=1" }, { start: 777 }, 2],
  ])("presence: %s", (_name, extra, timestamps, buttons) => {
    const activity = buildPresenceActivity({ ...input, ...extra }, () => 1000);
    expect(activity.details).toBe(input.titleText);
    expect(activity.state).toBe(input.subtitleText);
    expect(activity.timestamps).toEqual(timestamps);
    expect(activity.buttons?.length ?? 0).toBe(buttons);
  });
});
