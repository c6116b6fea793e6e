import { describe, expect, it } from "vitest";
import { createTranslator } from "../../shared/i18n";
import { EN_MESSAGES } from "../../shared/i18n/messages/en-US";
import { RU_MESSAGES } from "../../shared/i18n/messages/ru-RU";
import { ZH_MESSAGES } from "../../shared/i18n/messages/zh-CN";
import {
  classifyVersionControl,
  compareVersions,
  INITIAL_NOTICE_STATE,
  normalizeAnnouncement,
  noticeReducer,
  parseVersionParts,
  pickAnnouncementMessage,
  queueHead,
  visibleQueue,
  type NoticeAction,
} from "./versionControl";
import { describeUpdateFailure, formatDownloadSpeed, nextTaskId, planDownloadOpening, resolveUpdateUrl, toBillingSitePath } from "./updateDownload";

describe("versions", () => {
  it.each([
    ["2.1.8-beta3", [2, 1, 8, 3]],
    ["v10", [10]],
    ["none", null],
    [7, null],
    ["9".repeat(400), null],
  ])("parseVersionParts %#", (value, parts) => expect(parseVersionParts(value)).toEqual(parts));

  it.each([
    ["2.1.10", "2.1.8", 1],
    ["2.1", "2.1.0", 0],
    ["2.1.8", "2.2", -1],
    ["x", "2.2", null],
  ])("compareVersions(%s, %s)", (a, b, r) => expect(compareVersions(a, b)).toBe(r));

  it.each([
    [{ currentVersion: "2.1.8", minVersion: "2.1.8", latestVersion: "2.1.10" }, "optional"],
    [{ currentVersion: "2.1.8", minVersion: "2.2", latestVersion: "2.2" }, "required"],
    [{ currentVersion: "2.1.8", minVersion: "2.0", latestVersion: "2.1.8" }, null],
    [{ currentVersion: "2.1.8", minVersion: "beta", latestVersion: "3" }, null],
    [null, null],
  ])("classifyVersionControl %#", (data, kind) => expect(classifyVersionControl(data)?.kind ?? null).toBe(kind));
});

describe("announcements", () => {
  const message = { chinese: " 中 ", english: "", russian: "ру" };
  it.each([
    ["zh-CN", "中"],
    ["en-US", "中"],
    ["ru-RU", "ру"],
  ])("%s picks %s", (locale, text) => expect(pickAnnouncementMessage(locale, message)).toBe(text));

  it.each([
    [{ id: "a", message, notifyTimes: 3, shownTimes: 3 }, null],
    [{ id: "a", message, notifyTimes: 3, shownTimes: 2 }, { id: "a", message: "ру", notifyTimes: 3, shownTimes: 2 }],
    [{ id: "a", message, notifyTimes: 2.9, shownTimes: -1 }, { id: "a", message: "ру", notifyTimes: 2, shownTimes: 0 }],
    [{ id: "a", message: { english: " " }, notifyTimes: 3, shownTimes: 0 }, null],
    [{ id: "a", message, notifyTimes: 0, shownTimes: 0 }, null],
  ])("normalizeAnnouncement %#", (data, result) => expect(normalizeAnnouncement(data, "ru-RU")).toEqual(result));
});

describe("notice queue", () => {
  const optional = classifyVersionControl({ currentVersion: "1", minVersion: "1", latestVersion: "2" });
  const run = (...actions: NoticeAction[]) => actions.reduce(noticeReducer, INITIAL_NOTICE_STATE);

  it("orders by priority and keeps one entry per key", () => {
    const state = run(
      { type: "runtime-config-changed" },
      { type: "client-announcement-detected", notice: { id: "7", message: "m", notifyTimes: 2, shownTimes: 0 }, previousKey: null },
      { type: "due-invoices-detected", count: 1 },
      { type: "due-invoices-detected", count: 4 },
      { type: "version-control-detected", notice: optional },
    );
    expect(visibleQueue(state).map((e) => e.key)).toEqual(["runtime-config-changed", "client-announcement:7", "due-invoices", "version-control-optional"]);
    expect(queueHead(visibleQueue(state))).toMatchObject({ key: "due-invoices", count: 4 });
    const later = noticeReducer(noticeReducer(state, { type: "dismiss-notice", key: "due-invoices" }), { type: "dismiss-notice", key: "absent" });
    expect(queueHead(visibleQueue(later))?.key).toBe("version-control-optional");
    expect(queueHead(visibleQueue(noticeReducer(later, { type: "dismiss-version-control-notice" })))?.key).toBe("client-announcement:7");
  });

  it("replaces the previous announcement", () => {
    const state = run(
      { type: "client-announcement-detected", notice: { id: "1", message: "a", notifyTimes: 2, shownTimes: 0 }, previousKey: null },
      { type: "client-announcement-detected", notice: { id: "2", message: "b", notifyTimes: 2, shownTimes: 0 }, previousKey: "client-announcement:1" },
    );
    expect(state.baseQueue.map((e) => e.key)).toEqual(["client-announcement:2"]);
    expect(run({ type: "client-announcement-detected", notice: null, previousKey: "client-announcement:2" }).baseQueue).toEqual([]);
  });
});

describe("update download helpers", () => {
  const base = "https://billing.example.test";
  it.each([
    ["", null],
    ["dl/setup.deb", `${base}/dl/setup.deb`],
    ["/dl/setup.deb", `${base}/dl/setup.deb`],
    ["https://cdn.example.test/a.deb", "https://cdn.example.test/a.deb"],
  ])("resolveUpdateUrl(%j)", (value, url) => expect(resolveUpdateUrl(value, `${base}/`)).toBe(url));

  it.each([
    [`${base}/index.php?rp=/x#top`, "index.php?rp=/x#top"],
    ["https://other.example.test/index.php", null],
    [`${base}/`, null],
    ["not a url", null],
  ])("toBillingSitePath(%j)", (value, path) => expect(toBillingSitePath(value, base)).toBe(path));

  it.each([
    [0, "0 B/s"],
    [-1, "0 B/s"],
    [512, "512.0 B/s"],
    [1572864, "1.5 MB/s"],
    [1024 ** 4, "1024.0 GB/s"],
  ])("formatDownloadSpeed(%d)", (speed, text) => expect(formatDownloadSpeed(speed)).toBe(text));

  it("task ids grow within one millisecond", () => {
    expect(nextTaskId(100, 100)).toBe(101);
    expect(nextTaskId(100, 500)).toBe(500);
  });

  it.each([
    ["https://cdn.example.test/a.deb", "", "", { kind: "download", downloadUrl: "https://cdn.example.test/a.deb", backupUrl: null }],
    ["a.deb", "b.deb", "", { kind: "download", downloadUrl: `${base}/a.deb`, backupUrl: `${base}/b.deb` }],
    [`${base}/rescue.php?x=1`, "", "rescue", { kind: "autoAuth", redirectPath: "rescue.php?x=1", fallbackUrl: `${base}/rescue.php?x=1` }],
    ["https://elsewhere.test/r", "", "rescue", { kind: "external", url: "https://elsewhere.test/r" }],
    [`${base}/index.php?rp=/knowledgebase/12/x.html`, "", "", { kind: "autoAuth", redirectPath: "index.php?rp=/knowledgebase/12/x.html", fallbackUrl: `${base}/index.php?rp=/knowledgebase/12/x.html` }],
    ["", "b", "", { kind: "none" }],
  ])("planDownloadOpening %#", (url, backup, mode, plan) => expect(planDownloadOpening(url, backup, mode, base)).toEqual(plan));
});

describe("update failure reasons", () => {
  // The fixed sentences the core sends with a failed update, as it sends them.
  const coreReasons = [
    "All download sources failed",
    "Download canceled",
    "Installer elevation was declined by the user",
    "The update package was not installed: the version information publishes no SHA-256 digest for it",
    "The update package was not installed: the downloaded file does not match its published SHA-256 digest",
    "The update package was not installed: the downloaded file could not be read to check it",
    "The update package was not installed: the file changed after the download and no longer matches its published SHA-256 digest",
  ];
  const tables = [
    ["en-US", EN_MESSAGES],
    ["zh-CN", ZH_MESSAGES],
    ["ru-RU", RU_MESSAGES],
  ] as const;

  it.each(tables)("reads every core reason in %s, each one distinct", (locale, table) => {
    const t = createTranslator(table);
    const texts = coreReasons.map((reason) => describeUpdateFailure(reason, t));
    for (const [i, text] of texts.entries()) {
      expect(text, coreReasons[i]).not.toMatch(/^versionControl\./);
      expect(text).not.toContain("{");
      if (locale !== "en-US") expect(text).not.toBe(describeUpdateFailure(coreReasons[i], createTranslator(EN_MESSAGES)));
    }
    expect(new Set(texts).size).toBe(coreReasons.length);
  });

  it.each([
    ["an unknown reason", "xdg-open could not open the installer (exit status: 3)"],
    ["an error already described", "Unable to connect to server. Please check network and retry."],
  ])("shows %s as it came", (_, reason) => {
    expect(describeUpdateFailure(reason, createTranslator(ZH_MESSAGES))).toBe(reason);
  });
});
