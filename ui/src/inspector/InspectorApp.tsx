import { useCallback, useEffect, useMemo, useReducer, useState } from "react";
import { useMountedRef } from "../shared/mounted";
import { BRAND_CONFIG, applyThemeColor, detectPlatform, listen, resolveThemeColor, useI18n } from "../shared";
import type { ThemePreference } from "../shared/theme";
import { ChainTab } from "./ChainTab";
import { ConnectionsTab } from "./ConnectionsTab";
import { connectionsReducer, createInitialConnectionsState, type ConnectionSnapshot } from "./connectionsState";
import { DiagnosticsTab } from "./DiagnosticsTab";
import { buildOutboundNameMap, formatByteRate, formatByteSize, type OutboundNameMap } from "./labels";
import { MediaUnlockTab } from "./MediaUnlockTab";
import { createMonitorSequencer, type MonitorSequencer } from "./snapshotMonitor";

export type InspectorTab = "connections" | "process" | "chain" | "media_unlock" | "diagnostics";

export function normalizeInspectorTab(tab: unknown, isWindows: boolean): InspectorTab {
  switch (tab) {
    case "process":
      return isWindows ? "process" : "connections";
    case "chain":
    case "media_unlock":
    case "diagnostics":
    case "connections":
      return tab;
    default:
      return "connections";
  }
}

export function shortErrorCode(code: string): string {
  return code.split(":")[0].trim().slice(0, 16);
}

const TABS: Array<{ id: InspectorTab; icon: string; key: string }> = [
  { id: "connections", icon: "fa-solid fa-arrow-right-arrow-left", key: "connections" },
  { id: "process", icon: "fa-solid fa-list-check", key: "process" },
  { id: "chain", icon: "fa-solid fa-link", key: "chain" },
  { id: "media_unlock", icon: "fa-solid fa-play", key: "mediaUnlock" },
  { id: "diagnostics", icon: "fa-solid fa-stethoscope", key: "diagnostics" },
];

function applySettingsRecord(settings: Record<string, unknown> | null | undefined, setLocale: (value: unknown) => void) {
  if (!settings) return;
  const color = typeof settings.themeColor === "string" ? settings.themeColor : "brand";
  const theme = (["light", "dark", "system"].includes(settings.theme as string) ? settings.theme : "dark") as ThemePreference;
  applyThemeColor(resolveThemeColor(color) ?? BRAND_CONFIG.themePrimaryColor, theme);
  if (settings.language !== undefined) setLocale(settings.language);
}

export function InspectorApp({ sequencer }: { sequencer?: MonitorSequencer } = {}) {
  const { t, setLocale, locale } = useI18n();
  const platform = useMemo(() => detectPlatform(), []);
  const [tab, setTab] = useState<InspectorTab>(() =>
    normalizeInspectorTab(new URLSearchParams(window.location.search).get("tab"), platform.isWindows),
  );
  const [state, dispatch] = useReducer(connectionsReducer, undefined, createInitialConnectionsState);
  const [outboundNames, setOutboundNames] = useState<OutboundNameMap>(() => buildOutboundNameMap(null));
  const [pinned, setPinned] = useState(false);
  const [toast, setToast] = useState<string | null>(null);
  const [now, setNow] = useState(() => Date.now());
  const mounted = useMountedRef();

  // Theme, language, title.
  useEffect(() => {
    const app = window.app;
    if (!app) return;
    void app.settings
      .get()
      .then((reply) => {
        if (mounted.current && reply?.ok) applySettingsRecord(reply.data, setLocale);
      })
      .catch(() => undefined);
    return app.settings.onChange((payload) => applySettingsRecord(payload?.settings, setLocale));
  }, [setLocale]);

  useEffect(() => {
    const title = t("connections.windowTitle", { appName: BRAND_CONFIG.appName });
    document.title = title;
    void window.app?.windowControls.setTitle({ title })?.catch(() => undefined);
  }, [t, locale]);

  // Target tab: the navigation event, then the core's remembered target.
  useEffect(() => {
    const app = window.app;
    if (!app) return;
    let live = true;
    let unlisten: (() => void) | null = null;
    listen<{ tab?: unknown }>("inspector:navigate", (event) => {
      if (live) setTab(normalizeInspectorTab(event.payload?.tab, platform.isWindows));
    })
      .then((fn) => {
        if (!live) {
          void fn();
          return;
        }
        unlisten = () => void fn();
        return app.getInspectorTargetTab().then((reply) => {
          const target = reply?.ok ? (reply.data as { tab?: unknown })?.tab : undefined;
          if (live && target) setTab(normalizeInspectorTab(target, platform.isWindows));
        });
      })
      .catch(() => undefined);
    return () => {
      live = false;
      unlisten?.();
    };
  }, [platform.isWindows]);

  useEffect(() => {
    void window.app?.auth
      .getSessionPackages()
      .then((reply) => {
        if (mounted.current && reply?.ok) setOutboundNames(buildOutboundNameMap(reply.data));
      })
      .catch(() => undefined);
  }, []);

  // Snapshot subscription, restarted for each interval.
  const monitor = useMemo(
    () => sequencer ?? (window.app ? createMonitorSequencer(window.app.connections) : null),
    [sequencer],
  );
  useEffect(() => {
    if (!monitor) return;
    return monitor.run(state.intervalMs, (payload) =>
      dispatch({ type: "RECEIVE_SNAPSHOT", payload: (payload ?? {}) as ConnectionSnapshot }),
    );
  }, [monitor, state.intervalMs]);

  useEffect(() => {
    const timer = setInterval(() => {
      setNow(Date.now());
      dispatch({ type: "TICK_TIME" });
    }, 30_000);
    return () => clearInterval(timer);
  }, []);

  const showToast = useCallback((text: string) => {
    setToast(text);
    setTimeout(() => mounted.current && setToast(null), 2500);
  }, []);

  const closeOne = useCallback(
    (id: string) => {
      dispatch({ type: "OPTIMISTIC_CLOSE_ACTIVE", payload: { id } });
      const fail = () => {
        if (!mounted.current) return;
        dispatch({ type: "ROLLBACK_CLOSE_ACTIVE", payload: { id } });
        showToast(t("connections.toast.disconnectFailed"));
      };
      const app = window.app;
      if (!app) return;
      app.connections.close({ id }).then((reply) => {
        if (!reply?.ok) fail();
      }, fail);
    },
    [showToast, t],
  );

  const closeAll = useCallback(() => {
    const fail = () => mounted.current && showToast(t("connections.toast.disconnectFailed"));
    window.app?.connections.closeAll().then((reply) => {
      if (!reply?.ok) fail();
    }, fail);
  }, [showToast, t]);

  const togglePin = () => {
    const next = !pinned;
    setPinned(next);
    void window.app?.windowControls.setAlwaysOnTop({ alwaysOnTop: next })?.catch(() => undefined);
  };

  const [confirmOpen, setConfirmOpen] = useState(false);

  const statusText =
    state.connectionState === "connected"
      ? t("connections.status.connected")
      : state.connectionState === "disconnected"
        ? t("connections.status.disconnected")
        : t("connections.status.error") + (state.errorCode ? ` (${shortErrorCode(state.errorCode)})` : "");
  const statusTooltip =
    state.connectionState === "error" && state.errorCode ? `${t("connections.status.error")}: ${state.errorCode}` : statusText;
  const ratesShown = state.totalUploadRateBytes > 0 || state.totalDownloadRateBytes > 0;
  const trafficTooltip = `${t("connections.toolbar.totalTraffic")}: ↑ ${formatByteSize(state.totalUploadBytes)}  ↓ ${formatByteSize(state.totalDownloadBytes)}`;
  const onConnections = tab === "connections" || (tab === "process" && !platform.isWindows);

  return (
    <div className="insp-root" data-tab={tab}>
      <header className="insp-header">
        <div className="insp-header-left">
          <span className={`insp-status-pill state-${state.connectionState}`} title={statusTooltip} data-testid="status-pill">
            <span className="insp-dot is-lit" />
            <span className="insp-status-text">{statusText}</span>
          </span>
          <nav className="insp-tabs" role="tablist">
            {TABS.filter((item) => item.id !== "process" || platform.isWindows).map((item) => (
              <button
                type="button"
                role="tab"
                key={item.id}
                data-tab={item.id}
                aria-selected={tab === item.id}
                className={`insp-tab-btn${tab === item.id ? " is-active" : ""}`}
                title={t(`connections.tabs.${item.key}Tooltip`)}
                onClick={() => setTab(item.id)}
              >
                <i className={item.icon} aria-hidden="true" />
                <span className="insp-btn-label">{t(`connections.tabs.${item.key}`)}</span>
              </button>
            ))}
          </nav>
        </div>
        <div className="insp-header-right">
          <span className="insp-traffic" title={trafficTooltip} data-testid="traffic">
            <span>↑ {ratesShown ? formatByteRate(state.totalUploadRateBytes) : formatByteSize(state.totalUploadBytes)}</span>
            <span>↓ {ratesShown ? formatByteRate(state.totalDownloadRateBytes) : formatByteSize(state.totalDownloadBytes)}</span>
          </span>
          {onConnections && state.tab === "active" && state.liveSnapshot.length > 0 && (
            <button
              type="button"
              className="insp-icon-btn is-danger"
              data-action="close-all"
              title={t("connections.action.closeAllTooltip")}
              onClick={() => setConfirmOpen(true)}
            >
              <i className="fa-solid fa-power-off" aria-hidden="true" />
              <span className="insp-badge">{state.liveSnapshot.length}</span>
            </button>
          )}
          {onConnections && state.tab === "closed" && state.closedHistory.length > 0 && (
            <button
              type="button"
              className="insp-icon-btn"
              data-action="clear-history"
              title={t("connections.action.clearHistory")}
              onClick={() => dispatch({ type: "CLEAR_CLOSED_HISTORY" })}
            >
              <i className="fa-solid fa-broom" aria-hidden="true" />
              <span className="insp-badge">{state.closedHistory.length}</span>
            </button>
          )}
          {onConnections && (
            <button
              type="button"
              className={`insp-icon-btn${state.paused ? " is-on" : ""}`}
              data-action="pause"
              title={state.paused ? t("connections.action.resumeTooltip") : t("connections.action.pauseTooltip")}
              onClick={() => dispatch({ type: "SET_PAUSED", payload: !state.paused })}
            >
              <i className={`fa-solid ${state.paused ? "fa-play" : "fa-pause"}`} aria-hidden="true" />
            </button>
          )}
          <button
            type="button"
            className={`insp-icon-btn insp-pin${pinned ? " is-pinned" : ""}`}
            data-action="pin"
            title={pinned ? t("connections.action.unpinTooltip") : t("connections.action.pinTooltip")}
            onClick={togglePin}
          >
            <i className="fa-solid fa-thumbtack" aria-hidden="true" />
          </button>
        </div>
      </header>
      <main className="insp-body">
        {tab === "chain" ? (
          <ChainTab outboundNames={outboundNames} />
        ) : tab === "media_unlock" ? (
          <MediaUnlockTab />
        ) : tab === "diagnostics" ? (
          <DiagnosticsTab />
        ) : (
          <ConnectionsTab state={state} dispatch={dispatch} outboundNames={outboundNames} now={now} onClose={closeOne} />
        )}
      </main>
      {confirmOpen && (
        <div className="insp-overlay" onClick={() => setConfirmOpen(false)}>
          <div className="insp-dialog insp-confirm" role="dialog" aria-modal="true" onClick={(e) => e.stopPropagation()}>
            <div className="insp-dialog-head">
              <h3>{t("connections.confirmCloseAll.title")}</h3>
              <button type="button" className="insp-icon-btn" aria-label="×" onClick={() => setConfirmOpen(false)}>
                <i className="fa-solid fa-xmark" aria-hidden="true" />
              </button>
            </div>
            <p>{t("connections.confirmCloseAll.desc")}</p>
            <div className="insp-dialog-foot">
              <button type="button" className="insp-secondary-btn" onClick={() => setConfirmOpen(false)}>
                {t("connections.confirmCloseAll.cancel")}
              </button>
              <button
                type="button"
                className="insp-danger-btn"
                data-action="confirm-close-all"
                onClick={() => {
                  setConfirmOpen(false);
                  closeAll();
                }}
              >
                {t("connections.confirmCloseAll.confirm")}
              </button>
            </div>
          </div>
        </div>
      )}
      {toast && (
        <div className="insp-toast" role="alert">
          {toast}
        </div>
      )}
    </div>
  );
}
