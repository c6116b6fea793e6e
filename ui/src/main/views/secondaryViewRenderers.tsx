// The router entries of the settings, products, store, user center, notice
// center, traffic records and checker views.

import { useLinkOpener } from "../components/LinkFailureDialog";
import { lazyView } from "../lazyView";
import type { ViewRenderer, WorkspaceContext, WorkspaceView } from "../workspaceContext";
import type { NoticeCenterViewProps } from "./noticeCenter/NoticeCenterView";

// None of these is the first view: each is a module of its own, fetched after
// the window is shown (or on first use), so the start-up loads none of them.
const CheckerView = lazyView(() => import("./checker/CheckerView"), "CheckerView");
const NoticeCenterView = lazyView(() => import("./noticeCenter/NoticeCenterView"), "NoticeCenterView");
const ProductsView = lazyView(() => import("./products/ProductsView"), "ProductsView");
const SettingsView = lazyView(() => import("./settings/SettingsView"), "SettingsView");
const StoreView = lazyView(() => import("./store/StoreView"), "StoreView");
const TrafficRecordsView = lazyView(() => import("./trafficRecords/TrafficRecordsView"), "TrafficRecordsView");
const UserCenterView = lazyView(() => import("./userCenter/UserCenterView"), "UserCenterView");

// The notice center, whose invoices link opens the billing site signed in.
function NoticeCenterRoute(props: Omit<NoticeCenterViewProps, "onViewInvoices">) {
  const links = useLinkOpener("notice-center");
  return (
    <>
      <NoticeCenterView {...props} onViewInvoices={() => void links.openSignedIn("clientarea.php?action=invoices")} />
      {links.dialog}
    </>
  );
}

function userField(ctx: WorkspaceContext, key: string): unknown {
  const user = ctx.session.currentUser as Record<string, unknown> | null;
  return user && key in user ? user[key] : null;
}

export const secondaryViewRenderers: Partial<Record<WorkspaceView, ViewRenderer>> = {
  settings: (ctx) => (
    <SettingsView
      onBack={() => {
        void ctx.reloadProxyMode().finally(() => ctx.setView("home"));
      }}
    />
  ),
  products: (ctx) => (
    <ProductsView
      packages={ctx.selection.packages}
      productCatalog={ctx.session.purchasableProducts}
      selectedPackageIndex={ctx.selection.selectedPackage ? ctx.selection.selectedPackageIndex : null}
      onSelectPackage={(index) => {
        ctx.selection.selectPackage(index);
        ctx.setView("home");
      }}
      onBack={() => ctx.setView("home")}
      onOpenStore={() => ctx.openStore("products")}
    />
  ),
  store: (ctx) => (
    <StoreView
      products={ctx.store.storeProducts}
      isLoading={ctx.store.isStoreLoading}
      errorMessage={ctx.store.storeLoadErrorMessage}
      onRetry={() => void ctx.store.loadStoreProducts()}
      onBack={() => ctx.setView(ctx.store.storeBackView)}
    />
  ),
  "user-center": (ctx) => (
    <UserCenterView
      userName={userField(ctx, "name")}
      userEmail={userField(ctx, "email")}
      userClientId={userField(ctx, "clientId")}
      userBalance={userField(ctx, "balance")}
      userCurrency={userField(ctx, "currency")}
      userNumDueInvoices={userField(ctx, "numDueInvoices")}
      userNumOverdueInvoices={userField(ctx, "numOverdueInvoices")}
      userNumActiveTickets={userField(ctx, "numActiveTickets")}
      userAffiliateId={userField(ctx, "affiliateId")}
      userAffiliateBalance={userField(ctx, "affiliateBalance")}
      userAffiliateVisitors={userField(ctx, "affiliateVisitors")}
      onBack={() => ctx.setView("home")}
      onLogout={() => ctx.session.handleLogout()}
    />
  ),
  notice: (ctx) => (
    <NoticeCenterRoute
      rawAnnouncement={ctx.noticeCenter.rawAnnouncement as NoticeCenterViewProps["rawAnnouncement"]}
      rawVersionControl={ctx.noticeCenter.rawVersionControl as NoticeCenterViewProps["rawVersionControl"]}
      numDueInvoices={userField(ctx, "numDueInvoices")}
      onBack={() => ctx.setView("home")}
      onRefresh={() => ctx.noticeCenter.refreshLatestNotices()}
      onMarkAnnouncementShown={(id) => void ctx.noticeCenter.markAnnouncementShown(id as never)}
      onDownloadUpdate={() => void ctx.noticeCenter.openVersionControlDownload()}
      isDownloadOpening={ctx.noticeCenter.isVersionControlDownloadOpening}
      versionCheckError={ctx.noticeCenter.versionCheckError}
      clientVersion={ctx.noticeCenter.clientVersion}
    />
  ),
  "traffic-records": (ctx) => (
    <TrafficRecordsView
      selectedPackage={ctx.selection.selectedPackage as Record<string, unknown> | null}
      serverTimezone={ctx.selection.serverTimezone}
      responseAt={ctx.selection.responseAt}
      isRefreshing={ctx.session.isSessionRefreshing}
      onRefresh={() => ctx.session.refreshOrJoinSession({ forceReloadPackages: true })}
      onBack={() => ctx.setView("home")}
    />
  ),
  checker: (ctx) => <CheckerView onBack={() => ctx.setView("home")} />,
};
