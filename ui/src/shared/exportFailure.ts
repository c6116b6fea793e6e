// Why an export to the desktop folder failed, in the user's words. The core
// answers these failures with one code per export; its details name the cause as
// a word ("reason") and, where the system said why, carry that text as `detail`. The message
// beside them is an English sentence for the log: it is shown only when the
// details name no cause the pages know.

import { describeIpcError, type TranslateFn } from "./i18n";

const CAUSE_KEYS: ReadonlyMap<unknown, string> = new Map([
  ["noDesktopFolder", "settings.export.reason.noDesktop"],
  ["fileNotCreated", "settings.export.reason.createFailed"],
  ["fileNotWritten", "settings.export.reason.writeFailed"],
  ["notConnected", "settings.export.reason.notConnected"],
  ["notSignedIn", "settings.export.reason.noSession"],
]);

const EXPORT_CODES = new Set(["DIAGNOSTIC_EXPORT_FAILED", "LIVE_CONFIG_EXPORT_FAILED"]);

const text = (value: unknown) => (typeof value === "string" ? value.trim() : "");

/** The cause of a failed export; the core's own sentence when it names no known cause. */
export function describeExportFailure(error: unknown, t: TranslateFn): string {
  const { code, message: raw, details } =
    typeof error === "object" && error !== null ? (error as { code?: unknown; message?: unknown; details?: unknown }) : {};
  const message = text(raw);
  // Other refusals (the channel itself failed) are worded by their code as everywhere else.
  if (message === "" || typeof code !== "string" || !EXPORT_CODES.has(code)) return describeIpcError(error, { t });
  const { reason, detail } = typeof details === "object" && details !== null ? (details as { reason?: unknown; detail?: unknown }) : {};
  const key = CAUSE_KEYS.get(reason);
  return key ? t(key, { detail: text(detail) }) : message;
}
