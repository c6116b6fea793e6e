// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import type { ReactNode } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { I18nProvider } from "../../shared/i18n";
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
