import { describe, expect, it } from "vitest";
import { announcementNeedsCount, announcementText, changelogEntries } from "./noticeModel";

describe("announcement text", () => {
  const only = (message: Record<string, string>) => ({ id: 1, message });
  it.each([
    [only({ russian: "Привет" }), "zh-CN", "Привет"],
    [only({ russian: "Привет" }), "en-US", "Привет"],
    [only({ chinese: "你好", english: "Hi", russian: "Привет" }), "ru-RU", "Привет"],
    [only({ chinese: "你好", english: " " }), "en-US", "你好"],
    [only({ chinese: " ", english: "", russian: "\n" }), "en-US", null],
    [{ id: 1, message: null }, "en-US", null],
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
