// Texts of the notice center: the announcement in the reader's language, the
// changelog, and the once-a-day rule of the due-invoice reminder.

export interface AnnouncementRecord {
  id?: unknown;
  message?: { chinese?: unknown; english?: unknown; russian?: unknown } | null;
  notifyTimes?: unknown;
  shownTimes?: unknown;
}

const ANNOUNCEMENT_ORDER: Record<string, ("chinese" | "english" | "russian")[]> = {
  "zh-CN": ["chinese", "english", "russian"],
  "ru-RU": ["russian", "english", "chinese"],
  "en-US": ["english", "chinese", "russian"],
};

export function announcementText(record: AnnouncementRecord | null | undefined, locale: string): string | null {
  const message = record?.message;
  if (!message || typeof message !== "object") return null;
  for (const key of ANNOUNCEMENT_ORDER[locale] ?? ANNOUNCEMENT_ORDER["en-US"]) {
    const text = message[key];
    if (typeof text === "string" && text.trim() !== "") return text;
  }
  return null;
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

/** A due-invoice count of the summary as a whole number of at least 0. */
export function dueInvoiceCount(value: unknown): number {
  return typeof value === "number" && Number.isFinite(value) ? Math.max(0, Math.trunc(value)) : 0;
}

export const DUE_INVOICE_NOTICE_KEY = "last_due_invoice_notice_date";

const WEEKDAYS = ["Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"];
const MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];

/** Today's local date as the reminder stores it, e.g. "Thu Dec 17 2026". */
export function localDateText(now: Date): string {
  return `${WEEKDAYS[now.getDay()]} ${MONTHS[now.getMonth()]} ${String(now.getDate()).padStart(2, "0")} ${now.getFullYear()}`;
}

/**
 * Whether the due-invoice reminder is raised today. Records the day when it is;
 * when storage fails the reminder is raised all the same.
 */
export function claimDueInvoiceReminder(storage: Pick<Storage, "getItem" | "setItem"> | null, now: Date = new Date()): boolean {
  const today = localDateText(now);
  try {
    if (!storage) throw new Error("localStorage is not available");
    if (storage.getItem(DUE_INVOICE_NOTICE_KEY) === today) return false;
    storage.setItem(DUE_INVOICE_NOTICE_KEY, today);
  } catch (error) {
    console.warn("Failed to access localStorage:", error);
  }
  return true;
}
