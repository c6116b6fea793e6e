// Texts of the notice center: the announcement counter and the changelog.

import { pickAnnouncementMessage } from "../../dialogs/versionControl";

export interface AnnouncementRecord {
  id?: unknown;
  message?: { chinese?: unknown; english?: unknown; russian?: unknown } | null;
  notifyTimes?: unknown;
  shownTimes?: unknown;
}

/** The announcement's text in the reader's language order, shown as sent. */
export function announcementText(record: AnnouncementRecord | null | undefined, locale: string): string | null {
  return pickAnnouncementMessage(locale, record?.message ?? null);
}

export function counterValue(value: unknown): number {
  return typeof value === "number" && Number.isFinite(value) ? value : 0;
}

export function announcementNeedsCount(record: AnnouncementRecord | null | undefined): boolean {
  if (!record || record.id === undefined || record.id === null) return false;
  return counterValue(record.shownTimes) < counterValue(record.notifyTimes);
}

export function changelogEntries(changelogs: unknown, locale: string): string[] | null {
  if (!changelogs || typeof changelogs !== "object") return null;
  const table = changelogs as Record<string, unknown>;
  for (const key of [locale, "en-US", "zh-CN"]) {
    const value = table[key];
    if (value === undefined || value === null) continue;
    return Array.isArray(value) && value.length > 0 ? value.map((v) => String(v)) : null;
  }
  return null;
}
