// The connections tab's own model of the engine's connection list: one record
// changed by one reducer, plus the pure derivations the list is drawn from.

export interface ConnectionMetadata {
  host?: string | null;
  sniffHost?: string | null;
  destinationIp?: string | null;
  destinationPort?: string | number | null;
  sourceIp?: string | null;
  sourcePort?: string | number | null;
  process?: string | null;
  processPath?: string | null;
  network?: string | null;
  type?: string | null;
  [key: string]: unknown;
}

export interface ConnectionRecord {
  id: string;
  uploadBytes?: number;
  downloadBytes?: number;
  startedAt?: string | null;
  outbound?: string | null;
  chains?: string[];
  rule?: string | null;
  rulePayload?: string | null;
  metadata?: ConnectionMetadata;
  [key: string]: unknown;
}

export interface LiveConnection extends ConnectionRecord {
  uploadRateBytes: number;
  downloadRateBytes: number;
  closedAtMs?: number;
}

export interface ConnectionSnapshot {
  sampledAtMs?: number;
  state?: "connected" | "disconnected" | "error" | string;
  uploadTotalBytes?: unknown;
  downloadTotalBytes?: unknown;
  connections?: ConnectionRecord[];
  errorCode?: string | null;
}

export const SORT_OPTIONS = [
  "time_desc",
  "time_asc",
  "down_rate_desc",
  "up_rate_desc",
  "down_total_desc",
  "up_total_desc",
  "process_asc",
] as const;
export type SortOption = (typeof SORT_OPTIONS)[number];
export const INTERVAL_OPTIONS = [500, 1000, 2000] as const;
export const CLOSED_HISTORY_LIMIT = 100;

export interface InspectorConnectionsState {
  activeById: Map<string, LiveConnection>;
  liveSnapshot: LiveConnection[];
  visibleSnapshot: LiveConnection[];
  closedHistory: LiveConnection[];
  lastSampledAtMs: number | null;
  paused: boolean;
  filterText: string;
  tab: "active" | "closed";
  connectionState: string;
  errorCode: string | null;
  totalUploadRateBytes: number;
  totalDownloadRateBytes: number;
  totalUploadBytes: number;
  totalDownloadBytes: number;
  sortOption: SortOption | string;
  groupByProcess: boolean;
  intervalMs: number;
}

export function createInitialConnectionsState(): InspectorConnectionsState {
  return {
    activeById: new Map(),
    liveSnapshot: [],
    visibleSnapshot: [],
    closedHistory: [],
    lastSampledAtMs: null,
    paused: false,
    filterText: "",
    tab: "active",
    connectionState: "connected",
    errorCode: null,
    totalUploadRateBytes: 0,
    totalDownloadRateBytes: 0,
    totalUploadBytes: 0,
    totalDownloadBytes: 0,
    sortOption: "time_desc",
    groupByProcess: false,
    intervalMs: 1000,
  };
}

export type ConnectionsAction =
  | { type: "RECEIVE_SNAPSHOT"; payload: ConnectionSnapshot }
  | { type: "SET_PAUSED"; payload: boolean }
  | { type: "SET_FILTER"; payload: string }
  | { type: "SET_TAB"; payload: "active" | "closed" }
  | { type: "SET_SORT"; payload: SortOption | string }
  | { type: "SET_GROUP_BY_PROCESS"; payload: boolean }
  | { type: "SET_INTERVAL"; payload: number }
  | { type: "REMOVE_CLOSED"; payload: { id: string } }
  | { type: "CLEAR_CLOSED_HISTORY" }
  | { type: "OPTIMISTIC_CLOSE_ACTIVE"; payload: { id: string } }
  | { type: "ROLLBACK_CLOSE_ACTIVE"; payload: { id: string } }
  | { type: "TICK_TIME" };

const isNumber = (value: unknown): value is number => typeof value === "number" && Number.isFinite(value);
const bytesOf = (value: unknown): number => (isNumber(value) ? value : 0);

function rate(current: unknown, previous: unknown, elapsedSeconds: number): number {
  const grown = Math.max(bytesOf(current) - bytesOf(previous), 0);
  return Math.floor(grown / elapsedSeconds + 0.5);
}

function closedCopy(record: LiveConnection, closedAtMs: number): LiveConnection {
  return { ...record, uploadRateBytes: 0, downloadRateBytes: 0, closedAtMs };
}

function receiveSnapshot(state: InspectorConnectionsState, snapshot: ConnectionSnapshot): InspectorConnectionsState {
  const now = isNumber(snapshot.sampledAtMs) && snapshot.sampledAtMs !== 0 ? snapshot.sampledAtMs : Date.now();
  const errorCode = typeof snapshot.errorCode === "string" && snapshot.errorCode !== "" ? snapshot.errorCode : null;
  if (snapshot.state === "error") return { ...state, connectionState: "error", errorCode };

  const elapsed = Math.max((now - (state.lastSampledAtMs ?? now)) / 1000, 0.1);
  const activeById = new Map<string, LiveConnection>();
  const liveSnapshot: LiveConnection[] = [];
  let totalUploadRateBytes = 0;
  let totalDownloadRateBytes = 0;
  let uploadSum = 0;
  let downloadSum = 0;
  for (const record of Array.isArray(snapshot.connections) ? snapshot.connections : []) {
    const previous = state.activeById.get(record.id);
    const live: LiveConnection = {
      ...record,
      uploadRateBytes: previous ? rate(record.uploadBytes, previous.uploadBytes, elapsed) : 0,
      downloadRateBytes: previous ? rate(record.downloadBytes, previous.downloadBytes, elapsed) : 0,
    };
    delete live.closedAtMs;
    activeById.set(record.id, live);
    liveSnapshot.push(live);
    totalUploadRateBytes += live.uploadRateBytes;
    totalDownloadRateBytes += live.downloadRateBytes;
    uploadSum += bytesOf(record.uploadBytes);
    downloadSum += bytesOf(record.downloadBytes);
  }

  const newlyClosed: LiveConnection[] = [];
  for (const [id, record] of state.activeById) {
    if (!activeById.has(id)) newlyClosed.push(closedCopy(record, now));
  }
  const closedHistory = [...newlyClosed, ...state.closedHistory.filter((record) => !activeById.has(record.id))].slice(
    0,
    CLOSED_HISTORY_LIMIT,
  );

  return {
    ...state,
    activeById,
    liveSnapshot,
    visibleSnapshot: state.paused ? state.visibleSnapshot : liveSnapshot,
    closedHistory,
    lastSampledAtMs: now,
    connectionState: typeof snapshot.state === "string" ? snapshot.state : "connected",
    errorCode,
    totalUploadRateBytes,
    totalDownloadRateBytes,
    totalUploadBytes: isNumber(snapshot.uploadTotalBytes) ? snapshot.uploadTotalBytes : uploadSum,
    totalDownloadBytes: isNumber(snapshot.downloadTotalBytes) ? snapshot.downloadTotalBytes : downloadSum,
  };
}

function optimisticClose(state: InspectorConnectionsState, id: string): InspectorConnectionsState {
  const record = state.activeById.get(id);
  const activeById = new Map(state.activeById);
  activeById.delete(id);
  const liveSnapshot = state.liveSnapshot.filter((item) => item.id !== id);
  const visibleSnapshot = state.paused ? state.visibleSnapshot.filter((item) => item.id !== id) : liveSnapshot;
  const closedHistory = record
    ? [closedCopy(record, Date.now()), ...state.closedHistory.filter((item) => item.id !== id)].slice(
        0,
        CLOSED_HISTORY_LIMIT,
      )
    : state.closedHistory;
  return { ...state, activeById, liveSnapshot, visibleSnapshot, closedHistory };
}

function rollbackClose(state: InspectorConnectionsState, id: string): InspectorConnectionsState {
  const record = state.closedHistory.find((item) => item.id === id);
  if (!record) return state;
  const activeById = new Map(state.activeById);
  activeById.set(id, record);
  const liveSnapshot = [record, ...state.liveSnapshot.filter((item) => item.id !== id)];
  const visibleSnapshot = state.paused
    ? [record, ...state.visibleSnapshot.filter((item) => item.id !== id)]
    : liveSnapshot;
  return {
    ...state,
    activeById,
    liveSnapshot,
    visibleSnapshot,
    closedHistory: state.closedHistory.filter((item) => item.id !== id),
  };
}

export function connectionsReducer(
  state: InspectorConnectionsState,
  action: ConnectionsAction,
): InspectorConnectionsState {
  switch (action.type) {
    case "RECEIVE_SNAPSHOT":
      return receiveSnapshot(state, action.payload ?? {});
    case "SET_PAUSED":
      return {
        ...state,
        paused: action.payload,
        visibleSnapshot: action.payload ? state.visibleSnapshot : state.liveSnapshot,
      };
    case "SET_FILTER":
      return { ...state, filterText: action.payload };
    case "SET_TAB":
      return { ...state, tab: action.payload };
    case "SET_SORT":
      return { ...state, sortOption: action.payload };
    case "SET_GROUP_BY_PROCESS":
      return { ...state, groupByProcess: action.payload };
    case "SET_INTERVAL":
      return { ...state, intervalMs: action.payload };
    case "REMOVE_CLOSED":
      return { ...state, closedHistory: state.closedHistory.filter((item) => item.id !== action.payload.id) };
    case "CLEAR_CLOSED_HISTORY":
      return { ...state, closedHistory: [] };
    case "OPTIMISTIC_CLOSE_ACTIVE":
      return optimisticClose(state, action.payload.id);
    case "ROLLBACK_CLOSE_ACTIVE":
      return rollbackClose(state, action.payload.id);
    case "TICK_TIME":
      return { ...state, visibleSnapshot: [...state.visibleSnapshot], closedHistory: [...state.closedHistory] };
    default:
      return state;
  }
}

// ---- derivations -------------------------------------------------------------------

const lower = (value: unknown): string => (typeof value === "string" ? value.toLowerCase() : "");

export function filterConnections<T extends ConnectionRecord>(list: T[], filterText: string): T[] {
  const needle = (filterText ?? "").trim().toLowerCase();
  if (!needle) return list;
  return list.filter((record) => {
    const m = record.metadata ?? {};
    const fields = [
      m.host,
      m.sniffHost,
      m.destinationIp,
      m.sourceIp,
      m.process,
      m.processPath,
      record.rule,
      record.rulePayload,
      record.outbound,
      Array.isArray(record.chains) ? record.chains.join(" ") : "",
    ];
    return fields.some((field) => lower(field).includes(needle));
  });
}

function startTime(record: ConnectionRecord): number {
  const parsed = record.startedAt ? Date.parse(record.startedAt) : NaN;
  return Number.isFinite(parsed) ? parsed : 0;
}

function processSortKey(record: ConnectionRecord): string {
  const m = record.metadata ?? {};
  return m.process || m.host || m.destinationIp || "";
}

export function sortConnections<T extends LiveConnection>(list: T[], option: SortOption | string): T[] {
  const copy = [...list];
  const by = (key: (record: T) => number) => copy.sort((a, b) => key(b) - key(a));
  switch (option) {
    case "time_desc":
      return by(startTime);
    case "time_asc":
      return copy.sort((a, b) => startTime(a) - startTime(b));
    case "down_rate_desc":
      return by((r) => r.downloadRateBytes);
    case "up_rate_desc":
      return by((r) => r.uploadRateBytes);
    case "down_total_desc":
      return by((r) => bytesOf(r.downloadBytes));
    case "up_total_desc":
      return by((r) => bytesOf(r.uploadBytes));
    case "process_asc":
      return copy.sort((a, b) => processSortKey(a).localeCompare(processSortKey(b)));
    default:
      return copy;
  }
}

const KNOWN_PROCESSES: ReadonlyArray<[string, string[]]> = [
  ["Google Chrome", ["chrome.exe", "chrome"]],
  ["Microsoft Edge", ["msedge.exe", "msedge"]],
  ["Microsoft OneDrive", ["onedrive.exe", "onedrive"]],
  ["ChatGPT", ["chatgpt.exe", "chatgpt"]],
  ["Visual Studio Code", ["code.exe", "code"]],
  ["Telegram", ["telegram.exe", "telegram"]],
  ["Discord", ["discord.exe", "discord"]],
  ["WeChat", ["wechat.exe", "wechat", "weixin.exe", "weixin"]],
  ["QQ", ["qq.exe", "qq"]],
  ["Steam", ["steam.exe", "steam"]],
  ["Steam Web", ["steamwebhelper.exe"]],
  ["Spotify", ["spotify.exe", "spotify"]],
  ["Git", ["git.exe", "git"]],
  ["Node.js", ["node.exe", "node"]],
  ["PowerShell", ["powershell.exe", "powershell"]],
  ["Command Prompt", ["cmd.exe"]],
  ["cURL", ["curl.exe"]],
  ["Windows Service Host", ["svchost.exe"]],
  ["System", ["system"]],
  ["Mozilla Firefox", ["firefox.exe", "firefox"]],
  ["Brave Browser", ["brave.exe", "brave"]],
];
const KNOWN_PROCESS_NAMES = new Map<string, string>(
  KNOWN_PROCESSES.flatMap(([display, keys]) => keys.map((key) => [key, display] as [string, string])),
);
const LOOPBACK_NAMES = new Set(["127.0.0.1", "::1", "localhost"]);

function displayNameOf(name: string): string {
  return KNOWN_PROCESS_NAMES.get(name.toLowerCase()) ?? name.replace(/\.exe$/i, "");
}

export interface ProcessIdentity {
  displayName: string;
  iconKey: string;
}

export function resolveProcessIdentity(
  processName?: string | null,
  processPath?: string | null,
  sourceIp?: string | null,
): ProcessIdentity {
  const name = (processName ?? "").trim();
  if (name && !LOOPBACK_NAMES.has(name)) return { displayName: displayNameOf(name), iconKey: name };
  if (processPath) {
    const segments = processPath.split(/[/\\]/);
    const last = segments[segments.length - 1] ?? "";
    if (last) return { displayName: displayNameOf(last), iconKey: last };
  }
  const ip = sourceIp ?? "";
  if (ip === "" || ip === "127.0.0.1" || ip === "::1") return { displayName: "Local App", iconKey: "local_app" };
  return { displayName: `LAN (${ip})`, iconKey: "lan" };
}

export interface ProcessGroup<T extends LiveConnection = LiveConnection> {
  processKey: string;
  processName: string;
  processPath?: string;
  connections: T[];
  totalUploadRateBytes: number;
  totalDownloadRateBytes: number;
  totalUploadBytes: number;
  totalDownloadBytes: number;
}

export function groupConnectionsByProcess<T extends LiveConnection>(list: T[]): ProcessGroup<T>[] {
  const groups = new Map<string, ProcessGroup<T>>();
  for (const record of list) {
    const m = record.metadata ?? {};
    const identity = resolveProcessIdentity(m.process, m.processPath, m.sourceIp);
    const key =
      (m.process ?? "").trim().toLowerCase() ||
      (m.processPath ?? "").trim().toLowerCase() ||
      (m.sourceIp ?? "") ||
      identity.displayName;
    let group = groups.get(key);
    if (!group) {
      group = {
        processKey: key,
        processName: identity.displayName,
        processPath: m.processPath || undefined,
        connections: [],
        totalUploadRateBytes: 0,
        totalDownloadRateBytes: 0,
        totalUploadBytes: 0,
        totalDownloadBytes: 0,
      };
      groups.set(key, group);
    } else if (!group.processPath && m.processPath) {
      group.processPath = m.processPath;
    }
    group.connections.push(record);
    group.totalUploadRateBytes += record.uploadRateBytes;
    group.totalDownloadRateBytes += record.downloadRateBytes;
    group.totalUploadBytes += bytesOf(record.uploadBytes);
    group.totalDownloadBytes += bytesOf(record.downloadBytes);
  }
  return [...groups.values()].sort(
    (a, b) => b.totalDownloadRateBytes - a.totalDownloadRateBytes || b.connections.length - a.connections.length,
  );
}
