// @vitest-environment jsdom
import { cleanup, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { I18nProvider } from "../../../shared/i18n";
import { NoticeCenterView, type NoticeCenterViewProps } from "./NoticeCenterView";

// Rendering whole screens is slow when the machine is busy.
vi.setConfig({ testTimeout: 20_000 });

afterEach(cleanup);

function show(props: Partial<NoticeCenterViewProps>) {
  const all: NoticeCenterViewProps = {
    rawAnnouncement: null, rawVersionControl: null, numDueInvoices: null, onBack: () => {}, onRefresh: async () => {},
    onMarkAnnouncementShown: vi.fn(), onDownloadUpdate: () => {}, isDownloadOpening: false, onViewInvoices: () => {},
    clientVersion: "2.1.8", ...props,
  };
  const view = render(<I18nProvider><NoticeCenterView {...all} /></I18nProvider>);
  return { ...view, props: all };
}

describe("the notice center", () => {
  it("shows the service's announcement as text, never as markup, and counts the showing", () => {
    const text = "<img src=x onerror=\"window.hit=1\"><b>Maintenance</b>";
    const { container, props } = show({ rawAnnouncement: { id: 7, message: { english: text }, notifyTimes: 3, shownTimes: 1 } });
    expect(screen.getByText(text)).toBeTruthy();
    expect(container.querySelector(".notice-center-content img, .notice-center-content b")).toBeNull();
    expect(screen.getByText("1 / 3")).toBeTruthy();
    expect(props.onMarkAnnouncementShown).toHaveBeenCalledWith(7);
  });

  it.each([
    [0, false], [null, false], [3, true],
  ])("due invoices %j show the invoice card: %s", (count, shown) => {
    show({ numDueInvoices: count });
    expect(screen.queryByText(/You have 3 unpaid invoice/) !== null).toBe(shown);
  });

  it("an announcement already shown enough is not counted again; blank messages show the empty state", () => {
    const { props } = show({ rawAnnouncement: { id: 8, message: { english: " ", chinese: "" }, notifyTimes: 2, shownTimes: 2 } });
    expect(screen.getByText("No system announcements at this time.")).toBeTruthy();
    expect(props.onMarkAnnouncementShown).not.toHaveBeenCalled();
  });

  it.each([
    [null, "Current version: v2.1.8", false],
    [{ currentVersion: "2.1.8", minVersion: "2.0.0", latestVersion: "2.1.8" }, "Current version: v2.1.8", false],
    [{ currentVersion: "2.1.8", minVersion: "2.0.0", latestVersion: "2.2.0", changelogs: { "en-US": ["Faster start"] } }, "Latest version: v2.2.0", true],
  ])("update card for %j", (record, line, changelog) => {
    show({ rawVersionControl: record as NoticeCenterViewProps["rawVersionControl"] });
    expect(screen.getByText(line)).toBeTruthy();
    expect(screen.queryByText("Faster start") !== null).toBe(changelog);
  });

  it("a failed version check says so with its reason and this client's version", () => {
    show({ versionCheckError: { error: { code: "API_NETWORK_ERROR", message: "Unable to connect to server" } } });
    expect(screen.getByText("Update check failed: Unable to connect to server. Please check network and retry.")).toBeTruthy();
    expect(screen.queryByText("Already the latest version.")).toBeNull();
    expect(screen.getByText("Current version: v2.1.8")).toBeTruthy();
  });
});
