// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { I18nProvider } from "../../../shared/i18n";
import { fail, installFakeBridge, ok } from "../testing/fakeBridge";
import { CheckerView } from "./CheckerView";

// Rendering whole screens is slow when the machine is busy.
vi.setConfig({ testTimeout: 20_000 });

afterEach(() => {
  cleanup();
  delete (window as { app?: unknown }).app;
});

describe("the checker view", () => {
  it("outside the application window says so", async () => {
    delete (window as { app?: unknown }).app;
    render(<I18nProvider><CheckerView onBack={() => {}} /></I18nProvider>);
    expect(await screen.findAllByText("Unavailable")).toHaveLength(10);
    expect(screen.getByRole("alert")).toBeTruthy();
  });

  it.each([
    ["shows the core's IPv6 address", () => ok({ ip: "2001:db8::9" }), "2001:db8::9"],
    ["leaves the IPv6 card out when the core finds none", () => fail("API_HTTP_ERROR"), null],
  ])("without peer connections says once that the local test is not available and %s", async (_n, lookupIpv6, ip) => {
    const bridge = installFakeBridge({
      "checker:getConfig": () => fail("API_HTTP_ERROR"),
      "checker:lookupIpv6": lookupIpv6,
      "checker:lookupIp": () => ok({ asn: "AS64500", isp: "Six Net", country: "Testland", countryCode: "NL", region: "North" }),
    });
    render(<I18nProvider><CheckerView onBack={() => {}} /></I18nProvider>);
    if (ip) {
      expect(await screen.findByText("Six Net")).toBeTruthy();
      expect(screen.getByText(ip)).toBeTruthy();
    } else {
      await waitFor(() => expect(bridge.callsOf("checker:lookupIpv6")).toHaveLength(1));
      await waitFor(() => expect(screen.queryByRole("article", { name: "IPv6" })).toBeNull());
    }
    expect(screen.getAllByText("The local address test is not available in this window.")).toHaveLength(1);
    expect(screen.queryAllByText("Unsupported")).toHaveLength(0);
    expect(screen.queryByRole("article", { name: "IPv4" })).toBeNull();
  });

  it("shows grades, exit groups and a fresh run on refresh", async () => {
    const bridge = installFakeBridge({
      "checker:getConfig": (p) => {
        const name = (p as { filename: string }).filename;
        if (name === "reachable.json") return ok([{ name: "Site", test_url: "https://site.test/" }]);
        if (name === "split.json") return ok([{ name: "Alpha", trace: "https://a.test/trace" }, { name: "Beta", trace: "https://b.test/trace" }]);
        return fail("API_HTTP_ERROR");
      },
      "checker:probe": () => ok({ durationMs: 120.4 }),
      "checker:trace": () => ok({ ip: "198.51.100.7", loc: "NL" }),
      "checker:lookupIp": () => ok({ isp: "Exit Net", country: "Netherlands", countryCode: "NL" }),
    });
    render(<I18nProvider><CheckerView onBack={() => {}} /></I18nProvider>);
    expect(await screen.findByText("120ms")).toBeTruthy();
    expect(screen.getByText("100%")).toBeTruthy();
    expect(screen.getByText("Stable")).toBeTruthy();
    expect(await screen.findByText("198.51.100.7")).toBeTruthy();
    expect(await screen.findByText("Exit Net")).toBeTruthy();
    expect(screen.getAllByTitle(/Alpha|Beta/)).toHaveLength(2);
    expect(bridge.callsOf("checker:lookupIp")).toEqual([{ ip: "198.51.100.7" }]);
    expect(screen.getByText("The local address test is not available in this window.")).toBeTruthy();
    expect(bridge.callsOf("checker:probe").every((p) => /\?_checker_probe=\d+_/.test((p as { url: string }).url))).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: "Run check again" }));
    await waitFor(() => expect(bridge.callsOf("checker:getConfig").length).toBe(4));
  });
});
