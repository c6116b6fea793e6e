import { Suspense, useCallback, useEffect, useMemo, useRef, useState } from "react";
import { BRAND_CONFIG } from "../shared/brand";
import { useI18n } from "../shared/i18n";
import { useSelectionState } from "../shared/selection";
import { appApi, fireAndForget, isObject } from "./appApi";
import { CLOCK_BLOCK_TEXT, CLOCK_DRIFT_LIMIT_SECONDS, clockDriftSeconds } from "./clockCheck";
import { ConfirmDialog } from "./components/Dialogs";
import { AppDialogsLayer } from "./dialogs/AppDialogsLayer";
import { useAppEnvironment } from "./hooks/useAppEnvironment";
import { useAuthSession } from "./hooks/useAuthSession";
import { useNodeLatencyTest, type NodeLatencyMap } from "./hooks/useNodeLatencyTest";
import { useNoticeCenter } from "./hooks/useNoticeCenter";
import { usePresencePublisher } from "./hooks/usePresencePublisher";
import { describeVpnError, useVpnController } from "./hooks/useVpnController";
import { preloadLazyViews } from "./lazyView";
import { LoginView } from "./views/login/LoginView";
import { useStoreProducts } from "./views/store/useStoreProducts";
import { renderWorkspaceView, viewRenderers, type WorkspaceContext, type WorkspaceView } from "./workspaceViews";

export function BootScreen() {
  return (
    <div className="app-bootstrap-screen">
      <div className="app-bootstrap-name">{BRAND_CONFIG.appName}</div>
      <div className="app-bootstrap-spinner" aria-hidden="true" />
    </div>
  );
}

export function AppRoot() {
  const { t, setLocale } = useI18n();
  const env = useAppEnvironment();
  const { isMountedRef, isRendererVisible } = env;
  const noticeCenter = useNoticeCenter({ isMountedRef });

  const [view, setViewState] = useState<WorkspaceView>("home");
  const store = useStoreProducts({ isMountedRef, t });
  const [nodeLatencyById, setNodeLatencyById] = useState<NodeLatencyMap>({});
  const [proxyMode, setProxyModeValue] = useState<string>("tun");
  const [clockDialog, setClockDialog] = useState<{ open: boolean; drift: number }>({ open: false, drift: 0 });
  const [isClockCheckRunning, setClockCheckRunning] = useState(false);
  const [isSingboxDownloading, setSingboxDownloading] = useState(false);

  // The session, selection, latency and connection hooks call each other back; the refs let
  // each reach the others created after it.
  const hooks = useRef<{
    invalidateLatency: () => void;
    resetLatency: () => void;
    applySelection: (data: Parameters<typeof selection.applyAuthenticatedSelectionState>[0]) => Promise<void> | void;
    resetSelection: () => void;
    startVpn: () => Promise<boolean>;
    resetVpn: () => void;
    resetStore: () => void;
  }>({
    invalidateLatency: () => undefined,
    resetLatency: () => undefined,
    applySelection: () => undefined,
    resetSelection: () => undefined,
    startVpn: async () => false,
    resetVpn: () => undefined,
    resetStore: () => undefined,
  });

  const session = useAuthSession({
    isMountedRef,
    onApplyAuthenticatedSelectionState: async (data) => {
      hooks.current.resetLatency();
      await hooks.current.applySelection(data);
    },
    onStartupAutoConnect: () => hooks.current.startVpn(),
    onResetApplicationState: () => {
      hooks.current.resetSelection();
      hooks.current.resetLatency();
      hooks.current.resetVpn();
      hooks.current.resetStore();
      setViewState("home");
    },
    onRuntimeConfigChanged: noticeCenter.handleRuntimeConfigChanged,
    onDueInvoicesDetected: noticeCenter.handleDueInvoicesDetected,
    onCheckLatestNotices: () => noticeCenter.checkLatestNotices(),
  });
  const isAuthenticated = session.isAuthenticated;

  const selection = useSelectionState({
    isMountedRef,
    isRendererVisible,
    fallbackTexts: env.fallbackNodeTexts,
    invalidateLatencyTest: () => hooks.current.invalidateLatency(),
  });

  const vpn = useVpnController({
    isHomeView: view === "home" && isAuthenticated,
    isMountedRef,
    isRendererVisible,
    selectedNodeId: selection.selectedNodeId,
  });

  const latencyHook = useNodeLatencyTest({
    isMountedRef,
    isNodesView: view === "nodes" && isAuthenticated,
    nodes: selection.nodes,
    setLocale,
    setNodeLatencyById,
    t,
    vpnState: vpn.vpnState,
  });

  hooks.current = {
    invalidateLatency: latencyHook.invalidateNodeLatencyTest,
    resetLatency: latencyHook.resetNodeLatencyState,
    applySelection: selection.applyAuthenticatedSelectionState,
    resetSelection: selection.resetSelectionState,
    startVpn: () => vpn.startVpnConnection(),
    resetVpn: vpn.resetVpnState,
    resetStore: store.resetStoreState,
  };

  usePresencePublisher({
    isMountedRef,
    vpnState: vpn.vpnState,
    connectedAtMs: vpn.connectedAtMs,
    selectedModeKey: selection.selectedModeKey,
    selectedNode: selection.selectedNode,
    affiliateId: session.currentUser?.affiliateId ?? null,
  });

  const setView = useCallback((next: WorkspaceView) => {
    if (next !== "home" && !viewRenderers[next]) return;
    setViewState(next);
  }, []);

  // data-app-focus follows the session.
  useEffect(() => {
    const root = document.documentElement;
    const value = isAuthenticated ? "workspace" : "login";
    root.setAttribute("data-app-focus", value);
    return () => {
      if (root.getAttribute("data-app-focus") === value) root.removeAttribute("data-app-focus");
    };
  }, [isAuthenticated]);

  // Engine download notice.
  useEffect(() => {
    let unsubscribe: () => void = () => undefined;
    try {
      const api = appApi();
      void api.singboxDownload.getStatus().then(
        (reply) => {
          if (isMountedRef.current && reply.ok && isObject(reply.data)) setSingboxDownloading(reply.data.isDownloading === true);
        },
        () => undefined,
      );
      unsubscribe = api.singboxDownload.onStatus((payload) => {
        if (isMountedRef.current && isObject(payload)) setSingboxDownloading(payload.isDownloading === true);
      });
    } catch {
      // no bridge
    }
    return () => unsubscribe();
  }, [isMountedRef]);

  // Proxy mode: read once while signed in, then follow the core's change events.
  const reloadProxyMode = useCallback(async () => {
    try {
      const reply = await appApi().settings.get();
      if (isMountedRef.current && reply.ok && isObject(reply.data) && typeof reply.data.proxyMode === "string") setProxyModeValue(reply.data.proxyMode);
    } catch {
      // the shown value stays
    }
  }, [isMountedRef]);
  useEffect(() => {
    if (!isAuthenticated) return;
    void reloadProxyMode();
    let unsubscribe: () => void = () => undefined;
    try {
      unsubscribe = appApi().settings.onChange((payload) => {
        if (isMountedRef.current && isObject(payload) && isObject(payload.settings) && typeof payload.settings.proxyMode === "string")
          setProxyModeValue(payload.settings.proxyMode);
      });
    } catch {
      // no bridge
    }
    return () => unsubscribe();
  }, [isAuthenticated, isMountedRef, reloadProxyMode]);

  // The core starts the engine in the stored mode, so a connect waits for the mode just clicked to be saved.
  const proxyModeSaveRef = useRef<Promise<void>>(Promise.resolve());
  const setProxyMode = useCallback((mode: string) => {
    setProxyModeValue(mode);
    const previous = proxyModeSaveRef.current;
    proxyModeSaveRef.current = (async () => {
      await previous;
      try {
        await appApi().settings.set({ proxyMode: mode });
      } catch (error) {
        console.warn("Failed to save proxy mode setting:", error);
      }
    })();
  }, []);
  const toggleAfterModeSaved = useCallback(async () => {
    await proxyModeSaveRef.current;
    if (isMountedRef.current) await vpn.toggleVpnConnection();
  }, [isMountedRef, vpn]);

  const toggleConnectionWithClockCheck = useCallback(async () => {
    if (vpn.vpnState === "connected" || vpn.vpnState === "connecting") {
      void vpn.toggleVpnConnection();
      return;
    }
    setClockCheckRunning(true);
    try {
      const t0 = Date.now();
      const reply = await appApi().checker.getBaiduTime();
      const t1 = Date.now();
      if (isMountedRef.current && reply.ok && isObject(reply.data)) {
        const drift = clockDriftSeconds(reply.data.date, t0, t1);
        if (drift !== null && drift > CLOCK_DRIFT_LIMIT_SECONDS) {
          setClockDialog({ open: true, drift });
          setClockCheckRunning(false);
          return;
        }
      }
    } catch (error) {
      console.warn("[clock] Time check failed", error);
    }
    if (!isMountedRef.current) return;
    setClockCheckRunning(false);
    void toggleAfterModeSaved();
  }, [isMountedRef, vpn, toggleAfterModeSaved]);

  const closeClockDialog = (action: "connect" | "cancel" | "sync") => {
    const drift = clockDialog.drift;
    setClockDialog({ open: false, drift });
    if (action === "connect") {
      void toggleAfterModeSaved();
      return;
    }
    const detail = `${CLOCK_BLOCK_TEXT}${drift} 秒${action === "sync" ? "（已引导用户去同步时间）" : ""}`;
    fireAndForget(() => appApi().vpn.setError({ detail }));
    if (action === "sync") fireAndForget(() => appApi().openTimeSettings());
  };

  const latency = useMemo(
    () => ({
      nodeLatencyById,
      isNodeLatencyTesting: latencyHook.isNodeLatencyTesting,
      nodeLatencyStatusMessage: latencyHook.nodeLatencyStatusMessage,
      nodeLatencyTestMode: latencyHook.nodeLatencyTestMode,
      testNodeLatencies: () => void latencyHook.testNodeLatencies(),
    }),
    [nodeLatencyById, latencyHook],
  );

  const ctx: WorkspaceContext = {
    t,
    session,
    selection,
    vpn,
    noticeCenter,
    latency,
    isConnectBusy: vpn.isVpnActionInFlight || isClockCheckRunning,
    proxyMode,
    setProxyMode,
    toggleConnectionWithClockCheck: () => void toggleConnectionWithClockCheck(),
    reloadProxyMode,
    setView,
    openStore: (backView) => {
      void store.openStore(backView === "products" ? "products" : "home");
      setView("store");
    },
    storeBackView: store.storeBackView,
    store,
  };

  let screen: React.ReactNode;
  // The views loaded on demand are fetched once the first view is up.
  useEffect(() => {
    if (!session.isBootstrapping) void preloadLazyViews();
  }, [session.isBootstrapping]);

  if (session.isBootstrapping) screen = <BootScreen />;
  else if (!isAuthenticated)
    screen = (
      <LoginView
        onLoginSuccess={async (data) => {
          await session.handleLoginSuccess(data);
          if (isMountedRef.current) setViewState("home");
        }}
        signedOutReason={session.signedOutReason}
        onDismissSignedOutReason={session.dismissSignedOutReason}
      />
    );
  else screen = renderWorkspaceView(view, ctx);

  const vpnErrorDetail = vpn.vpnActionNotice
    ? vpn.vpnActionNotice.detail
    : vpn.vpnError
      ? describeVpnError(vpn.vpnError.failure, vpn.vpnError.detail, t)
      : null;
  return (
    <>
      <Suspense fallback={null}>{screen}</Suspense>
      <ConfirmDialog
        open={clockDialog.open}
        title={t("checker.timeWarning.title")}
        description={<div className="clock-warning-text">{t("checker.timeWarning.description", { drift: clockDialog.drift })}</div>}
        confirmText={t("checker.timeWarning.ignoreAndConnect")}
        cancelText={t("common.cancel")}
        onConfirm={() => closeClockDialog("connect")}
        onCancel={() => closeClockDialog("cancel")}
        secondaryText={t("checker.timeWarning.goSyncTime")}
        onSecondary={() => closeClockDialog("sync")}
      />
      <AppDialogsLayer
        noticeCenter={noticeCenter}
        t={t}
        vpnDialogs={{
          vpnErrorDetail,
          vpnErrorCode: vpn.vpnActionNotice?.code ?? null,
          onDismissVpnError: vpn.vpnActionNotice ? vpn.dismissVpnActionNotice : vpn.dismissVpnError,
          isSingboxDownloadDialogOpen: isSingboxDownloading,
        }}
      />
    </>
  );
}

