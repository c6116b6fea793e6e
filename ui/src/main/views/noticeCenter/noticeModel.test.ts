import { describe, expect, it, vi } from "vitest";
import { announcementNeedsCount, announcementText, changelogEntries, claimDueInvoiceReminder, dueInvoiceCount, localDateText } from "./noticeModel";

describe("announcement text", () => {
  const only = (message: Record<string, string>) => ({ id: 1, message });
  it.each([
    [only({ russian: "Привет" }), "zh-CN", "Привет"],
    [only({ russian: "Привет" }), "en-US", "Привет"],
    [only({ chinese: "你好", english: "Hi", russian: "Привет" }), "ru-RU", "Привет"],
    [only({ chinese: "你好", english: " " }), "en-US", "你好"],
    [only({ chinese: " ", english: "", russian: "\n" }), "en-US", null],
    [{ id: 1, message: null }, "en-US", null],
    [only({ english: "  padded  " }), "en-US", "  padded  "],
  ])("%j in %s", (record, locale, text) => {
    expect(announcementText(record, locale)).toBe(text);
  });

  it.each([
    [{ id: 1, shownTimes: 0, notifyTimes: 2 }, true],
    [{ id: 1, shownTimes: 2, notifyTimes: 2 }, false],
    [{ id: 1, notifyTimes: 1 }, true],
    [{ shownTimes: 0, notifyTimes: 1 }, false],
  ])("counting %j: %s", (record, counted) => {
    expect(announcementNeedsCount(record)).toBe(counted);
  });
});

describe("changelog", () => {
  it.each([
    [{ "en-US": ["a"], "zh-CN": ["b"] }, "ru-RU", ["a"]],
    [{ "ru-RU": [], "en-US": ["a"] }, "ru-RU", null],
    [{ "ru-RU": null, "en-US": ["a"] }, "ru-RU", ["a"]],
    [{ "zh-CN": ["b"] }, "en-US", ["b"]],
    [{ "en-US": "text" }, "en-US", null],
    [null, "en-US", null],
  ])("%j in %s", (changelogs, locale, entries) => {
    expect(changelogEntries(changelogs, locale)).toEqual(entries);
  });
});

describe("due-invoice reminder", () => {
  const memory = () => {
    const map = new Map<string, string>();
    return { getItem: (k: string) => map.get(k) ?? null, setItem: (k: string, v: string) => void map.set(k, v) };
  };

  it.each([[3, 3], [2.9, 2], [-1, 0], ["3", 0], [null, 0]])("count %j reads %i", (value, count) => {
    expect(dueInvoiceCount(value)).toBe(count);
  });

  it("raises once per local day", () => {
    const storage = memory();
    const day1 = new Date(2026, 11, 17, 9, 0);
    expect(localDateText(day1)).toBe("Thu Dec 17 2026");
    expect(claimDueInvoiceReminder(storage, day1)).toBe(true);
    expect(claimDueInvoiceReminder(storage, new Date(2026, 11, 17, 23, 59))).toBe(false);
    expect(claimDueInvoiceReminder(storage, new Date(2026, 11, 18, 0, 1))).toBe(true);
  });

  it("raises anyway when storage fails, with a warning", () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const broken = { getItem: () => { throw new Error("denied"); }, setItem: () => {} };
    expect(claimDueInvoiceReminder(broken)).toBe(true);
    expect(claimDueInvoiceReminder(null)).toBe(true);
    expect(warn).toHaveBeenCalledWith("Failed to access localStorage:", expect.any(Error));
    warn.mockRestore();
  });
});
