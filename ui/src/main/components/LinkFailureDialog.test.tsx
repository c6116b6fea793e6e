// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import type { ReactNode } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { BRAND_CONFIG } from "../../shared/brand";
import { I18nProvider, useI18n } from "../../shared/i18n";
import { AppDialogsLayer } from "../dialogs/AppDialogsLayer";
import type { NoticeCenter } from "../hooks/useNoticeCenter";
import { HomeView, type HomeViewProps } from "../views/home/HomeView";
import { LoginView } from "../views/login/LoginView";
import { secondaryViewRenderers } from "../views/secondaryViewRenderers";
import type { WorkspaceContext } from "../workspaceContext";
import { sitePageAddress } from "./LinkFailureDialog";
import { fail, installFakeBridge } from "../views/testing/fakeBridge";
import { StoreView } from "../views/store/StoreView";
import { UserCenterView } from "../views/userCenter/UserCenterView";

vi.setConfig({ testTimeout: 20_000 });
afterEach(cleanup);

// What the core answers when no desktop opener could show the page.
const NO_BROWSER = () => fail("INTERNAL_ERROR", "Failed to open external URL", { reason: "xdg-open exit status: 3" });

const views: [string, ReactNode, string][] = [
  ["store order", <StoreView products={[{ pid: 3, name: "Premium" }]} isLoading={false} errorMessage={null} onRetry={() => {}} onBack={() => {}} />, "Order"],
  [
    "user center billing",
    <UserCenterView userName="Demo" userEmail="" userClientId={1} userBalance="1" userCurrency="USD" userNumDueInvoices={0} userNumOverdueInvoices={0}
      userNumActiveTickets={0} userAffiliateId={0} userAffiliateBalance="0" userAffiliateVisitors={0} onBack={() => {}} onLogout={async () => {}} />,
    "Billing center",
  ],
];

describe("a page of the site that cannot be opened", () => {
  it.each(views)("%s tells the user and stays until confirmed", async (_name, view, button) => {
    installFakeBridge({ "auth:getAutoAuth": NO_BROWSER });
    render(<I18nProvider>{view}</I18nProvider>);
    fireEvent.click(screen.getByRole("button", { name: button }));
    expect(await screen.findByText("The browser could not be opened. Make sure a default web browser is set up, then try again.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Confirm" }));
    expect(screen.queryByText(/The browser could not be opened/)).toBeNull();
  });

  it("other refusals are worded by their code", async () => {
    installFakeBridge({ "auth:getAutoAuth": () => fail("API_NETWORK_ERROR", "network down", { reason: "timeout" }) });
    render(<I18nProvider>{views[0][1]}</I18nProvider>);
    fireEvent.click(screen.getByRole("button", { name: "Order" }));
    expect(await screen.findByText("Unable to connect to server. Please check network and retry.")).toBeTruthy();
  });
});

// The core's failure when no browser opens: the opener's words and the page's plain address.
const CORE_PAGE = (redirectPath: string) => `https://billing.example.test/${redirectPath}`;
const noBrowser = (url: string) => fail("INTERNAL_ERROR", "Failed to open external URL", { reason: "xdg-open exit status: 3", url });
const coreRefuses = {
  "auth:getAutoAuth": (p: unknown) => noBrowser(CORE_PAGE((p as { redirectPath: string }).redirectPath)),
  "app:openExternal": (p: unknown) => noBrowser((p as { url: string }).url),
};
const callThrows = {
  "auth:getAutoAuth": () => Promise.reject(new Error("the shell went away")),
  "app:openExternal": () => Promise.reject(new Error("the shell went away")),
};

const quietNotices = (queue: unknown[] = []) =>
  ({
    noticeQueue: queue,
    isVersionControlDownloading: false,
    isUpdateInstalling: false,
    versionControlDownloadError: null,
    isRequiredVersionControlNoticeOpen: false,
    linkFailure: null,
    dismissLinkFailure: () => {},
    dismissNotice: () => {},
  }) as unknown as NoticeCenter;
const vpnError = (detail: string | null) => ({ vpnErrorDetail: detail, vpnErrorCode: null, onDismissVpnError: () => {}, isSingboxDownloadDialogOpen: false });
const Layer = ({ queue = [], detail = null }: { queue?: unknown[]; detail?: string | null }) => {
  const { t } = useI18n();
  return <AppDialogsLayer noticeCenter={quietNotices(queue)} t={t} vpnDialogs={vpnError(detail)} />;
};
const homeProps = {
  selectedPackage: null, productCatalog: [], node: null, nodeLatencyEntry: null, selectedModeKey: "mode.smart", vpnState: "disconnected",
  activeMixedPort: null, connectedDurationSeconds: 0, trafficUploadTotalBytes: 0, trafficDownloadTotalBytes: 0, trafficSamples: [],
  isVpnActionInFlight: false, isSessionRefreshing: false, isSessionRefreshSucceeded: false, rawAnnouncement: null, rawVersionControl: null,
  numDueInvoices: 0, proxyMode: "tun",
} as unknown as HomeViewProps;
const noticeRoute = () =>
  secondaryViewRenderers.notice!({
    t: (key: string) => key,
    noticeCenter: { rawAnnouncement: null, rawVersionControl: null, refreshLatestNotices: async () => {}, isVersionControlDownloadOpening: false, versionCheckError: null, clientVersion: "2.1.8" },
    session: { currentUser: { numDueInvoices: 2 } },
    setView: () => {},
  } as unknown as WorkspaceContext);

// Every control that opens a page outside the program: what it renders, the control, the
// channel it opens through, and the page (a signed-in link by its redirect path).
const controls: [string, () => ReactNode, string, "auth:getAutoAuth" | "app:openExternal", string][] = [
  ["the connection error's Submit Ticket", () => <Layer detail="engine refused" />, "Submit Ticket", "auth:getAutoAuth", "supporttickets.php"],
  ["the due invoices notice", () => <Layer queue={[{ key: "due-invoices", kind: "due-invoices", priority: 10, count: 2 }]} />, "Pay Invoices", "auth:getAutoAuth", "clientarea.php?action=invoices"],
  ["the notice center's invoices", noticeRoute, "Pay Invoices", "auth:getAutoAuth", "clientarea.php?action=invoices"],
  ["the store's order", () => views[0][1], "Order", "auth:getAutoAuth", "cart.php?a=add&pid=3"],
  ["the user center's billing", () => views[1][1], "Billing center", "auth:getAutoAuth", "clientarea.php?action=invoices"],
  ["the sign-in's register", () => <LoginView onLoginSuccess={() => {}} />, "Register", "app:openExternal", BRAND_CONFIG.logUpUrl],
  ["the sign-in's password reset", () => <LoginView onLoginSuccess={() => {}} />, "Forgot password", "app:openExternal", BRAND_CONFIG.resetPasswordUrl],
  ["the home's official website", () => <HomeView {...homeProps} />, "Official Website", "app:openExternal", `${BRAND_CONFIG.homePageUrl.replace(/\/+$/, "")}/clientarea.php`],
];

describe("every control that opens an outside page", () => {
  it.each(controls)("%s: the failure names the page's address, selectable, and stays until confirmed", async (_name, view, control, channel, page) => {
    for (const [handlers, address] of [
      [coreRefuses, channel === "auth:getAutoAuth" ? CORE_PAGE(page) : page],
      [callThrows, channel === "auth:getAutoAuth" ? sitePageAddress(page) : page],
    ] as const) {
      // The home's signed-in link falls back to the plain address, which fails too.
      const bridge = installFakeBridge(handlers);
      const { unmount } = render(<I18nProvider>{view()}</I18nProvider>);
      fireEvent.click(await screen.findByRole("button", { name: control }));
      const shown = await screen.findByText(address);
      expect(shown.tagName).toBe("PRE");
      expect(shown.classList.contains("link-failure-address")).toBe(true);
      expect(shown.closest(".dialog-box")?.textContent).toContain("You can also open this address in a browser yourself:");
      if (handlers === coreRefuses) expect(screen.getByText(/The browser could not be opened/)).toBeTruthy();
      expect(bridge.callsOf(channel).length).toBeGreaterThan(0);
      // The connection error steps aside for the ticket's failure and is back once that is closed.
      const fromError = control === "Submit Ticket";
      if (fromError) expect(screen.queryByText("Proxy action failed. Please try again later.")).toBeNull();
      fireEvent.click(within(shown.closest(".dialog-box") as HTMLElement).getByRole("button", { name: "Confirm" }));
      await waitFor(() => expect(screen.queryByText(address)).toBeNull());
      if (fromError) expect(await screen.findByText("Proxy action failed. Please try again later.")).toBeTruthy();
      unmount();
    }
  });
});
