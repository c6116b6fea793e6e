// What leaving the settings screen does with the working copy.

import { diffSettings, isValidMixedPort, normalizeSettingsForSave, type Settings } from "./settingsModel";
import type { IpcResponse } from "../../../shared/bridge";

export type LeaveDecision =
  | { kind: "back" }
  | { kind: "invalidPort" }
  | { kind: "confirmFirewall"; changes: Partial<Settings>; port: number }
  | { kind: "save"; changes: Partial<Settings> };

export interface LeaveInput {
  loadFailed: boolean;
  baseline: Settings;
  working: Settings;
  getLanFirewallStatus: (payload: { port: number }) => Promise<IpcResponse<unknown>>;
}

export async function decideLeave({ loadFailed, baseline, working, getLanFirewallStatus }: LeaveInput): Promise<LeaveDecision> {
  if (loadFailed) return { kind: "back" };
  // The core refuses such a port too; the screen says so before anything is sent.
  if (!isValidMixedPort(working.mixedPort)) return { kind: "invalidPort" };
  const normalized = normalizeSettingsForSave(working);
  const changes = diffSettings(baseline, normalized);
  if (Object.keys(changes).length === 0) return { kind: "back" };
  if (normalized.allowLan && (!baseline.allowLan || baseline.mixedPort !== normalized.mixedPort)) {
    try {
      const reply = await getLanFirewallStatus({ port: normalized.mixedPort });
      const data = reply.ok ? (reply.data as { isSupported?: unknown; allowsInbound?: unknown } | null) : null;
      if (data && data.isSupported === true && data.allowsInbound === false) {
        return { kind: "confirmFirewall", changes, port: normalized.mixedPort };
      }
    } catch {
      // the question is optional: go on and save
    }
  }
  return { kind: "save", changes };
}
