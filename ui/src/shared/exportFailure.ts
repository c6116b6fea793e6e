// Why an export to the desktop folder failed, in the user's words. The core
// answers these failures with one code per export and an English sentence that
// names the cause; the sentence's known openings map to the tables' reasons.

import { describeIpcError, type TranslateFn } from "./i18n";

const REASONS: readonly { opening: string; key: string }[] = [
  { opening: "Failed to resolve desktop directory", key: "settings.export.reason.noDesktop" },
  { opening: "Failed to create zip file:", key: "settings.export.reason.createFailed" },
  { opening: "Failed to write live config to desktop:", key: "settings.export.reason.writeFailed" },
  { opening: "No active VPN runtime is currently connected", key: "settings.export.reason.notConnected" },
  { opening: "No active session or login package", key: "settings.export.reason.noSession" },
];

const EXPORT_CODES = new Set(["DIAGNOSTIC_EXPORT_FAILED", "LIVE_CONFIG_EXPORT_FAILED"]);

/** The cause of a failed export; the core's own sentence when it names no known cause. */
export function describeExportFailure(error: unknown, t: TranslateFn): string {
  const { code, message: raw } = typeof error === "object" && error !== null ? (error as { code?: unknown; message?: unknown }) : {};
  const message = typeof raw === "string" ? raw.trim() : "";
  // Other refusals (the channel itself failed) are worded by their code as everywhere else.
  if (message === "" || typeof code !== "string" || !EXPORT_CODES.has(code)) return describeIpcError(error, { t });
  for (const { opening, key } of REASONS) {
    if (!message.startsWith(opening)) continue;
    return t(key, { detail: message.slice(opening.length).trim() });
  }
  return message;
}
