// Helpers of the installer download flow.

export function resolveUpdateUrl(value: unknown, apiBaseUrl: string): string | null {
  const url = typeof value === "string" ? value.trim() : "";
  if (!url) return null;
  if (url.startsWith("http://") || url.startsWith("https://")) return url;
  const base = apiBaseUrl.replace(/\/+$/, "");
  return `${base}${url.startsWith("/") ? "" : "/"}${url}`;
}

/** The billing-site path (with query and fragment) of a URL on the billing site's origin. */
export function toBillingSitePath(value: string, apiBaseUrl: string): string | null {
  let url: URL;
  let base: URL;
  try {
    url = new URL(value);
    base = new URL(apiBaseUrl);
  } catch {
    return null;
  }
  if (url.origin !== base.origin) return null;
  const path = `${url.pathname.replace(/^\/+/, "")}${url.search}${url.hash}`;
  return path || null;
}

const SPEED_UNITS = ["B/s", "KB/s", "MB/s", "GB/s"];

export function formatDownloadSpeed(bytesPerSecond: number): string {
  if (!(bytesPerSecond > 0)) return "0 B/s";
  let value = bytesPerSecond;
  let unit = 0;
  while (value >= 1024 && unit < SPEED_UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return `${value.toFixed(1)} ${SPEED_UNITS[unit]}`;
}

/** Task ids only grow, by at least one even within the same millisecond. */
export function nextTaskId(lastIssued: number, now: number): number {
  return Math.max(now, lastIssued + 1);
}

export const KNOWLEDGE_BASE_MARKER = "index.php?rp=/knowledgebase/";

export type DownloadOpening =
  | { kind: "none" }
  | { kind: "autoAuth"; redirectPath: string; fallbackUrl: string }
  | { kind: "external"; url: string }
  | { kind: "download"; downloadUrl: string; backupUrl: string | null };

/** What the Download button does for a version document. */
export function planDownloadOpening(
  downloadUrl: string,
  backupUrl: string,
  deliveryMode: string,
  apiBaseUrl: string,
): DownloadOpening {
  if (!downloadUrl) return { kind: "none" };
  const resolved = resolveUpdateUrl(downloadUrl, apiBaseUrl);
  if (!resolved) return { kind: "none" };
  const backup = resolveUpdateUrl(backupUrl, apiBaseUrl);
  if (deliveryMode === "rescue") {
    const path = toBillingSitePath(resolved, apiBaseUrl);
    return path ? { kind: "autoAuth", redirectPath: path, fallbackUrl: resolved } : { kind: "external", url: resolved };
  }
  const marker = downloadUrl.indexOf(KNOWLEDGE_BASE_MARKER);
  if (marker >= 0) return { kind: "autoAuth", redirectPath: downloadUrl.slice(marker), fallbackUrl: resolved };
  return { kind: "download", downloadUrl: resolved, backupUrl: backup };
}

// The core reports why an update failed in fixed English sentences; the user reads them in
// their own language. Any other text (an error already described for the user, or a reason
// this table does not know) is shown as it came.
const UPDATE_FAILURE_KEYS: Record<string, string> = {
  "All download sources failed": "versionControl.notice.downloading.reason.allSourcesFailed",
  "Download canceled": "versionControl.notice.downloading.reason.canceled",
  "Installer elevation was declined by the user": "versionControl.notice.downloading.reason.elevationDeclined",
  "The update package was not installed: the version information publishes no SHA-256 digest for it":
    "versionControl.notice.downloading.reason.noDigest",
  "The update package was not installed: the downloaded file does not match its published SHA-256 digest":
    "versionControl.notice.downloading.reason.digestMismatch",
  "The update package was not installed: the downloaded file could not be read to check it":
    "versionControl.notice.downloading.reason.unreadable",
  "The update package was not installed: the file changed after the download and no longer matches its published SHA-256 digest":
    "versionControl.notice.downloading.reason.changedOnDisk",
};

export function describeUpdateFailure(reason: string, t: (key: string) => string): string {
  const key = UPDATE_FAILURE_KEYS[reason.trim()];
  return key ? t(key) : reason;
}
