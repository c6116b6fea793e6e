// @vitest-environment jsdom
import { act, renderHook, waitFor } from "@testing-library/react";
import type { ReactNode } from "react";
import { useRef } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { I18nProvider } from "../../shared/i18n";
import { fail, installFakeShell, ok, removeFakeShell } from "../testing/fakeShell";
import { EN_MESSAGES, createTranslator } from "../../shared/i18n";
import { acceptsPolledStatus, describeVpnError, useVpnController } from "./useVpnController";

const en = createTranslator(EN_MESSAGES);
const wrapper = ({ children }: { children: ReactNode }) => <I18nProvider>{children}</I18nProvider>;
function useHarness(selectedNodeId: string | null) {
  const isMountedRef = useRef(true);
  return useVpnController({ isHomeView: true, isMountedRef, isRendererVisible: false, selectedNodeId });
}

afterEach(async () => {
  await new Promise((r) => setTimeout(r, 0));
  removeFakeShell();
});

describe("status hold", () => {
  it.each([
    ["error", "disconnected", false],
    ["error", "connecting", false],
    ["error", "connected", true],
    ["error", "error", true],
    ["connected", "disconnected", true],
  ] as const)("%s then %s", (shown, incoming, accepted) => expect(acceptsPolledStatus(shown, incoming)).toBe(accepted));
});

describe("useVpnController", () => {
  it("sends the selected node or default, and shows a refusal's message", async () => {
    const shell = installFakeShell({
      "vpn:getStatus": () => ok({ state: "disconnected", detail: null, connectedAtMs: null }),
      "vpn:toggle": () => fail("MIXED_PORT_UNAVAILABLE", "busy", { attemptedPorts: [20808, 20809], listenAddress: "127.0.0.1" }),
    });
    const { result, rerender } = renderHook(({ id }) => useHarness(id), { wrapper, initialProps: { id: null as string | null } });
    await act(() => result.current.toggleVpnConnection());
    expect(result.current.vpnState).toBe("error");
    const shown = describeVpnError(result.current.vpnError!.failure, result.current.vpnError!.detail, en);
    expect(shown).toContain("20808, 20809");
    expect(shown).toContain("127.0.0.1");
    rerender({ id: "n7" });
    await act(() => result.current.toggleVpnConnection());
    const sent = shell.calls.filter((c) => c.channel === "vpn:toggle").map((c) => c.payload);
    expect(sent).toEqual([{ profileId: "default" }, { profileId: "n7" }]);
  });

  it("keeps an error shown over a polled disconnected status, and drops a reply that arrives after a reset", async () => {
    const shell = installFakeShell({
      "vpn:getStatus": () => ok({ state: "disconnected", detail: null, connectedAtMs: null }),
      "vpn:toggle": () => ok({ state: "connected", detail: null, connectedAtMs: 1000, activeMixedPort: 20808 }),
    });
    const { result } = renderHook(() => useHarness("n1"), { wrapper });
    await waitFor(() => expect(shell.channels()).toContain("vpn:getStatus"));
    act(() => shell.emit("vpn:onStatus", { state: "error", detail: "engine exited", connectedAtMs: null }));
    expect(result.current.vpnState).toBe("error");
    act(() => shell.emit("vpn:onStatus", { state: "disconnected", detail: null, connectedAtMs: null }));
    expect(result.current.vpnState).toBe("error");
    const held = shell.hold("vpn:toggle");
    let pending: Promise<boolean> = Promise.resolve(false);
    act(() => {
      pending = result.current.toggleVpnConnection();
    });
    await waitFor(() => expect(held.pending()).toBe(1));
    act(() => result.current.resetVpnState());
    act(() => held.release());
    await act(() => pending);
    expect(result.current.vpnState).toBe("disconnected");
    expect(result.current.isVpnActionInFlight).toBe(false);
    act(() => shell.emit("vpn:onStatus", { state: "connected", detail: null, connectedAtMs: 1000, activeMixedPort: 20808 }));
    expect(result.current.vpnState).toBe("connected");
    expect(result.current.activeMixedPort).toBe(20808);
  });

  // A dismissed error is the status's code and detail together: the core repeats that status
  // until a connect succeeds, and a change of either one is another error.
  const dismissed = { state: "error", detail: "sing-box exited with code=Some(2)", connectedAtMs: null, errorCode: "SINGBOX_PROCESS_EXITED" };
  it.each([
    ["the same status again", false, dismissed],
    ["the same detail with another code", true, { ...dismissed, errorCode: "TUN_RECOVERY_FAILED" }],
    ["another detail with the same code", true, { ...dismissed, detail: "sing-box exited with code=None" }],
  ])("after a dismissed error, %s is shown: %s", async (_name, shown, next) => {
    const shell = installFakeShell({ "vpn:getStatus": () => ok({ state: "disconnected", detail: null, connectedAtMs: null }) });
    const { result } = renderHook(() => useHarness("n1"), { wrapper });
    await waitFor(() => expect(shell.channels()).toContain("vpn:getStatus"));
    act(() => shell.emit("vpn:onStatus", dismissed));
    expect(result.current.vpnError).not.toBeNull();
    act(() => result.current.dismissVpnError());
    expect(result.current.vpnError).toBeNull();
    act(() => shell.emit("vpn:onStatus", next));
    expect(result.current.vpnState).toBe("error");
    if (shown) expect(result.current.vpnError?.failure).toMatchObject({ code: next.errorCode });
    else expect(result.current.vpnError).toBeNull();
  });
});
