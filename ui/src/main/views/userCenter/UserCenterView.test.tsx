// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { I18nProvider } from "../../../shared/i18n";
import { installFakeBridge, ok } from "../testing/fakeBridge";
import { UserCenterView, type UserCenterViewProps } from "./UserCenterView";

// Rendering whole screens is slow when the machine is busy.
vi.setConfig({ testTimeout: 20_000 });

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const account: Omit<UserCenterViewProps, "onBack" | "onLogout"> = {
  userName: "Test User", userEmail: "user@example.test", userClientId: 42, userBalance: -3.456, userCurrency: "USD",
  userNumDueInvoices: 2.9, userNumOverdueInvoices: -1, userNumActiveTickets: 5, userAffiliateId: 942, userAffiliateBalance: 3.25, userAffiliateVisitors: 14,
};

function show(over: Partial<UserCenterViewProps> = {}) {
  const props: UserCenterViewProps = { ...account, onBack: () => {}, onLogout: async () => {}, ...over };
  const view = render(<I18nProvider><UserCenterView {...props} /></I18nProvider>);
  return { ...view, rerenderWith: (next: Partial<UserCenterViewProps>) => view.rerender(<I18nProvider><UserCenterView {...props} {...next} /></I18nProvider>) };
}

describe("the user center", () => {
  it("reads the account figures", async () => {
    installFakeBridge({ "app:getAvatar": () => ok({ dataUrl: "data:image/png;base64,AA" }) });
    show();
    expect(screen.getByText("Client ID: 42")).toBeTruthy();
    expect(screen.getByText(/-3\.46/)).toBeTruthy();
    expect(screen.getByText("2", { selector: "strong" }).parentElement?.textContent).toContain("due invoice");
    expect(screen.getByText("0", { selector: "strong" }).parentElement?.textContent).toContain("overdue invoice");
    expect(((await screen.findByAltText("User avatar")) as HTMLImageElement).src).toBe("data:image/png;base64,AA");
  });

  it("with no name and no e-mail shows the placeholders and asks for no avatar", () => {
    const bridge = installFakeBridge();
    show({ userName: null, userEmail: "  ", userClientId: 0, userCurrency: null, userAffiliateId: 0 });
    expect(screen.getByText("Unnamed user")).toBeTruthy();
    expect(screen.getByText("No bound email")).toBeTruthy();
    expect(screen.getByText("U")).toBeTruthy();
    expect(screen.getByText("Client ID: --")).toBeTruthy();
    expect((screen.getByRole("button", { name: "Copy link" }) as HTMLButtonElement).disabled).toBe(true);
    expect(bridge.callsOf("app:getAvatar")).toEqual([]);
  });

  it("a second press of a pending billing button sends nothing more", async () => {
    let release: (v: unknown) => void = () => {};
    const bridge = installFakeBridge({ "auth:getAutoAuth": () => new Promise((r) => { release = r; }) });
    show();
    fireEvent.click(screen.getByRole("button", { name: "Billing center" }));
    const pending = await screen.findByRole("button", { name: "Billing center, redirecting" });
    fireEvent.click(pending);
    expect(bridge.callsOf("auth:getAutoAuth")).toEqual([{ redirectPath: "clientarea.php?action=invoices" }]);
    await act(async () => release(ok({})));
    expect(await screen.findByRole("button", { name: "Billing center" })).toBeTruthy();
  });

  it("the copy state returns to idle when the invite link changes", async () => {
    installFakeBridge();
    Object.defineProperty(window, "isSecureContext", { value: true, configurable: true });
    Object.defineProperty(navigator, "clipboard", { value: { writeText: vi.fn(async () => {}) }, configurable: true });
    const view = show();
    fireEvent.click(screen.getByRole("button", { name: "Copy link" }));
    expect(await screen.findByRole("button", { name: "Copied" })).toBeTruthy();
    view.rerenderWith({ userAffiliateId: 943 });
    await waitFor(() => expect(screen.getByRole("button", { name: "Copy link" })).toBeTruthy());
  });
});
