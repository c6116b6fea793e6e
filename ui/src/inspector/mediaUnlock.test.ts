import { describe, expect, it } from "vitest";
import { EN_MESSAGES } from "../shared/i18n/messages/en-US";
import { createTranslator } from "../shared/i18n";
import { countUnlocked, groupOf, itemDetail, localizeDetail, placeholderItems, regionBadge, unlockedPercent, type MediaUnlockItem } from "./mediaUnlock";

const t = createTranslator(EN_MESSAGES);
const items = (counts: Record<string, number>): MediaUnlockItem[] =>
  Object.entries(counts).flatMap(([status, n]) =>
    Array.from({ length: n }, (_, i) => ({ id: `${status}${i}`, name: "", category: "ai", status })),
  );

describe("media unlock counting", () => {
  it.each([
    [{ unlocked: 13, originals_only: 2, blocked: 11 }, 15, "58%"],
    [{ pending: 26 }, 0, "0%"],
    [{ unlocked: 1, failed: 1 }, 1, "50%"],
    [{ unlocked: 1, restricted: 7 }, 1, "13%"],
    [{}, 0, "0%"],
  ])("%j gives %d unlocked, %s", (counts, unlocked, percent) => {
    expect(countUnlocked(items(counts))).toBe(unlocked);
    expect(unlockedPercent(items(counts))).toBe(percent);
  });
  it("26 pending placeholders in the core's order", () => {
    const list = placeholderItems();
    expect(list).toHaveLength(26);
    expect(list.every((item) => item.status === "pending")).toBe(true);
    expect([list[0].id, list[25].id]).toEqual(["chatgpt_web", "bilibili_hkmotw"]);
    expect(groupOf("weird")).toBe("regional");
  });
});

describe("region badges and details", () => {
  it.each([
    ["🇺🇸 US", "US"],
    ["HK/MO/TW", "HK/MO/TW"],
    ["HKHK", "HK"],
    ["Taiwan", "TAI"],
    ["jp", "JP"],
    ["/US/", "US"],
    ["🌐", "🌐"],
    ["", ""],
    [null, ""],
  ])("region %j gives %j", (region, badge) => {
    expect(regionBadge(region)).toBe(badge);
  });
  it.each([
    ["  IP Banned by Disney+ ", "IP Blocked / Banned"],
    ["Available (Assertion Verified)", "Assertion Verified"],
    ["Feature NOT SUPPORTED here", "Region Not Supported"],
    ["Geo Restricted / Banned", "Region Restricted"],
    ["Something restricted", "Region Restricted"],
    ["  curl: timeout  ", "curl: timeout"],
    ["", ""],
    [null, ""],
  ])("detail %j", (detail, text) => {
    expect(localizeDetail(detail, t)).toBe(text);
  });
});

describe("the detail line of a failed probe", () => {
  const ssl = "OpenSSL SSL_connect: SSL_ERROR_SYSCALL in connection to chatgpt.com:443";
  it.each([
    // Transport errors of the HTTP library: the user's words, the raw text kept.
    ["failed", ssl, "Connection failed", ssl],
    ["failed", "Could not resolve host: claude.ai", "Connection failed", "Could not resolve host: claude.ai"],
    ["failed", "Connection timed out after 8001 milliseconds", "Timed out", "Connection timed out after 8001 milliseconds"],
    ["failed", "Operation timed out", "Timed out", "Operation timed out"],
    // Failures the core already words for people stay as they are.
    ["failed", "HTTP 0_0", "Connection failed", "HTTP 0_0"],
    ["failed", "HTTP 503", "HTTP 503", null],
    ["failed", "HTTP 403_200", "HTTP 403_200", null],
    ["failed", "Server Error 502", "Server Error 502", null],
    ["failed", "Code -10403", "Code -10403", null],
    ["failed", "Rate Limited", "Rate Limited (Too Many Requests)", null],
    ["failed", "", "", null],
    // Only a failed probe's detail is reworded.
    ["unlocked", "curl: timeout", "curl: timeout", null],
  ] as const)("%s %j", (status, details, text, raw) => {
    expect(itemDetail({ status, details }, t)).toEqual({ text, raw });
  });
});
