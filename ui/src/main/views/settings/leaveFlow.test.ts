import { describe, expect, it, vi } from "vitest";
import { decideLeave } from "./leaveFlow";
import { DEFAULT_SETTINGS, withDefaults, type Settings } from "./settingsModel";

const baseline = withDefaults({ ...DEFAULT_SETTINGS, language: "en-US" });
const firewall = (reply: unknown) => vi.fn(async () => reply as never);

describe("decideLeave", () => {
  it.each<[string, Partial<Settings>, unknown, string]>([
    ["LAN turned on, firewall closed", { allowLan: true }, { ok: true, data: { isSupported: true, allowsInbound: false } }, "confirmFirewall"],
    ["LAN turned on, firewall open", { allowLan: true }, { ok: true, data: { isSupported: true, allowsInbound: true } }, "save"],
    ["LAN turned on, no firewall support (Linux)", { allowLan: true }, { ok: true, data: { isSupported: false, allowsInbound: true } }, "save"],
    ["LAN turned on, question failed", { allowLan: true }, { ok: false, error: { code: "X" } }, "save"],
    ["invalid port wins over everything", { allowLan: true, mixedPort: 70000 }, null, "invalidPort"],
  ])("%s", async (_name, edit, reply, kind) => {
    const ask = firewall(reply);
    const decision = await decideLeave({ loadFailed: false, baseline, working: { ...baseline, ...edit }, getLanFirewallStatus: ask });
    expect(decision.kind).toBe(kind);
    if (kind === "confirmFirewall") expect(decision).toMatchObject({ changes: { allowLan: true }, port: baseline.mixedPort });
  });

  it("asks about the firewall only when LAN sharing is new or its port changed", async () => {
    const lanOn = { ...baseline, allowLan: true };
    const ask = firewall({ ok: true, data: { isSupported: true, allowsInbound: false } });
    expect((await decideLeave({ loadFailed: false, baseline: lanOn, working: { ...lanOn, autoConnect: true }, getLanFirewallStatus: ask })).kind).toBe("save");
    expect(ask).not.toHaveBeenCalled();
    expect((await decideLeave({ loadFailed: false, baseline: lanOn, working: { ...lanOn, mixedPort: 21000 }, getLanFirewallStatus: ask })).kind).toBe("confirmFirewall");
    expect(ask).toHaveBeenCalledWith({ port: 21000 });
  });

  it("a thrown firewall question does not stop the save", async () => {
    const ask = vi.fn(async () => {
      throw new Error("bridge gone");
    });
    expect((await decideLeave({ loadFailed: false, baseline, working: { ...baseline, allowLan: true }, getLanFirewallStatus: ask })).kind).toBe("save");
  });
});
