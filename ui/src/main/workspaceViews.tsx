// The workspace router's table: one entry per view, each rendering its view from
// the context that AppRoot builds. A new view adds its name (workspaceContext.ts)
// and one entry here.
import type { ReactNode } from "react";
import { lazyView } from "./lazyView";
import { secondaryViewRenderers } from "./views/secondaryViewRenderers";
import { WORKSPACE_VIEWS, type ViewRenderer, type WorkspaceContext, type WorkspaceView } from "./workspaceContext";

export { WORKSPACE_VIEWS, type WorkspaceContext, type WorkspaceView };

// The workspace's own views are modules of their own too: the login view, the
// first view without a session, needs neither, and a page with a session
// fetches the home view before its first render (`loadFirstWorkspaceView`).
const HomeView = lazyView(() => import("./views/home/HomeView"), "HomeView");
const NodesView = lazyView(() => import("./views/nodes/NodesView"), "NodesView");

/** Fetches the view a signed-in session starts on. */
export function loadFirstWorkspaceView(): Promise<unknown> {
  return HomeView.preload();
}

/** Views another part of the page provides register their renderer here. */
export const viewRenderers: Partial<Record<WorkspaceView, ViewRenderer>> = {
  ...secondaryViewRenderers,
  home: (ctx) => (
    <HomeView
      selectedPackage={ctx.selection.selectedPackage}
      productCatalog={ctx.session.purchasableProducts}
      node={ctx.selection.selectedNode}
      nodeLatencyEntry={ctx.selection.selectedNodeId ? ctx.latency.nodeLatencyById[ctx.selection.selectedNodeId] ?? null : null}
      selectedModeKey={ctx.selection.selectedModeKey}
      vpnState={ctx.vpn.vpnState}
      activeMixedPort={ctx.vpn.activeMixedPort}
      connectedDurationSeconds={ctx.vpn.connectedDurationSeconds}
      trafficUploadTotalBytes={ctx.vpn.trafficSnapshot.uploadTotalBytes}
      trafficDownloadTotalBytes={ctx.vpn.trafficSnapshot.downloadTotalBytes}
      trafficSamples={ctx.vpn.trafficSamples}
      isVpnActionInFlight={ctx.isConnectBusy}
      isSessionRefreshing={ctx.session.isSessionRefreshing}
      isSessionRefreshSucceeded={ctx.session.isSessionRefreshSucceeded}
      rawAnnouncement={ctx.noticeCenter.rawAnnouncement}
      rawVersionControl={ctx.noticeCenter.rawVersionControl}
      numDueInvoices={ctx.session.currentUser?.numDueInvoices ?? null}
      proxyMode={ctx.proxyMode}
      onToggleVpn={ctx.toggleConnectionWithClockCheck}
      onRefreshSession={() => void ctx.session.refreshSessionInBackground({ checkRuntimeConfigChange: true })}
      onSelectMode={ctx.selection.selectMode}
      onChangeProxyMode={ctx.setProxyMode}
      onOpenNodes={() => ctx.setView("nodes")}
      onOpenProducts={() => ctx.setView("products")}
      onOpenStore={() => ctx.openStore("home")}
      onOpenSettings={() => ctx.setView("settings")}
      onOpenUserCenter={() => ctx.setView("user-center")}
      onOpenNotice={() => ctx.setView("notice")}
      onOpenChecker={viewRenderers.checker ? () => ctx.setView("checker") : undefined}
      onOpenTrafficRecords={viewRenderers["traffic-records"] ? () => ctx.setView("traffic-records") : undefined}
    />
  ),
  nodes: (ctx) => (
    <NodesView
      nodes={ctx.selection.nodes}
      selectedNodeId={ctx.selection.selectedNodeId}
      nodeLatencyById={ctx.latency.nodeLatencyById}
      isLatencyTesting={ctx.latency.isNodeLatencyTesting}
      latencyTestMode={ctx.latency.nodeLatencyTestMode}
      latencyStatusMessage={ctx.latency.nodeLatencyStatusMessage}
      onTestLatency={ctx.latency.testNodeLatencies}
      onSelectNode={(node) => {
        ctx.selection.selectNode(node);
        ctx.setView("home");
      }}
      onBack={() => ctx.setView("home")}
    />
  ),
};

export function renderWorkspaceView(view: string, ctx: WorkspaceContext): ReactNode {
  if (!(WORKSPACE_VIEWS as readonly string[]).includes(view)) throw new Error(`Unexpected workspace view: ${view}`);
  const render = viewRenderers[view as WorkspaceView];
  // A view whose screen is not part of this page yet leads back home.
  return render ? render(ctx) : (viewRenderers.home as ViewRenderer)(ctx);
}
