// The pages' one road to the core. Every view calls a method of `window.app`;
// each method sends one `ipc_invoke` request through the shell's page globals
// and hands the reply envelope back unchanged. Events from the core arrive
// through the shell's event commands.

export interface IpcError {
  code: string;
  message: string;
  details?: Record<string, unknown>;
}

export type IpcResponse<T = unknown> =
  | { ok: true; data: T; error: null }
  | { ok: false; data: null; error: IpcError };

export const IPC_CHANNELS = {
  APP_OPEN_EXTERNAL: "app:openExternal",
  APP_OPEN_TIME_SETTINGS: "app:openTimeSettings",
  APP_EDIT_CUSTOM_RULE_FILE: "app:editCustomRuleFile",
  APP_EXPORT_DIAGNOSTIC_LOGS: "app:exportDiagnosticLogs",
  APP_EXPORT_LIVE_CONFIG: "app:exportLiveConfig",
  APP_GET_DIAGNOSTIC_CAPABILITIES: "app:getDiagnosticCapabilities",
  APP_INSTALL_DOTNET: "app:installDotnet",
  APP_PERFORM_ONE_KEY_REPAIR: "app:performOneKeyRepair",
  APP_GET_LAN_IP_ADDRESSES: "app:getLanIpAddresses",
  APP_GET_LAN_FIREWALL_STATUS: "app:getLanFirewallStatus",
  APP_GET_AVATAR: "app:getAvatar",
  APP_GET_VERSION_CONTROL: "app:getVersionControl",
  APP_GET_CLIENT_ANNOUNCEMENT: "app:getClientAnnouncement",
  APP_MARK_CLIENT_ANNOUNCEMENT_SHOWN: "app:markClientAnnouncementShown",
  APP_CONSUME_STARTUP_AUTO_REFRESH: "app:consumeStartupAutoRefresh",
  APP_NOTIFY_BOOTSTRAP_COMPLETE: "app:notifyBootstrapComplete",
  APP_OPEN_CONNECTIONS_WINDOW: "app:openConnectionsWindow",
  APP_OPEN_INSPECTOR_WINDOW: "app:openInspectorWindow",
  APP_GET_INSPECTOR_TARGET_TAB: "app:getInspectorTargetTab",
  PROCESS_LIST_RUNNING_APPS: "process:listRunningApps",
  APP_GET_PROCESS_ICON: "app:getProcessIcon",
  APP_START_UPDATE_DOWNLOAD: "app:startUpdateDownload",
  APP_CANCEL_UPDATE_DOWNLOAD: "app:cancelUpdateDownload",
  AUTH_LOGIN: "auth:login",
  AUTH_GET_SESSION_SUMMARY: "auth:getSessionSummary",
  AUTH_GET_SESSION_PACKAGES: "auth:getSessionPackages",
  AUTH_REFRESH_SESSION_SUMMARY: "auth:refreshSessionSummary",
  AUTH_GET_AUTO_AUTH: "auth:getAutoAuth",
  AUTH_LOGOUT: "auth:logout",
  AUTH_GET_LOGIN_IDENTITY: "auth:getLoginIdentity",
  AUTH_SET_LOGIN_IDENTITY: "auth:setLoginIdentity",
  PRODUCT_LIST: "product:list",
  SINGBOX_DOWNLOAD_GET_STATUS: "singboxDownload:getStatus",
  SINGBOX_DOWNLOAD_ON_STATUS: "singboxDownload:onStatus",
  VPN_START: "vpn:start",
  VPN_STOP: "vpn:stop",
  VPN_TOGGLE: "vpn:toggle",
  VPN_GET_STATUS: "vpn:getStatus",
  VPN_GET_TRAFFIC: "vpn:getTraffic",
  VPN_SET_ERROR: "vpn:setError",
  VPN_ON_STATUS: "vpn:onStatus",
  NODE_LATENCY_TEST: "nodeLatency:test",
  NODE_LATENCY_UPLOAD_RESULTS: "nodeLatency:uploadResults",
  CONNECTIONS_START: "connections:start",
  CONNECTIONS_STOP: "connections:stop",
  CONNECTIONS_GET_SNAPSHOT: "connections:getSnapshot",
  CONNECTIONS_CLOSE: "connections:close",
  CONNECTIONS_CLOSE_ALL: "connections:closeAll",
  CONNECTIONS_CLOSE_MANY: "connections:closeMany",
  CONNECTIONS_ON_SNAPSHOT: "connections:onSnapshot",
  CHECKER_GET_CONFIG: "checker:getConfig",
  CHECKER_TRACE: "checker:trace",
  CHECKER_PROBE: "checker:probe",
  CHECKER_PROXY_CHAIN_LATENCY: "checker:proxyChainLatency",
  CHECKER_LOOKUP_IP: "checker:lookupIp",
  CHECKER_LOOKUP_IPV6: "checker:lookupIpv6",
  CHECKER_CHECK_MEDIA_UNLOCK: "checker:checkMediaUnlock",
  CHECKER_GET_BAIDU_TIME: "checker:getBaiduTime",
  SETTINGS_GET: "settings:get",
  SETTINGS_SET: "settings:set",
  SETTINGS_ON_CHANGE: "settings:onChange",
  SELECTION_GET: "selection:get",
  SELECTION_SET: "selection:set",
  SELECTION_ON_CHANGE: "selection:onChange",
  DISCORD_SYNC_PRESENCE: "discord:syncPresence",
  DISCORD_STOP: "discord:stop",
  WINDOW_MINIMIZE: "window:minimize",
  WINDOW_TOGGLE_MAXIMIZE: "window:toggleMaximize",
  WINDOW_CLOSE: "window:close",
  WINDOW_IS_MAXIMIZED: "window:isMaximized",
  WINDOW_ON_MAXIMIZE_CHANGE: "window:onMaximizeChange",
  WINDOW_SET_ALWAYS_ON_TOP: "window:setAlwaysOnTop",
  WINDOW_SET_TITLE: "window:setTitle",
  UWP_GET_APPS: "uwp:getApps",
  UWP_SET_LOOPBACK: "uwp:setLoopback",
  UWP_ENABLE_ALL: "uwp:enableAll",
} as const;

export type IpcChannel = (typeof IPC_CHANNELS)[keyof typeof IPC_CHANNELS];

// ---- the shell's page globals -------------------------------------------------

export type EventTarget = { kind: "Any" } | { kind: "AnyLabel"; label: string } | Record<string, unknown>;

export interface ShellEvent<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

interface ShellInternals {
  invoke(command: string, args?: unknown, options?: unknown): Promise<unknown>;
  transformCallback(callback: (event: ShellEvent) => void, once?: boolean): number;
}

interface ShellEventPluginInternals {
  unregisterListener(event: string, eventId: number): void;
}

declare global {
  interface Window {
    __TOVAN_INTERNALS__?: ShellInternals;
    __TOVAN_EVENT_PLUGIN_INTERNALS__?: ShellEventPluginInternals;
    app?: AppBridge;
  }
}

function internals(): ShellInternals {
  const shell = typeof window === "undefined" ? undefined : window.__TOVAN_INTERNALS__;
  if (!shell) throw new Error("The application shell is not available");
  return shell;
}

export type UnlistenFn = () => Promise<void>;
export type EventCallback<T> = (event: ShellEvent<T>) => void;
export interface ListenOptions {
  target?: string | EventTarget;
}

function toTarget(target: string | EventTarget | undefined): EventTarget {
  if (typeof target === "string") return { kind: "AnyLabel", label: target };
  return target ?? { kind: "Any" };
}

async function unlistenById(event: string, eventId: number): Promise<void> {
  window.__TOVAN_EVENT_PLUGIN_INTERNALS__?.unregisterListener(event, eventId);
  await internals().invoke("plugin:event|unlisten", { event, eventId });
}

export async function listen<T = unknown>(
  event: string,
  handler: EventCallback<T>,
  options?: ListenOptions,
): Promise<UnlistenFn> {
  const shell = internals();
  const handlerId = shell.transformCallback(handler as EventCallback<unknown>, false);
  const eventId = (await shell.invoke("plugin:event|listen", {
    event,
    target: toTarget(options?.target),
    handler: handlerId,
  })) as number;
  return () => unlistenById(event, eventId);
}

export async function once<T = unknown>(
  event: string,
  handler: EventCallback<T>,
  options?: ListenOptions,
): Promise<UnlistenFn> {
  return listen<T>(
    event,
    (e) => {
      void unlistenById(event, e.id);
      handler(e);
    },
    options,
  );
}

export async function emit(event: string, payload?: unknown): Promise<void> {
  await internals().invoke("plugin:event|emit", { event, payload });
}

export async function emitTo(target: string | EventTarget, event: string, payload?: unknown): Promise<void> {
  await internals().invoke("plugin:event|emit_to", { target: toTarget(target), event, payload });
}

/** The shell's own window events that the pages may listen to. */
export const TOVAN_WINDOW_EVENTS = {
  WINDOW_RESIZED: "tovan://resize",
  WINDOW_MOVED: "tovan://move",
  WINDOW_CLOSE_REQUESTED: "tovan://close-requested",
  WINDOW_DESTROYED: "tovan://destroyed",
  WINDOW_FOCUS: "tovan://focus",
  WINDOW_BLUR: "tovan://blur",
  WINDOW_THEME_CHANGED: "tovan://theme-changed",
} as const;

/** The event functions as one object, for modules loaded on demand. */
export const eventApi = { listen, once, emit, emitTo, TOVAN_WINDOW_EVENTS } as const;

// ---- invoke and subscribe -------------------------------------------------------

function invokeChannel<T = unknown>(channel: string, payload?: unknown): Promise<IpcResponse<T>> {
  return internals().invoke("ipc_invoke", { request: { channel, payload } }) as Promise<IpcResponse<T>>;
}

function subscribeChannelEvent<T>(event: string, callback: (payload: T) => void): () => void {
  let unlisten: UnlistenFn | null = null;
  let disposed = false;
  listen<T>(event, (e) => callback(e.payload)).then(
    (fn) => {
      if (disposed) void fn();
      else unlisten = fn;
    },
    (error: unknown) => {
      console.error(`[tovan-bridge] Failed to subscribe to ${event}`, error);
    },
  );
  return () => {
    disposed = true;
    if (unlisten) void unlisten();
  };
}

// ---- payloads the core answers with ------------------------------------------

export type VpnState = "connected" | "connecting" | "disconnected" | "error";

export interface VpnStatus {
  state: VpnState;
  detail: string | null;
  connectedAtMs: number | null;
  activeMixedPort?: number | null;
}

export interface VpnStatusEvent extends VpnStatus {
  ts: number;
}

export interface TrafficTotals {
  uploadTotalBytes: number;
  downloadTotalBytes: number;
  ts: number;
}

export interface UserSelectionRecord {
  modeKey: string;
  productSid: number | null;
  nodeId: string | null;
}

export type SettingsRecord = Record<string, unknown>;

type Reply<T = unknown> = Promise<IpcResponse<T>>;
type Unsubscribe = () => void;

export interface AppBridge {
  openExternal(payload: { url: string }): Reply;
  openTimeSettings(): Reply;
  editCustomRuleFile(payload: { type: "direct" | "proxy" | "block" }): Reply;
  exportDiagnosticLogs(): Reply;
  exportLiveConfig(): Reply;
  getDiagnosticCapabilities(): Reply;
  installDotnet(payload: { lang: string }): Reply;
  performOneKeyRepair(): Reply;
  getLanIpAddresses(): Reply;
  getLanFirewallStatus(payload: { port: number }): Reply;
  getAvatar(payload: { email: string; size: number }): Reply;
  getVersionControl(): Reply;
  getClientAnnouncement(): Reply;
  markClientAnnouncementShown(payload: { id: unknown }): Reply;
  consumeStartupAutoRefresh(): Reply;
  notifyBootstrapComplete(): Reply;
  openConnectionsWindow(): Reply;
  openInspectorWindow(payload: { tab: string }): Reply;
  getInspectorTargetTab(): Reply;
  getRunningApps(): Reply;
  getProcessIcon(payload: { path: string }): Reply;
  startUpdateDownload(payload: { downloadUrl: string; backupUrl?: string | null; taskId: number }): Reply;
  cancelUpdateDownload(payload: { taskId?: number }): Reply;
  auth: {
    login(payload: { email: string; password: string }): Reply;
    getSessionSummary(): Reply;
    getSessionPackages(): Reply;
    refreshSessionSummary(payload?: { checkRuntimeConfigChange: boolean }): Reply;
    getAutoAuth(payload: { redirectPath: string }): Reply;
    logout(): Reply;
    getLoginIdentity(): Reply;
    setLoginIdentity(payload: { email: string | null }): Reply;
  };
  product: { list(): Reply };
  singboxDownload: {
    getStatus(): Reply<{ isDownloading: boolean }>;
    onStatus(callback: (payload: { isDownloading: boolean; ts: number }) => void): Unsubscribe;
  };
  vpn: {
    start(payload: { profileId: string }): Reply<VpnStatus>;
    stop(): Reply<VpnStatus>;
    toggle(payload: { profileId: string }): Reply<VpnStatus>;
    getStatus(): Reply<VpnStatus>;
    getTraffic(): Reply<TrafficTotals>;
    setError(payload: { detail: string }): Reply;
    onStatus(callback: (payload: VpnStatusEvent) => void): Unsubscribe;
  };
  nodeLatency: {
    test(payload: { nodeIds: string[] }): Reply;
    uploadResults(payload: { tested_at: number; mode: string; latencies: Record<string, number | null> }): Reply;
  };
  connections: {
    start(payload: { intervalMs: number }): Reply;
    stop(): Reply;
    getSnapshot(): Reply;
    close(payload: { id: string }): Reply;
    closeAll(): Reply;
    closeMany(payload: unknown): Reply;
    onSnapshot(callback: (payload: unknown) => void): Unsubscribe;
  };
  checker: {
    getConfig(payload: { filename: string }): Reply;
    trace(payload: { url: string }): Reply;
    probe(payload: { url: string }): Reply;
    proxyChainLatency(): Reply;
    lookupIp(payload: { ip: string }): Reply;
    lookupIpv6(): Reply;
    checkMediaUnlock(): Reply;
    getBaiduTime(): Reply;
  };
  settings: {
    get(): Reply<SettingsRecord>;
    set(payload: SettingsRecord): Reply<SettingsRecord>;
    onChange(callback: (payload: { settings: SettingsRecord; ts: number }) => void): Unsubscribe;
  };
  selection: {
    get(): Reply<UserSelectionRecord>;
    set(payload: Partial<UserSelectionRecord>): Reply;
    onChange(callback: (payload: { selection: UserSelectionRecord; ts: number }) => void): Unsubscribe;
  };
  discord: {
    syncPresence(payload: { applicationId: string; activityJson: string }): Reply;
    stop(): Reply;
  };
  windowControls: {
    minimize(): Reply;
    toggleMaximize(): Reply;
    close(): Reply;
    isMaximized(): Reply<{ isMaximized: boolean }>;
    onMaximizeChange(callback: (payload: { isMaximized: boolean }) => void): Unsubscribe;
    setAlwaysOnTop(payload: { alwaysOnTop: boolean }): Reply;
    setTitle(payload: { title: string }): Reply;
  };
  uwp: {
    getApps(): Reply;
    setLoopback(payload: { sids: string[] }): Reply;
    enableAll(): Reply;
  };
}

const C = IPC_CHANNELS;

// Methods without a parameter send no payload; methods with one pass the
// argument through exactly as the view gave it.
/* eslint-disable @typescript-eslint/no-explicit-any */
const call = (channel: string) => () => invokeChannel<any>(channel);
const send = (channel: string) => (payload?: unknown) => invokeChannel<any>(channel, payload);
const on = (event: string) => (callback: (payload: any) => void) => subscribeChannelEvent(event, callback);
/* eslint-enable @typescript-eslint/no-explicit-any */

export function createAppBridge(): AppBridge {
  return {
    openExternal: send(C.APP_OPEN_EXTERNAL),
    openTimeSettings: call(C.APP_OPEN_TIME_SETTINGS),
    editCustomRuleFile: send(C.APP_EDIT_CUSTOM_RULE_FILE),
    exportDiagnosticLogs: call(C.APP_EXPORT_DIAGNOSTIC_LOGS),
    exportLiveConfig: call(C.APP_EXPORT_LIVE_CONFIG),
    getDiagnosticCapabilities: call(C.APP_GET_DIAGNOSTIC_CAPABILITIES),
    installDotnet: send(C.APP_INSTALL_DOTNET),
    performOneKeyRepair: call(C.APP_PERFORM_ONE_KEY_REPAIR),
    getLanIpAddresses: call(C.APP_GET_LAN_IP_ADDRESSES),
    getLanFirewallStatus: send(C.APP_GET_LAN_FIREWALL_STATUS),
    getAvatar: send(C.APP_GET_AVATAR),
    getVersionControl: call(C.APP_GET_VERSION_CONTROL),
    getClientAnnouncement: call(C.APP_GET_CLIENT_ANNOUNCEMENT),
    markClientAnnouncementShown: send(C.APP_MARK_CLIENT_ANNOUNCEMENT_SHOWN),
    consumeStartupAutoRefresh: call(C.APP_CONSUME_STARTUP_AUTO_REFRESH),
    notifyBootstrapComplete: call(C.APP_NOTIFY_BOOTSTRAP_COMPLETE),
    openConnectionsWindow: call(C.APP_OPEN_CONNECTIONS_WINDOW),
    openInspectorWindow: send(C.APP_OPEN_INSPECTOR_WINDOW),
    getInspectorTargetTab: call(C.APP_GET_INSPECTOR_TARGET_TAB),
    getRunningApps: call(C.PROCESS_LIST_RUNNING_APPS),
    getProcessIcon: send(C.APP_GET_PROCESS_ICON),
    startUpdateDownload: send(C.APP_START_UPDATE_DOWNLOAD),
    cancelUpdateDownload: send(C.APP_CANCEL_UPDATE_DOWNLOAD),
    auth: {
      login: send(C.AUTH_LOGIN),
      getSessionSummary: call(C.AUTH_GET_SESSION_SUMMARY),
      getSessionPackages: call(C.AUTH_GET_SESSION_PACKAGES),
      refreshSessionSummary: send(C.AUTH_REFRESH_SESSION_SUMMARY),
      getAutoAuth: send(C.AUTH_GET_AUTO_AUTH),
      logout: call(C.AUTH_LOGOUT),
      getLoginIdentity: call(C.AUTH_GET_LOGIN_IDENTITY),
      setLoginIdentity: send(C.AUTH_SET_LOGIN_IDENTITY),
    },
    product: { list: call(C.PRODUCT_LIST) },
    singboxDownload: {
      getStatus: call(C.SINGBOX_DOWNLOAD_GET_STATUS),
      onStatus: on(C.SINGBOX_DOWNLOAD_ON_STATUS),
    },
    vpn: {
      start: send(C.VPN_START),
      stop: call(C.VPN_STOP),
      toggle: send(C.VPN_TOGGLE),
      getStatus: call(C.VPN_GET_STATUS),
      getTraffic: call(C.VPN_GET_TRAFFIC),
      setError: send(C.VPN_SET_ERROR),
      onStatus: on(C.VPN_ON_STATUS),
    },
    nodeLatency: {
      test: send(C.NODE_LATENCY_TEST),
      uploadResults: send(C.NODE_LATENCY_UPLOAD_RESULTS),
    },
    connections: {
      start: send(C.CONNECTIONS_START),
      stop: call(C.CONNECTIONS_STOP),
      getSnapshot: call(C.CONNECTIONS_GET_SNAPSHOT),
      close: send(C.CONNECTIONS_CLOSE),
      closeAll: call(C.CONNECTIONS_CLOSE_ALL),
      closeMany: send(C.CONNECTIONS_CLOSE_MANY),
      onSnapshot: on(C.CONNECTIONS_ON_SNAPSHOT),
    },
    checker: {
      getConfig: send(C.CHECKER_GET_CONFIG),
      trace: send(C.CHECKER_TRACE),
      probe: send(C.CHECKER_PROBE),
      proxyChainLatency: call(C.CHECKER_PROXY_CHAIN_LATENCY),
      lookupIp: send(C.CHECKER_LOOKUP_IP),
      lookupIpv6: call(C.CHECKER_LOOKUP_IPV6),
      checkMediaUnlock: call(C.CHECKER_CHECK_MEDIA_UNLOCK),
      getBaiduTime: call(C.CHECKER_GET_BAIDU_TIME),
    },
    settings: {
      get: call(C.SETTINGS_GET),
      set: send(C.SETTINGS_SET),
      onChange: on(C.SETTINGS_ON_CHANGE),
    },
    selection: {
      get: call(C.SELECTION_GET),
      set: send(C.SELECTION_SET),
      onChange: on(C.SELECTION_ON_CHANGE),
    },
    discord: {
      syncPresence: send(C.DISCORD_SYNC_PRESENCE),
      stop: call(C.DISCORD_STOP),
    },
    windowControls: {
      minimize: call(C.WINDOW_MINIMIZE),
      toggleMaximize: call(C.WINDOW_TOGGLE_MAXIMIZE),
      close: call(C.WINDOW_CLOSE),
      isMaximized: call(C.WINDOW_IS_MAXIMIZED),
      onMaximizeChange: on(C.WINDOW_ON_MAXIMIZE_CHANGE),
      setAlwaysOnTop: send(C.WINDOW_SET_ALWAYS_ON_TOP),
      setTitle: send(C.WINDOW_SET_TITLE),
    },
    uwp: {
      getApps: call(C.UWP_GET_APPS),
      setLoopback: send(C.UWP_SET_LOOPBACK),
      enableAll: call(C.UWP_ENABLE_ALL),
    },
  };
}

export function hasShellInternals(): boolean {
  return typeof window !== "undefined" && Boolean(window.__TOVAN_INTERNALS__);
}

/** Each page calls this once before it creates its React root. */
export function installAppBridge(): void {
  if (!hasShellInternals()) return;
  window.app = createAppBridge();
}

export interface PlatformFlags {
  isLinux: boolean;
  isMac: boolean;
  isWindows: boolean;
  isArm64: boolean;
}

export function detectPlatform(
  userAgent: string = typeof navigator === "undefined" ? "" : navigator.userAgent,
): PlatformFlags {
  return {
    isLinux: userAgent.includes("Linux"),
    isMac: userAgent.includes("Mac"),
    isWindows: userAgent.includes("Windows"),
    isArm64: /arm64|aarch64/i.test(userAgent),
  };
}
