// Version documents, announcements and the notice queue of the main window.

export interface VersionControlData {
  currentVersion?: unknown;
  minVersion?: unknown;
  latestVersion?: unknown;
  downloadUrl?: unknown;
  backupUrl?: unknown;
  deliveryMode?: unknown;
  changelogs?: unknown;
}

export interface VersionControlNotice {
  kind: "required" | "optional";
  currentVersion: string;
  minVersion: string;
  latestVersion: string;
  downloadUrl: string;
  backupUrl: string;
  deliveryMode: string;
}

export function parseVersionParts(value: unknown): number[] | null {
  if (typeof value !== "string") return null;
  const runs = value.match(/\d+/g);
  if (!runs) return null;
  const parts = runs.map((run) => Number.parseInt(run, 10));
  return parts.every(Number.isFinite) ? parts : null;
}

export function compareVersions(a: unknown, b: unknown): -1 | 0 | 1 | null {
  const pa = parseVersionParts(a);
  const pb = parseVersionParts(b);
  if (!pa || !pb) return null;
  for (let i = 0; i < Math.max(pa.length, pb.length); i += 1) {
    const x = pa[i] ?? 0;
    const y = pb[i] ?? 0;
    if (x !== y) return x < y ? -1 : 1;
  }
  return 0;
}

const text = (value: unknown) => (typeof value === "string" ? value : "");

export function classifyVersionControl(data: VersionControlData | null | undefined): VersionControlNotice | null {
  if (!data || typeof data !== "object") return null;
  const c1 = compareVersions(data.currentVersion, data.minVersion);
  const c2 = compareVersions(data.currentVersion, data.latestVersion);
  if (c1 === null || c2 === null) return null;
  const kind = c1 < 0 ? "required" : c2 < 0 ? "optional" : null;
  if (!kind) return null;
  return {
    kind,
    currentVersion: text(data.currentVersion),
    minVersion: text(data.minVersion),
    latestVersion: text(data.latestVersion),
    downloadUrl: text(data.downloadUrl),
    backupUrl: text(data.backupUrl),
    deliveryMode: text(data.deliveryMode),
  };
}

const MESSAGE_ORDER: Record<string, string[]> = {
  "zh-CN": ["chinese", "english", "russian"],
  "ru-RU": ["russian", "english", "chinese"],
};

export function pickAnnouncementMessage(locale: string, message: unknown): string | null {
  if (!message || typeof message !== "object") return null;
  const order = MESSAGE_ORDER[locale] ?? ["english", "chinese", "russian"];
  for (const key of order) {
    const value = (message as Record<string, unknown>)[key];
    if (typeof value === "string" && value.trim()) return value.trim();
  }
  return null;
}

export interface AnnouncementNotice {
  id: string;
  message: string;
  notifyTimes: number;
  shownTimes: number;
}

function count(value: unknown): number {
  const n = typeof value === "number" ? value : Number.NaN;
  return Number.isFinite(n) ? Math.max(0, Math.trunc(n)) : 0;
}

export function normalizeAnnouncement(data: unknown, locale: string): AnnouncementNotice | null {
  if (!data || typeof data !== "object") return null;
  const record = data as Record<string, unknown>;
  const message = pickAnnouncementMessage(locale, record.message);
  const notifyTimes = count(record.notifyTimes);
  const shownTimes = count(record.shownTimes);
  if (!message || notifyTimes === 0 || shownTimes >= notifyTimes) return null;
  return { id: String(record.id ?? ""), message, notifyTimes, shownTimes };
}

// ---- notice queue -----------------------------------------------------------

export type NoticeEntry =
  | { key: "due-invoices"; kind: "due-invoices"; priority: 10; count: number }
  | { key: "version-control-optional"; kind: "version-control-optional"; priority: 20; notice: VersionControlNotice }
  | { key: string; kind: "client-announcement"; priority: 30; notice: AnnouncementNotice }
  | { key: "runtime-config-changed"; kind: "runtime-config-changed"; priority: 40 };

export interface NoticeState {
  baseQueue: NoticeEntry[];
  versionControlNotice: VersionControlNotice | null;
}

export type NoticeAction =
  | { type: "runtime-config-changed" }
  | { type: "due-invoices-detected"; count: number }
  | { type: "version-control-detected"; notice: VersionControlNotice | null }
  | { type: "client-announcement-detected"; notice: AnnouncementNotice | null; previousKey: string | null }
  | { type: "dismiss-notice"; key: string }
  | { type: "dismiss-version-control-notice" };

export const INITIAL_NOTICE_STATE: NoticeState = { baseQueue: [], versionControlNotice: null };

function upsert(queue: NoticeEntry[], entry: NoticeEntry): NoticeEntry[] {
  const index = queue.findIndex((e) => e.key === entry.key);
  if (index < 0) return [...queue, entry];
  const next = [...queue];
  next[index] = entry;
  return next;
}

export function noticeReducer(state: NoticeState, action: NoticeAction): NoticeState {
  switch (action.type) {
    case "runtime-config-changed":
      return { ...state, baseQueue: upsert(state.baseQueue, { key: "runtime-config-changed", kind: "runtime-config-changed", priority: 40 }) };
    case "due-invoices-detected":
      return { ...state, baseQueue: upsert(state.baseQueue, { key: "due-invoices", kind: "due-invoices", priority: 10, count: action.count }) };
    case "version-control-detected":
      return { ...state, versionControlNotice: action.notice };
    case "client-announcement-detected": {
      let queue = action.previousKey === null ? state.baseQueue : state.baseQueue.filter((e) => e.key !== action.previousKey);
      if (action.notice)
        queue = upsert(queue, { key: `client-announcement:${action.notice.id}`, kind: "client-announcement", priority: 30, notice: action.notice });
      return { ...state, baseQueue: queue };
    }
    case "dismiss-notice":
      return { ...state, baseQueue: state.baseQueue.filter((e) => e.key !== action.key) };
    case "dismiss-version-control-notice":
      return { ...state, versionControlNotice: null };
  }
}

export function visibleQueue(state: NoticeState): NoticeEntry[] {
  const notice = state.versionControlNotice;
  if (notice?.kind !== "optional") return state.baseQueue;
  return [...state.baseQueue, { key: "version-control-optional", kind: "version-control-optional", priority: 20, notice }];
}

/** The entry with the lowest priority; the earliest among equals. */
export function queueHead(queue: readonly NoticeEntry[]): NoticeEntry | null {
  let head: NoticeEntry | null = null;
  for (const entry of queue) if (!head || entry.priority < head.priority) head = entry;
  return head;
}
