// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { I18nProvider } from "../../../shared/i18n";
import { fail, installFakeBridge, ok, type FakeBridge } from "../testing/fakeBridge";
import { runBeforeWindowClose, type CloseVerdict } from "../../windowClose";
import { SettingsView } from "./SettingsView";
import { DEFAULT_SETTINGS, SETTINGS_CHANGED_EVENT, withDefaults, type Settings } from "./settingsModel";

// Rendering whole screens is slow when the machine is busy.
vi.setConfig({ testTimeout: 20_000 });

const SAVED: Settings = withDefaults({ ...DEFAULT_SETTINGS, language: "en-US", theme: "dark", customProxyDns: "", mixedPort: 20808 });

let bridge: FakeBridge;
let stored: Settings;
let onBack: ReturnType<typeof vi.fn>;
let settingsEvents: unknown[];
const recordEvent = (e: Event) => settingsEvents.push((e as CustomEvent).detail);

function setup(extra: Record<string, (p: unknown) => unknown> = {}, saved: Partial<Settings> = {}) {
  stored = { ...SAVED, ...saved };
  bridge = installFakeBridge({
    "settings:get": () => ok(stored),
    "settings:set": (p) => {
      stored = { ...stored, ...(p as Partial<Settings>) };
      return ok(stored);
    },
    "vpn:getStatus": () => ok({ state: "disconnected", activeMixedPort: null }),
    "app:getLanFirewallStatus": () => ok({ isSupported: false, allowsInbound: true, tunReady: false }),
    "app:getLanIpAddresses": () => ok({ addresses: ["192.0.2.10"], items: [] }),
    ...extra,
  });
  onBack = vi.fn();
  render(<I18nProvider><SettingsView onBack={onBack} /></I18nProvider>);
}

const back = () => fireEvent.click(screen.getByRole("button", { name: "Back" }));
const loaded = () => screen.findByLabelText("Settings card list");
const portInput = () => screen.getByRole("spinbutton") as HTMLInputElement;

beforeEach(() => {
  settingsEvents = [];
  window.addEventListener(SETTINGS_CHANGED_EVENT, recordEvent);
});
afterEach(() => {
  cleanup();
  window.removeEventListener(SETTINGS_CHANGED_EVENT, recordEvent);
});

describe("leaving the settings screen", () => {
  it("with nothing changed sends nothing and returns at once", async () => {
    setup();
    await loaded();
    back();
    await waitFor(() => expect(onBack).toHaveBeenCalledTimes(1));
    expect(bridge.callsOf("settings:set")).toEqual([]);
    expect(settingsEvents).toEqual([]);
  });

  it("sends only the changed keys, announces the saved record and returns", async () => {
    setup();
    await loaded();
    fireEvent.click(screen.getByRole("button", { name: "Proxy mode System Proxy" }));
    fireEvent.change(portInput(), { target: { value: "21000" } });
    fireEvent.click(screen.getByRole("button", { name: "Language 中文" }));
    fireEvent.click(screen.getByRole("button", { name: /English$/ }));
    back();
    await waitFor(() => expect(onBack).toHaveBeenCalledTimes(1), { timeout: 5000 });
    expect(bridge.callsOf("settings:set")).toEqual([{ proxyMode: "system-proxy", mixedPort: 21000 }]);
    expect(settingsEvents).toHaveLength(1);
    expect(screen.getByText("Settings saved successfully.")).toBeTruthy();
  });

  it.each([["", "0 (cleared field)"], ["80", "80"], ["70000", "70000"]])("blocks port %j", async (text) => {
    setup();
    await loaded();
    fireEvent.change(portInput(), { target: { value: text } });
    back();
    await waitFor(() => expect(document.querySelector(".settings-save-feedback")?.textContent).toContain("Please enter a valid port number between 1024 and 65535"));
    expect(bridge.callsOf("settings:set")).toEqual([]);
    expect(onBack).not.toHaveBeenCalled();
  });

  it("restoring the defaults sends every key whose default differs from the saved record", async () => {
    setup();
    await loaded();
    fireEvent.click(screen.getByRole("button", { name: "Restore defaults" }));
    fireEvent.click(await screen.findByRole("button", { name: "Restore" }));
    back();
    await waitFor(() => expect(bridge.callsOf("settings:set")).toHaveLength(1));
    expect(bridge.callsOf("settings:set")[0]).toEqual({ language: "", theme: "system", customProxyDns: DEFAULT_SETTINGS.customProxyDns });
  });

  it.each([
    ["an error reply", () => fail("SETTINGS_RUNTIME_RESTART_FAILED", "Settings saved, but VPN restart failed", { stage: "start", reason: "engine exited" })],
    ["a thrown call", () => { throw new Error("bridge gone"); }],
  ])("after %s keeps the edits, says why, and the next leave resends them", async (_name, failure) => {
    setup();
    await loaded();
    let failing = true;
    bridge.setHandler("settings:set", (p) => {
      if (failing) return failure();
      stored = { ...stored, ...(p as Partial<Settings>) };
      return ok(stored);
    });
    fireEvent.click(screen.getByRole("button", { name: "TLS Fragment Anti-Censorship on" }));
    back();
    await waitFor(() => expect(document.querySelector(".settings-save-feedback")?.textContent).toMatch(/VPN|Unable to save settings/));
    expect(onBack).not.toHaveBeenCalled();
    expect(screen.getByRole("button", { name: "TLS Fragment Anti-Censorship on" }).getAttribute("aria-pressed")).toBe("true");
    failing = false;
    back();
    await waitFor(() => expect(onBack).toHaveBeenCalledTimes(1), { timeout: 5000 });
    expect(bridge.callsOf("settings:set")).toEqual([{ tlsFragmentEnabled: true }, { tlsFragmentEnabled: true }]);
  });

  it("after a refusal that still stored the record, compares the next leave with what is stored", async () => {
    setup();
    await loaded();
    // The core stores the record and then fails to restart the engine with it.
    bridge.setHandler("settings:set", (p) => {
      stored = { ...stored, ...(p as Partial<Settings>) };
      return fail("SETTINGS_RUNTIME_RESTART_FAILED", "restart failed", { reason: "DNS address host is invalid" });
    });
    const setProxyDns = (text: string) => {
      fireEvent.click(screen.getByRole("button", { name: /Overseas Proxy DNS/ }));
      fireEvent.click(screen.getAllByRole("radio", { name: "Custom Input" })[0]);
      fireEvent.change(screen.getAllByRole("textbox")[0], { target: { value: text } });
      fireEvent.click(screen.getByRole("button", { name: "Confirm" }));
    };
    setProxyDns("dns.example");
    back();
    await waitFor(() => expect(document.querySelector(".settings-save-feedback")?.textContent).toContain("Settings were saved, but the VPN could not be restarted"));
    bridge.setHandler("settings:set", (p) => {
      stored = { ...stored, ...(p as Partial<Settings>) };
      return ok(stored);
    });
    // Back to the value the screen first showed: it differs from what the core now holds.
    fireEvent.click(screen.getByRole("button", { name: /Overseas Proxy DNS/ }));
    fireEvent.click(screen.getAllByRole("radio", { name: /Use configuration template default DNS/ })[0]);
    fireEvent.click(screen.getByRole("button", { name: "Confirm" }));
    back();
    await waitFor(() => expect(onBack).toHaveBeenCalledTimes(1), { timeout: 5000 });
    expect(bridge.callsOf("settings:set")).toEqual([{ customProxyDns: "dns.example" }, { customProxyDns: "" }]);
    expect(stored.customProxyDns).toBe("");
  });

  it("runs one leave at a time while the LAN firewall question is open", async () => {
    let answer: (reply: unknown) => void = () => undefined;
    setup({ "app:getLanFirewallStatus": () => new Promise((resolve) => (answer = resolve)) });
    await loaded();
    fireEvent.click(screen.getByRole("button", { name: "LAN Proxy Sharing on" }));
    back();
    back();
    await waitFor(() => expect(bridge.callsOf("app:getLanFirewallStatus")).toHaveLength(1));
    act(() => answer(ok({ isSupported: false, allowsInbound: true, tunReady: false })));
    await waitFor(() => expect(onBack).toHaveBeenCalledTimes(1), { timeout: 5000 });
    expect(bridge.callsOf("settings:set")).toEqual([{ allowLan: true }]);
  });

  it.each([
    ["zh-CN", "Language 中文"],
    ["ru-RU", "Language Русский"],
    ["", "Language System Default"],
  ])("sends a newly picked language %j when leaving", async (language, button) => {
    setup();
    await loaded();
    fireEvent.click(screen.getByRole("button", { name: button }));
    // The page may already speak the new language: take the header's first button.
    fireEvent.click(document.querySelector(".settings-header button")!);
    await waitFor(() => expect(onBack).toHaveBeenCalledTimes(1), { timeout: 5000 });
    expect(bridge.callsOf("settings:set")).toEqual([{ language }]);
    expect(stored.language).toBe(language);
  });

  it("after a failed load returns without saving", async () => {
    setup({ "settings:get": () => fail("APP_STORE_READ_FAILED", "Failed to read app storage.") });
    await screen.findByText("Failed to load settings");
    back();
    await waitFor(() => expect(onBack).toHaveBeenCalledTimes(1));
    expect(bridge.callsOf("settings:set")).toEqual([]);
  });

  it("the debug switch saves only its key and discards the other edits", async () => {
    setup();
    await loaded();
    fireEvent.click(screen.getByRole("button", { name: "Ad blocking on" }));
    fireEvent.click(screen.getByRole("button", { name: "Language Русский" }));
    act(() => {
      window.dispatchEvent(new KeyboardEvent("keydown", { code: "KeyD", key: "D", ctrlKey: true, altKey: true, shiftKey: true }));
    });
    // The page follows the chosen language at once, so the debug card speaks Russian or English.
    const normal = await screen.findByRole("button", { name: /Use Normal Logging|обычное/i });
    fireEvent.click(normal);
    await waitFor(() => expect(bridge.callsOf("settings:set")).toEqual([{ diagnosticDebugEnabled: false }]));
    await waitFor(() => expect(screen.getByRole("button", { name: "Language English" }).getAttribute("aria-pressed")).toBe("true"), { timeout: 5000 });
    expect(screen.getByRole("button", { name: "Ad blocking on" }).getAttribute("aria-pressed")).toBe("false");
    expect(settingsEvents).toHaveLength(1);
    back();
    await waitFor(() => expect(onBack).toHaveBeenCalledTimes(1));
    expect(bridge.callsOf("settings:set")).toHaveLength(1);
  });
});

describe("closing the window from the settings screen", () => {
  it("saves the edits as the back button does, without returning, and lets the window close", async () => {
    setup();
    await loaded();
    fireEvent.click(screen.getByRole("button", { name: "Ad blocking on" }));
    fireEvent.click(screen.getByRole("button", { name: "Language Русский" }));
    await expect(runBeforeWindowClose()).resolves.toBe("close");
    expect(bridge.callsOf("settings:set")).toEqual([{ adBlockPrimaryEnabled: true, language: "ru-RU" }]);
    expect(stored.language).toBe("ru-RU");
    expect(settingsEvents).toHaveLength(1);
    // The screen stays as it is for the window to go: it neither returns nor stays busy.
    await screen.findByRole("status");
    expect(document.querySelector<HTMLButtonElement>(".settings-header button")?.disabled).toBe(false);
    expect(onBack).not.toHaveBeenCalled();
  });

  it.each<[string, Record<string, (p: unknown) => unknown>, () => void, RegExp]>([
    ["a refused port", {}, () => fireEvent.change(portInput(), { target: { value: "80" } }), /valid port number/],
    ["a failed save", { "settings:set": () => fail("APP_STORE_WRITE_FAILED", "Failed to write app storage.") }, () =>
      fireEvent.click(screen.getByRole("button", { name: "Ad blocking on" })), /./],
  ])("keeps the window open after %s and says why", async (_name, handlers, change, feedback) => {
    setup(handlers);
    await loaded();
    change();
    await expect(runBeforeWindowClose()).resolves.toBe("stay");
    await waitFor(() => expect(document.querySelector(".settings-save-feedback")?.textContent).toMatch(feedback));
    expect(onBack).not.toHaveBeenCalled();
  });

  it("keeps the window open while the LAN firewall question is asked", async () => {
    setup({ "app:getLanFirewallStatus": () => ok({ isSupported: true, allowsInbound: false, tunReady: false }) });
    await loaded();
    fireEvent.click(screen.getByRole("button", { name: "LAN Proxy Sharing on" }));
    await expect(runBeforeWindowClose()).resolves.toBe("stay");
    expect(await screen.findByRole("dialog")).toBeTruthy();
    expect(bridge.callsOf("settings:set")).toEqual([]);
  });

  it("while loading, with nothing changed, or once the screen is gone, closes without saving", async () => {
    let answer: () => void = () => undefined;
    setup({ "settings:get": () => new Promise((resolve) => (answer = () => resolve(ok(stored)))) });
    await waitFor(() => expect(bridge.callsOf("settings:get")).toHaveLength(1));
    await expect(runBeforeWindowClose()).resolves.toBe("close");
    answer();
    await loaded();
    await expect(runBeforeWindowClose()).resolves.toBe("close");
    expect(onBack).not.toHaveBeenCalled();
    cleanup();
    await expect(runBeforeWindowClose()).resolves.toBe("close");
    expect(bridge.callsOf("settings:set")).toEqual([]);
  });

  // The close arrives while the back button's leave waits on `channel`, then that answer comes.
  const ASKS_FIREWALL = () => ok({ isSupported: true, allowsInbound: false, tunReady: false });
  it.each([
    ["the back button's save, stored", "Ad blocking on", "settings:set", () => ok(stored), false, "close"],
    ["the back button's save, refused", "Ad blocking on", "settings:set", () => fail("APP_STORE_WRITE_FAILED", "Failed to write app storage."), false, "stay"],
    ["the back button's firewall check, which then asks", "LAN Proxy Sharing on", "app:getLanFirewallStatus", ASKS_FIREWALL, false, "stay"],
    ["the save confirmed at the firewall question, stored", "LAN Proxy Sharing on", "settings:set", () => ok(stored), true, "close"],
  ] as const)("a close during %s follows that leave", async (_name, button, channel, reply, confirmed, verdict) => {
    let answer: () => void = () => undefined;
    setup({
      ...(confirmed ? { "app:getLanFirewallStatus": ASKS_FIREWALL } : {}),
      [channel]: () => new Promise((resolve) => (answer = () => resolve(reply()))),
    });
    await loaded();
    fireEvent.click(screen.getByRole("button", { name: button }));
    back();
    if (confirmed) fireEvent.click(await screen.findByRole("button", { name: "Confirm" }));
    await waitFor(() => expect(bridge.callsOf(channel)).toHaveLength(1));
    const closing = runBeforeWindowClose();
    answer();
    await expect(closing).resolves.toBe(verdict);
    // The close joined the leave instead of running the checks and the save again.
    expect(bridge.callsOf(channel)).toHaveLength(1);
    expect(bridge.callsOf("settings:set").length).toBeLessThanOrEqual(1);
  });

  // The close's own leave is held (its firewall check or its save): the screen runs nothing
  // else meanwhile, and the answer, once released, decides; the next close starts afresh.
  const REFUSED = () => fail("APP_STORE_WRITE_FAILED", "Failed to write app storage.");
  it.each<[string, string, string, () => unknown, CloseVerdict, number]>([
    ["its save, stored", "Ad blocking on", "settings:set", () => ok({ ...stored, adBlockPrimaryEnabled: true }), "close", 1],
    ["its save, refused", "Ad blocking on", "settings:set", REFUSED, "stay", 2],
    ["its save, the call throwing", "Ad blocking on", "settings:set", () => { throw new Error("bridge gone"); }, "stay", 2],
    ["its firewall check, then stored", "LAN Proxy Sharing on", "app:getLanFirewallStatus",
      () => ok({ isSupported: true, allowsInbound: true, tunReady: false }), "close", 1],
  ])("a close with %s held until released", async (_name, button, channel, reply, verdict, setsAfterNextClose) => {
    let release: () => void = () => undefined;
    setup({
      [channel]: () => new Promise((resolve, reject) => (release = () => {
        try {
          resolve(reply());
        } catch (error) {
          reject(error);
        }
      })),
    });
    await loaded();
    fireEvent.click(screen.getByRole("button", { name: button }));
    let settled: CloseVerdict | null = null;
    const closing = runBeforeWindowClose().then((v) => (settled = v));
    await waitFor(() => expect(bridge.callsOf(channel)).toHaveLength(1));
    // The back button meanwhile starts no second leave.
    back();
    await act(async () => {
      await Promise.resolve();
    });
    expect(settled).toBeNull();
    expect(bridge.callsOf(channel)).toHaveLength(1);
    act(() => release());
    await closing;
    expect(settled).toBe(verdict);
    expect(onBack).not.toHaveBeenCalled();
    if (verdict === "stay") await waitFor(() => expect(document.querySelector(".settings-save-feedback")?.textContent).toBeTruthy());
    bridge.setHandler("settings:set", (p) => ok({ ...stored, ...(p as Partial<Settings>) }));
    bridge.setHandler("app:getLanFirewallStatus", () => ok({ isSupported: true, allowsInbound: true, tunReady: false }));
    await expect(runBeforeWindowClose()).resolves.toBe("close");
    expect(bridge.callsOf("settings:set")).toHaveLength(setsAfterNextClose);
  });
});

describe("settings cards", () => {
  it("a proxy chain change from the inspector is followed and not sent again", async () => {
    setup();
    await loaded();
    act(() => bridge.emit("settings:onChange", { settings: { ...stored, proxyChainMode: "custom", proxyChainCustomServer: "", proxyChainCustomProtocol: "", proxyChainCustomPort: 0, proxyMode: "system-proxy" }, ts: 1 }));
    expect(await screen.findByText("Custom Landing (SOCKS5://127.0.0.1:1080)")).toBeTruthy();
    expect(screen.getByText("SOCKS5://...:1080")).toBeTruthy();
    // The tray's proxy mode is not taken over by the screen.
    expect(screen.getByRole("button", { name: "Proxy mode Virtual NIC" }).getAttribute("aria-pressed")).toBe("true");
    back();
    await waitFor(() => expect(onBack).toHaveBeenCalledTimes(1));
    expect(bridge.callsOf("settings:set")).toEqual([]);
  });

  it("the moved-port badge and the LAN addresses follow the port the engine really uses", async () => {
    setup({ "vpn:getStatus": () => ok({ state: "connected", activeMixedPort: 20809 }) });
    await loaded();
    expect(await screen.findByText("Active: 20809")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "LAN Proxy Sharing on" }));
    expect(await screen.findByText("192.0.2.10:20809")).toBeTruthy();
    act(() => bridge.emit("vpn:onStatus", { state: "disconnected", activeMixedPort: null }));
    expect(await screen.findByText("192.0.2.10:20808")).toBeTruthy();
    expect(screen.queryByText("Active: 20809")).toBeNull();
  });

  it.each([
    ["tls://1.1.1.1", null],
    ["not a dns address!!", null],
    ["999.1.1.1", null],
    ["300.0.0.1", null],
    ["1.1.1", null],
    ["-bad-.com", null],
    ["https://1.1.1.1/dns query", null],
    ["http://10.0.0.1/dns-query", null],
    ["https://dns.example/dns-query", [{ customProxyDns: "https://dns.example/dns-query" }]],
    ["[2001:db8::1]:53", [{ customProxyDns: "[2001:db8::1]:53" }]],
    ["   ", []],
  ])("the DNS dialog with custom proxy text %j", async (text, sent) => {
    setup();
    await loaded();
    fireEvent.click(screen.getByRole("button", { name: /Overseas Proxy DNS/ }));
    fireEvent.click(screen.getAllByRole("radio", { name: "Custom Input" })[0]);
    fireEvent.change(screen.getByPlaceholderText("Supports DoH (https://) or UDP (IP) address"), { target: { value: text } });
    fireEvent.click(screen.getByRole("button", { name: "Confirm" }));
    if (sent === null) {
      expect(screen.getByRole("alert").textContent).toMatch(/^Enter an IP address or host name/);
      expect(screen.getByRole("dialog")).toBeTruthy();
      fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
      back();
      await waitFor(() => expect(onBack).toHaveBeenCalledTimes(1));
      expect(bridge.callsOf("settings:set")).toEqual([]);
      return;
    }
    expect(screen.queryByRole("dialog")).toBeNull();
    back();
    await waitFor(() => expect(onBack).toHaveBeenCalledTimes(1), { timeout: 5000 });
    expect(bridge.callsOf("settings:set")).toEqual(sent);
  });

  it("the diagnostics export reports its outcome in the page's language", async () => {
    setup({ "app:exportDiagnosticLogs": () => ok({ path: "/home/u/Desktop/logs.zip" }) });
    await loaded();
    fireEvent.click(screen.getByRole("button", { name: "Export Diagnostic Logs" }));
    expect(await screen.findByText("Logs exported to: /home/u/Desktop/logs.zip")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Submit Support Ticket" })).toBeTruthy();
    bridge.setHandler("app:exportDiagnosticLogs", () => ok({}));
    fireEvent.click(screen.getByRole("button", { name: "Export Diagnostic Logs" }));
    expect(await screen.findByText("Failed to export logs. Please try again.")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Submit Support Ticket" })).toBeNull();
  });
  it("a support ticket that cannot be opened names the page", async () => {
    setup({
      "app:exportDiagnosticLogs": () => ok({ path: "/home/u/Desktop/logs.zip" }),
      "auth:getAutoAuth": () => fail("INTERNAL_ERROR", "Failed to open external URL", { reason: "xdg-open exit status: 3", url: "https://billing.example.test/supporttickets.php" }),
    });
    await loaded();
    fireEvent.click(screen.getByRole("button", { name: "Export Diagnostic Logs" }));
    fireEvent.click(await screen.findByRole("button", { name: "Submit Support Ticket" }));
    expect(await screen.findByText("https://billing.example.test/supporttickets.php")).toBeTruthy();
    expect(screen.getByText(/The browser could not be opened/)).toBeTruthy();
    expect(bridge.callsOf("auth:getAutoAuth")).toEqual([{ redirectPath: "supporttickets.php" }]);
  });
});

// Where the card actions' failures appear, and what they say.
describe("a failed card action", () => {
  const revealDebugCard = () =>
    act(() => {
      window.dispatchEvent(new KeyboardEvent("keydown", { code: "KeyD", key: "D", ctrlKey: true, altKey: true, shiftKey: true }));
    });
  const card = (label: string) => screen.getByRole("article", { name: label });
  const topLine = () => document.querySelector(".settings-save-feedback");
  const bridgeGone = () => {
    throw new Error("bridge gone");
  };

  it("opening a rule file: the rules card says why, naming the file without the tool's words, until a file opens", async () => {
    const path = "/home/u/.local/share/com.ravu2.desktop/sing-box/rules/direct.txt";
    setup({
      "app:editCustomRuleFile": () =>
        fail("DEFAULT_EDITOR_SPAWN_FAILED", "Failed to open file with default editor", { path, reason: "gio exit status: 2" }),
    }, { customRulesEnabled: true });
    await loaded();
    fireEvent.click(await screen.findByRole("button", { name: "Direct Rules" }));
    const rules = card("Custom rules settings");
    await waitFor(() => expect(rules.querySelector("[role=alert]")?.textContent).toContain(path));
    expect(rules.textContent).not.toContain("exit status");
    expect(topLine()).toBeNull();
    // A rule file that was never written: the core's reason names the file.
    bridge.setHandler("app:editCustomRuleFile", () =>
      fail("APP_STORE_WRITE_FAILED", "Failed to write template rule file", { reason: `cannot write ${path}` }));
    fireEvent.click(screen.getByRole("button", { name: "Proxy Rules" }));
    await waitFor(() => expect(rules.querySelector("[role=alert]")?.textContent).toContain(`cannot write ${path}`));
    expect(topLine()).toBeNull();
    // The call itself failing is said there too; a file that opens clears the line.
    bridge.setHandler("app:editCustomRuleFile", bridgeGone);
    fireEvent.click(screen.getByRole("button", { name: "Block Rules" }));
    await waitFor(() => expect(rules.querySelector("[role=alert]")?.textContent).toContain("bridge gone"));
    // With the rules off, their buttons and the line go.
    fireEvent.click(screen.getByRole("button", { name: "Custom Rules off" }));
    expect(rules.querySelector("[role=alert]")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Custom Rules on" }));
    bridge.setHandler("app:editCustomRuleFile", () => ok(null));
    fireEvent.click(screen.getByRole("button", { name: "Direct Rules" }));
    await waitFor(() => expect(bridge.callsOf("app:editCustomRuleFile")).toHaveLength(4));
    await waitFor(() => expect(rules.querySelector("[role=alert]")).toBeNull());
  });

  const succeeds: Record<string, (p: unknown) => unknown> = {
    "settings:set": (p) => ok({ ...stored, ...(p as Partial<Settings>) }),
    "app:exportLiveConfig": () => ok({ path: "/home/u/Desktop/live.json" }),
  };
  it.each([
    ["the debug switch", "settings:set", () => fail("APP_STORE_WRITE_FAILED", "Failed to write settings", { reason: "disk full" }), "Use Normal Logging", "disk full"],
    ["the debug switch, its call failing", "settings:set", bridgeGone, "Use Normal Logging", "Unable to save settings. Please try again."],
    [
      "the configuration export",
      "app:exportLiveConfig",
      () => fail("LIVE_CONFIG_EXPORT_FAILED", "Failed to resolve desktop directory: unknown path", { reason: "noDesktopFolder", detail: "unknown path" }),
      "Export Current Config JSON to Desktop",
      "Failed to export the configuration (no desktop folder was found to save the file in)",
    ],
    ["the configuration export, its call failing", "app:exportLiveConfig", bridgeGone, "Export Current Config JSON to Desktop", "Failed to export the configuration (bridge gone)"],
  ])("%s: the debug card shows it until the action succeeds", async (_what, channel, reply, button, text) => {
    setup({ [channel]: reply });
    await loaded();
    revealDebugCard();
    fireEvent.click(await screen.findByRole("button", { name: button }));
    const debug = card("Debug Diagnostics Mode");
    await waitFor(() => expect(debug.querySelector("[role=alert]")?.textContent).toContain(text));
    expect(topLine()).toBeNull();
    bridge.setHandler(channel, succeeds[channel]);
    fireEvent.click(screen.getByRole("button", { name: button }));
    await waitFor(() => expect(bridge.callsOf(channel)).toHaveLength(2));
    await waitFor(() => expect(debug.querySelector("[role=alert]")).toBeNull());
  });

  it("leaving refused: the line above the cards is brought into view", async () => {
    const scrolled: Element[] = [];
    const original = Element.prototype.scrollIntoView;
    Element.prototype.scrollIntoView = function (this: Element) {
      scrolled.push(this);
    };
    try {
      setup();
      await loaded();
      fireEvent.change(portInput(), { target: { value: "80" } });
      back();
      await waitFor(() => expect(topLine()?.textContent).toContain("Please enter a valid port number between 1024 and 65535"));
      // The scroll runs in an effect after the line is drawn.
      await waitFor(() => expect(scrolled).toContain(topLine()));
    } finally {
      Element.prototype.scrollIntoView = original;
    }
  });
});

// Why an export failed, in the page's language, from the cause the core names in the details;
// the core's own sentence when it names no known cause.
describe("export failure reasons", () => {
  const DESKTOP = { reason: "noDesktopFolder", detail: "unknown path" };
  it.each<[string, string, string, string, Record<string, unknown> | undefined, string, string]>([
    ["en-US", "app:exportDiagnosticLogs", "DIAGNOSTIC_EXPORT_FAILED", "Failed to resolve desktop directory: unknown path", DESKTOP, "Export Diagnostic Logs",
      "Failed to export logs (no desktop folder was found to save the file in)"],
    ["ru-RU", "app:exportDiagnosticLogs", "DIAGNOSTIC_EXPORT_FAILED", "Failed to resolve desktop directory: unknown path", DESKTOP, "Экспортировать журналы",
      "Не удалось экспортировать журналы (не найдена папка рабочего стола, куда можно сохранить файл)"],
    ["zh-CN", "app:exportDiagnosticLogs", "DIAGNOSTIC_EXPORT_FAILED", "Failed to create zip file: Permission denied",
      { reason: "fileNotCreated", detail: "Permission denied" }, "导出诊断日志", "日志导出失败（无法在桌面文件夹中创建文件：Permission denied）"],
    ["en-US", "app:exportDiagnosticLogs", "DIAGNOSTIC_EXPORT_FAILED", "failed to read client/a.log: Input/output error", undefined, "Export Diagnostic Logs",
      "Failed to export logs (failed to read client/a.log: Input/output error)"],
    ["en-US", "app:exportLiveConfig", "LIVE_CONFIG_EXPORT_FAILED", "No active VPN runtime is currently connected. Please connect VPN before exporting live config.",
      { reason: "notConnected" }, "Export Current Config JSON to Desktop",
      "Failed to export the configuration (connect first: the configuration is taken from the running connection)"],
    ["ru-RU", "app:exportLiveConfig", "LIVE_CONFIG_EXPORT_FAILED", "Failed to write live config to desktop: No space left on device",
      { reason: "fileNotWritten", detail: "No space left on device" }, "Сохранить текущую конфигурацию JSON на рабочий стол",
      "Не удалось экспортировать конфигурацию (не удалось записать файл в папку рабочего стола: No space left on device)"],
    ["zh-CN", "app:exportLiveConfig", "LIVE_CONFIG_EXPORT_FAILED", "No active session or login package available to render config",
      { reason: "notSignedIn" }, "导出当前配置 JSON 到桌面", "配置导出失败（当前没有已登录的账号）"],
    // A refusal that is not the export's own (a store error answered unchanged) is worded by its code.
    ["en-US", "app:exportLiveConfig", "APP_STORE_READ_FAILED", "Failed to create zip file: denied", undefined,
      "Export Current Config JSON to Desktop", "Failed to export the configuration (Failed to read app storage.)"],
    // The cause decides, not the sentence: a reworded sentence reads the same, and a known
    // opening without a cause (or with one the pages do not know) is shown as it stands.
    ["zh-CN", "app:exportDiagnosticLogs", "DIAGNOSTIC_EXPORT_FAILED", "The desktop folder is not configured", DESKTOP, "导出诊断日志",
      "日志导出失败（未找到可保存文件的桌面文件夹）"],
    ["en-US", "app:exportLiveConfig", "LIVE_CONFIG_EXPORT_FAILED", "Failed to resolve desktop directory: unknown path", undefined,
      "Export Current Config JSON to Desktop", "Failed to export the configuration (Failed to resolve desktop directory: unknown path)"],
    ["en-US", "app:exportLiveConfig", "LIVE_CONFIG_EXPORT_FAILED", "Rendered sing-box config is invalid JSON and cannot be safely redacted",
      { reason: "syntax error at byte 1" }, "Export Current Config JSON to Desktop",
      "Failed to export the configuration (Rendered sing-box config is invalid JSON and cannot be safely redacted)"],
    ["en-US", "app:exportLiveConfig", "LIVE_CONFIG_EXPORT_FAILED", "No active VPN runtime is currently connected.", { reason: "toString" },
      "Export Current Config JSON to Desktop", "Failed to export the configuration (No active VPN runtime is currently connected.)"],
  ])("%s %s: %s", async (language, channel, code, message, details, button, text) => {
    setup({ [channel]: () => fail(code, message, details) }, { language });
    await loaded();
    act(() => {
      window.dispatchEvent(new KeyboardEvent("keydown", { code: "KeyD", key: "D", ctrlKey: true, altKey: true, shiftKey: true }));
    });
    fireEvent.click(await screen.findByRole("button", { name: button }));
    expect(await screen.findByText(text)).toBeTruthy();
  });
});
