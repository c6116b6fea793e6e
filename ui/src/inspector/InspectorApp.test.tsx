// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { I18nProvider, loadMessageTable } from "../shared/i18n";
import { fail, installFakeShell, ok, removeFakeShell, type FakeShell } from "../main/testing/fakeShell";
import { ChainTab, effectiveRelayName } from "./ChainTab";
import { DiagnosticsTab } from "./DiagnosticsTab";
import { MediaUnlockTab } from "./MediaUnlockTab";
import { InspectorApp, normalizeInspectorTab, shortErrorCode } from "./InspectorApp";

// jsdom has no layout, so the virtual list would draw nothing: draw every row.
vi.mock("react-virtuoso", () => ({
  Virtuoso: ({ data, itemContent }: { data: unknown[]; itemContent: (index: number, item: unknown) => unknown }) => (
    <div>{data.map((item, index) => itemContent(index, item) as never)}</div>
  ),
}));

afterEach(() => {
  cleanup();
  removeFakeShell();
  window.history.replaceState(null, "", "/");
});

const conn = (id: string, host: string) => ({
  id,
  uploadBytes: 10,
  downloadBytes: 20,
  startedAt: null,
  outbound: "proxy",
  chains: ["proxy"],
  rule: "final",
  rulePayload: null,
  metadata: { host, network: "tcp", process: "curl" },
});

function shell(extra: Record<string, (payload: unknown) => unknown> = {}): FakeShell {
  return installFakeShell({
    "settings:get": () => ok({ theme: "dark", themeColor: "brand", language: "zh-CN" }),
    "window:setTitle": () => ok(null),
    "app:getInspectorTargetTab": () => ok({ tab: null }),
    "auth:getSessionPackages": () => ok({ packages: [] }),
    "connections:start": () => ok({ started: true }),
    "connections:stop": () => ok({ stopped: true }),
    "vpn:getStatus": () => ok({ state: "disconnected" }),
    "app:getLanIpAddresses": () => ok({ addresses: [] }),
    "selection:get": () => ok({ nodeId: null }),
    ...extra,
  });
}

const mount = () =>
  render(
    <I18nProvider>
      <InspectorApp />
    </I18nProvider>,
  );

describe("inspector page", () => {
  it.each([
    ["process", false, "connections"],
    ["process", true, "process"],
    ["media_unlock", false, "media_unlock"],
    ["nonsense", false, "connections"],
    [undefined, false, "connections"],
  ])("tab %j (windows %j) is %j", (tab, windows, expected) => {
    expect(normalizeInspectorTab(tab, windows)).toBe(expected);
  });
  it.each([
    ["PARSE_ERROR: unexpected token", "PARSE_ERROR"],
    ["ABCDEFGHIJKLMNOPQRSTUVWXYZ", "ABCDEFGHIJKLMNOP"],
  ])("short error code of %j", (code, short) => {
    expect(shortErrorCode(code)).toBe(short);
  });

  it("a refused close puts the connection back at the top and says so in the user's language", async () => {
    const fake = shell({ "connections:close": () => fail("CONNECTION_CLOSE_FAILED", "engine said no") });
    mount();
    await waitFor(() => expect(fake.channels()).toContain("connections:start"));
    act(() =>
      fake.emit("connections:onSnapshot", { sampledAtMs: 1000, state: "connected", connections: [conn("a", "a.test"), conn("b", "b.test")] }),
    );
    await waitFor(() => expect(document.querySelector('[data-id="b"]')).not.toBeNull());
    // The Chinese table has arrived once the tab labels are no longer the English ones.
    await waitFor(() => expect(document.querySelector('button[data-tab="connections"]')!.textContent).not.toBe("Active Connections"));
    fireEvent.click(document.querySelector('[data-id="b"] [data-action="close-connection"]')!);
    expect(fake.calls.filter((c) => c.channel === "connections:close").map((c) => c.payload)).toEqual([{ id: "b" }]);
    await screen.findByRole("alert");
    expect(screen.getByRole("alert").textContent).toBe("关闭连接失败");
    // Default sort is newest first with no start times, so the list keeps the restored order: b first.
    const cards = [...document.querySelectorAll(".insp-conn-card")].map((el) => el.getAttribute("data-id"));
    expect(cards[0]).toBe("b");
  });

  it("the address opens a tab; navigation switches it and the connection list survives", async () => {
    window.history.replaceState(null, "", "/connections.html?tab=diagnostics");
    const fake = shell();
    mount();
    await screen.findByText(/Real-time Diagnostic|实时诊断/);
    await waitFor(() => expect(fake.channels()).toContain("connections:start"));
    act(() => fake.emit("connections:onSnapshot", { sampledAtMs: 1000, state: "connected", connections: [conn("a", "kept.test")] }));
    act(() => fake.emit("inspector:navigate", { tab: "chain" }));
    await waitFor(() => expect(document.querySelector(".insp-chain-tab")).not.toBeNull());
    act(() => fake.emit("inspector:navigate", { tab: "connections" }));
    await waitFor(() => expect(document.querySelector('[data-host="kept.test"]')).not.toBeNull());
    expect(fake.channels().filter((c) => c === "connections:start")).toHaveLength(1);
  });
});

describe("proxy chain tab", () => {
  it("saving sends all seven chain keys, with the port defaulted and texts trimmed", async () => {
    const fake = shell({
      "settings:get": () => ok({ proxyChainMode: "custom", proxyChainCustomProtocol: "http", proxyChainCustomUsername: "keep" }),
      "settings:set": (patch) => ok(patch),
    });
    render(
      <I18nProvider>
        <ChainTab outboundNames={{}} />
      </I18nProvider>,
    );
    await waitFor(() => expect(document.querySelector('input[name="server"]')).not.toBeNull());
    const server = document.querySelector('input[name="server"]') as HTMLInputElement;
    const save = () => fireEvent.click(screen.getByText("Save & Apply Configuration"));
    fireEvent.change(server, { target: { value: "   " } });
    save();
    expect(server.getAttribute("aria-invalid")).toBe("true");
    expect(fake.channels()).not.toContain("settings:set");
    fireEvent.change(server, { target: { value: " proxy.example.com " } });
    expect(server.getAttribute("aria-invalid")).toBe("false");
    fireEvent.change(document.querySelector('input[name="port"]')!, { target: { value: "" } });
    fireEvent.change(document.querySelector('select[name="protocol"]')!, { target: { value: "shadowsocks" } });
    expect(document.querySelector('input[name="username"]')).toBeNull();
    fireEvent.change(document.querySelector('input[name="password"]')!, { target: { value: " secret " } });
    save();
    await waitFor(() => expect(fake.channels()).toContain("settings:set"));
    expect(fake.calls.find((c) => c.channel === "settings:set")!.payload).toEqual({
      proxyChainMode: "custom",
      proxyChainCustomProtocol: "shadowsocks",
      proxyChainCustomServer: "proxy.example.com",
      proxyChainCustomPort: 1080,
      proxyChainCustomUsername: "keep",
      proxyChainCustomPassword: " secret ",
      proxyChainCustomMethod: "aes-256-gcm",
    });
    await screen.findByText("Saved and applied");
  });

  const renderTab = () =>
    render(
      <I18nProvider>
        <ChainTab outboundNames={{}} />
      </I18nProvider>,
    );
  const field = (name: string) => document.querySelector(`[name="${name}"]`) as HTMLInputElement;

  // The stored custom chain proxy.example.com:1080; one field typed over, then Save.
  const saveWith = async (name: "server" | "port", value: string) => {
    const fake = shell({
      "settings:get": () => ok({ proxyChainMode: "custom", proxyChainCustomServer: "proxy.example.com", proxyChainCustomPort: 1080 }),
      "settings:set": (patch) => ok(patch),
    });
    renderTab();
    await waitFor(() => expect(field("port").value).toBe("1080"));
    fireEvent.change(field(name), { target: { value } });
    fireEvent.click(screen.getByText("Save & Apply Configuration"));
    return fake;
  };
  const invalidServer = "Enter an IP address or a domain name, e.g. 203.0.113.10 or proxy.example.com.";

  it.each([
    ["port", "70000", "Enter a port number between 1 and 65535."],
    ["port", "65536", "Enter a port number between 1 and 65535."],
    ["port", "0", "Enter a port number between 1 and 65535."],
    ["port", "1.5", "Enter a port number between 1 and 65535."],
    ["port", "abc", "Enter a port number between 1 and 65535."],
    ["server", "999.1.1.1", invalidServer],
    ["server", "http://203.0.113.10", invalidServer],
    ["server", "", "Enter the landing server address"],
    ["server", "bad host!!", invalidServer],
    ["server", "[::1", invalidServer],
    ["server", "proxy..example.com", invalidServer],
  ] as const)("refuses the %s %j before saving and says why", async (name, value, message) => {
    const fake = await saveWith(name, value);
    expect(await screen.findByText(message)).toBeTruthy();
    expect(field(name).getAttribute("aria-invalid")).toBe("true");
    expect(fake.channels()).not.toContain("settings:set");
    expect(screen.queryByText("Saved and applied")).toBeNull();
  });

  it.each([
    ["server", "[2001:db8::1]", { proxyChainCustomServer: "[2001:db8::1]" }],
    ["server", "2001:db8::1", { proxyChainCustomServer: "2001:db8::1" }],
    ["server", "203.0.113.10", { proxyChainCustomServer: "203.0.113.10" }],
    ["server", "proxy-1.example.com", { proxyChainCustomServer: "proxy-1.example.com" }],
    ["port", "65535", { proxyChainCustomPort: 65535 }],
    ["port", "1", { proxyChainCustomPort: 1 }],
  ] as const)("saves the %s %s", async (name, value, stored) => {
    const fake = await saveWith(name, value);
    await screen.findByText("Saved and applied");
    expect(fake.calls.find((c) => c.channel === "settings:set")!.payload).toMatchObject(stored);
  });

  it("a port left unusable in the custom form keeps the stored port when another mode is saved", async () => {
    const fake = shell({
      "settings:get": () => ok({ proxyChainMode: "custom", proxyChainCustomServer: "proxy.example.com", proxyChainCustomPort: 2080 }),
      "settings:set": (patch) => ok(patch),
    });
    renderTab();
    await waitFor(() => expect(field("port").value).toBe("2080"));
    fireEvent.change(field("port"), { target: { value: "70000" } });
    fireEvent.click(document.querySelector('input[name="proxyChainMode"][value="warp"]')!);
    fireEvent.click(screen.getByText("Save & Apply Configuration"));
    await screen.findByText("Saved and applied");
    expect(fake.calls.find((c) => c.channel === "settings:set")!.payload).toMatchObject({ proxyChainMode: "warp", proxyChainCustomPort: 2080 });
  });

  it("a server refused in the custom form is never saved from another mode, and the form then shows what is stored", async () => {
    const fake = shell({
      "settings:get": () => ok({ proxyChainMode: "custom", proxyChainCustomServer: "proxy.example.com", proxyChainCustomPort: 1080 }),
      "settings:set": (patch) => ok(patch),
    });
    renderTab();
    await waitFor(() => expect(field("server").value).toBe("proxy.example.com"));
    fireEvent.change(field("server"), { target: { value: "http://203.0.113.10" } });
    fireEvent.click(screen.getByText("Save & Apply Configuration"));
    expect(await screen.findByText(invalidServer)).toBeTruthy();
    fireEvent.click(document.querySelector('input[name="proxyChainMode"][value="none"]')!);
    fireEvent.click(screen.getByText("Save & Apply Configuration"));
    await screen.findByText("Saved and applied");
    expect(fake.calls.filter((c) => c.channel === "settings:set").map((c) => c.payload)).toEqual([
      expect.objectContaining({ proxyChainMode: "none", proxyChainCustomServer: "proxy.example.com", proxyChainCustomPort: 1080 }),
    ]);
    fireEvent.click(document.querySelector('input[name="proxyChainMode"][value="custom"]')!);
    expect(field("server").value).toBe("proxy.example.com");
  });

  it("the topology draws what is stored, not the form being edited", async () => {
    const fake = shell({
      "settings:get": () => ok({ proxyChainMode: "custom", proxyChainCustomServer: "proxy.example.com", proxyChainCustomPort: 1080 }),
      "settings:set": () => fail("APP_STORE_WRITE_FAILED", "Failed to write app storage."),
    });
    const { container } = renderTab();
    const landing = () => container.querySelectorAll(".insp-chain-hop strong")[2]?.textContent;
    await waitFor(() => expect(landing()).toBe("SOCKS5://proxy.example.com:1080"));
    fireEvent.change(field("server"), { target: { value: "http://203.0.113.10" } });
    fireEvent.change(field("port"), { target: { value: "2080" } });
    fireEvent.click(document.querySelector('input[name="proxyChainMode"][value="warp"]')!);
    fireEvent.click(screen.getByText("Save & Apply Configuration"));
    await waitFor(() => expect(fake.channels()).toContain("settings:set"));
    expect(landing()).toBe("SOCKS5://proxy.example.com:1080");
    expect(screen.queryByText("Saved and applied")).toBeNull();
    // A change stored by another window is drawn.
    act(() => fake.emit("settings:onChange", { settings: { proxyChainMode: "custom", proxyChainCustomProtocol: "http", proxyChainCustomServer: "2001:db8::1", proxyChainCustomPort: 3128 }, ts: 1 }));
    await waitFor(() => expect(landing()).toBe("HTTP://[2001:db8::1]:3128"));
  });

  it("the relay hop names the node the engine uses, never a stored id of another account, and follows a new selection", async () => {
    const fake = shell({
      "settings:get": () => ok({ proxyChainMode: "none" }),
      "selection:get": () => ok({ nodeId: "n103", productSid: 7 }),
      "auth:getSessionPackages": () => ok({ packages: [{ sid: 11, node: [{ id: "n-loopback", name: "Loopback node" }, { id: "n2", name: "Second" }] }] }),
    });
    const { container } = renderTab();
    const relay = () => container.querySelectorAll(".insp-chain-hop strong")[1]?.textContent;
    await waitFor(() => expect(relay()).toBe("Loopback node"));
    expect(container.textContent).not.toContain("n103");
    // The main window picks another node.
    fake.on("selection:get", () => ok({ nodeId: "n2", productSid: 11 }));
    act(() => fake.emit("selection:onChange", { selection: { nodeId: "n2", productSid: 11 }, ts: 1 }));
    await waitFor(() => expect(relay()).toBe("Second"));
  });

  it.each([
    ["the stored node of the stored package", { nodeId: "b2", productSid: 2 }, "B two"],
    ["the first node when the package does not hold the stored id", { nodeId: "n103", productSid: 2 }, "B one"],
    ["the first package when the stored one is gone", { nodeId: "b2", productSid: 9 }, "A one"],
    ["a node without a name by its engine name", { nodeId: "a2", productSid: 1 }, "Engine A2"],
    ["nothing without a selection: the first node", null, "A one"],
  ])("the effective relay: %s", (_name, selection, expected) => {
    const packages = {
      packages: [
        { sid: 1, node: [{ id: "a1", name: "A one" }, { id: "a2", name: " " }] },
        { sid: 2, node: [{ id: "b1", name: "B one" }, { id: "b2", name: "B two" }] },
      ],
    };
    expect(effectiveRelayName(selection, packages, { a2: "Engine A2" })).toBe(expected);
  });

  it("the effective relay without nodes is none", () => {
    expect(effectiveRelayName({ nodeId: "n103" }, { packages: [] }, {})).toBe("");
    expect(effectiveRelayName({ nodeId: "n103" }, null, { n103: "Old" })).toBe("");
  });

  // A second save after one that was stored: while its reply is held nothing says saved; then each outcome.
  it.each([
    ["stored", "Saved and applied", (patch: unknown) => ok(patch)],
    ["refused", "Failed to write app storage.", () => fail("APP_STORE_WRITE_FAILED", "Failed to write app storage.")],
    ["a call that throws", "Operation failed", () => new Error("the shell went away")],
  ] as const)("a save whose reply is pending says nothing saved; %s, it reads %j", async (_outcome, expected, reply) => {
    const fake = shell({
      "settings:get": () => ok({ proxyChainMode: "custom", proxyChainCustomServer: "proxy.example.com", proxyChainCustomPort: 1080 }),
    });
    const held = fake.hold("settings:set");
    const { container } = renderTab();
    await waitFor(() => expect(field("port").value).toBe("1080"));
    const footer = () => container.querySelector(".insp-chain-footer")!;
    const button = () => footer().querySelector("button")!;
    const sent = () => fake.calls.filter((c) => c.channel === "settings:set").map((c) => c.payload);

    fireEvent.click(button());
    await waitFor(() => expect(held.pending()).toBe(1));
    expect(footer().textContent).not.toContain("Saved and applied");
    await act(async () => held.release(ok(sent()[0])));
    await screen.findByText("Saved and applied");

    fireEvent.change(field("port"), { target: { value: "2080" } });
    fireEvent.click(button());
    await waitFor(() => expect(held.pending()).toBe(1));
    expect(footer().textContent).not.toContain("Saved and applied");
    expect(button().disabled).toBe(true);
    expect(button().textContent).toBe("Loading settings...");
    await act(async () => held.release(reply(sent()[1])));
    await waitFor(() => expect(button().disabled).toBe(false));
    expect(footer().textContent).toContain(expected);
    if (expected !== "Saved and applied") expect(footer().textContent).not.toContain("Saved and applied");
  });

  it("reports a save only when the stored record holds what was sent", async () => {
    // The core answers with what it stored, here its own port instead of the one sent.
    shell({
      "settings:get": () => ok({ proxyChainMode: "custom", proxyChainCustomServer: "proxy.example.com", proxyChainCustomPort: 1080 }),
      "settings:set": (patch) => ok({ ...(patch as object), proxyChainCustomPort: 1080 }),
    });
    renderTab();
    await waitFor(() => expect(field("port").value).toBe("1080"));
    fireEvent.change(field("port"), { target: { value: "2080" } });
    fireEvent.click(screen.getByText("Save & Apply Configuration"));
    expect(await screen.findByText("The configuration was not saved as entered. The form now shows what is stored.")).toBeTruthy();
    expect(screen.queryByText("Saved and applied")).toBeNull();
    expect(field("port").value).toBe("1080");
  });

  it("shows a refused test beside the test button, in the user's language", async () => {
    shell({
      "settings:get": () => ok({ proxyChainMode: "warp" }),
      "checker:proxyChainLatency": () => fail("VPN_NOT_CONNECTED", "Connect the VPN before testing the proxy chain"),
    });
    const { container } = renderTab();
    await act(() => new Promise((r) => setTimeout(r, 0)));
    fireEvent.click(screen.getByText("Test Full Chain"));
    const message = await screen.findByText("Connect the VPN before testing the proxy chain.");
    const testCard = screen.getByText("Test Full Chain").closest(".insp-card");
    expect(testCard?.contains(message)).toBe(true);
    expect(container.querySelector(".insp-chain-footer")?.textContent).not.toContain("Connect the VPN");
  });

  // Connected, the test answered: a hop without a figure was reached and did not answer.
  it.each([
    ["custom", "en-US", { mainLatencyMs: 8, chainLatencyMs: null }, ["8ms", "No answer"]],
    ["warp", "zh-CN", { mainLatencyMs: 8, chainLatencyMs: null }, ["8ms", "无响应"]],
    ["custom", "ru-RU", { mainLatencyMs: null, chainLatencyMs: 41 }, ["Нет ответа", "41ms"]],
    ["warp", "en-US", { mainLatencyMs: 12, chainLatencyMs: 40 }, ["12ms", "40ms"]],
    ["none", "en-US", { mainLatencyMs: 8, chainLatencyMs: null }, ["8ms", null]],
    ["none", "zh-CN", { mainLatencyMs: null, chainLatencyMs: null }, ["无响应", null]],
  ] as const)("a %s chain in %s answered %j: the relay and landing hops read %j", async (mode, language, answer, expected) => {
    const held = shell({
      "settings:get": () => ok({ proxyChainMode: mode, proxyChainCustomServer: "proxy.example.com", language }),
      "checker:proxyChainLatency": () => ok(answer),
    }).hold("checker:proxyChainLatency");
    await loadMessageTable(language);
    const { container } = render(
      <I18nProvider initialLocale={language}>
        <ChainTab outboundNames={{}} />
      </I18nProvider>,
    );
    const figures = () =>
      [...container.querySelectorAll(".insp-chain-hop")].slice(1, 3).map((hop) => hop.querySelector("em")?.textContent ?? null);
    const button = container.querySelector<HTMLButtonElement>(".insp-tab-head button")!;
    // The stored chain is read before the test starts.
    if (mode !== "none") await waitFor(() => expect(container.querySelector(".fa-shield-halved, .fa-cloudflare")).not.toBeNull());
    else await act(() => new Promise((r) => setTimeout(r, 0)));
    fireEvent.click(button);
    // While the test runs nothing is drawn as failed.
    expect(figures()).toEqual([null, null]);
    await act(async () => held.release());
    await waitFor(() => expect(figures()).toEqual(expected));
    const failed = [...container.querySelectorAll(".insp-chain-hop em.is-failed")].map((e) => e.textContent);
    expect(failed).toEqual(expected.filter((text) => text !== null && !text.endsWith("ms")));
  });

  it("names the chain's ends in the user's language", async () => {
    const fake = shell({ "settings:get": () => ok({ proxyChainMode: "none", language: "zh-CN" }) });
    render(
      <I18nProvider>
        <InspectorApp />
      </I18nProvider>,
    );
    act(() => fake.emit("inspector:navigate", { tab: "chain" }));
    await screen.findByText("互联网");
    expect(screen.getByText("TUN / 系统代理")).toBeTruthy();
    expect(screen.queryByText("Internet")).toBeNull();
  });
});

describe("diagnostics tab", () => {
  it("keeps a failed export on screen, with its reason in the user's words, until the user closes it", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    try {
      shell({ "app:exportDiagnosticLogs": () => fail("DIAGNOSTIC_EXPORT_FAILED", "Failed to resolve desktop directory: unknown path", { reason: "noDesktopFolder", detail: "unknown path" }) });
      render(
        <I18nProvider>
          <DiagnosticsTab />
        </I18nProvider>,
      );
      fireEvent.click(screen.getByText("Export Diagnostic Archive"));
      expect(await screen.findByText("Failed to export logs (no desktop folder was found to save the file in)")).toBeTruthy();
      await act(async () => {
        vi.advanceTimersByTime(60_000);
      });
      expect(screen.getByText("Failed to export logs (no desktop folder was found to save the file in)")).toBeTruthy();
      fireEvent.click(screen.getByRole("button", { name: "Dismiss notice" }));
      expect(screen.queryByText("Failed to export logs (no desktop folder was found to save the file in)")).toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("media unlock tab", () => {
  it("words a refused check by its code, not with the core's message", async () => {
    shell({
      "vpn:getStatus": () => ok({ state: "connected" }),
      "checker:checkMediaUnlock": () => fail("TOVAN_BRIDGE_STATE_LOCK_FAILED", "Failed to access active VPN runtime state"),
    });
    render(
      <I18nProvider>
        <MediaUnlockTab />
      </I18nProvider>,
    );
    expect(await screen.findByText("Failed to access application bridge state.")).toBeTruthy();
    expect(screen.queryByText("Failed to access active VPN runtime state")).toBeNull();
  });
});
