// The media and AI tab's fixed list of probed services and its pure rules:
// the unlocked count, the percentage, detail texts and the region badge.

export type MediaUnlockStatus = "unlocked" | "originals_only" | "restricted" | "blocked" | "failed" | "pending";

export interface MediaUnlockItem {
  id: string;
  name: string;
  category: string;
  status: MediaUnlockStatus | string;
  region?: string | null;
  details?: string | null;
}

// id, category, en-US name, message key.
export const MEDIA_UNLOCK_SERVICES: ReadonlyArray<[string, string, string, string]> = [
  ["chatgpt_web", "ai", "ChatGPT Web", "chatgptWeb"],
  ["chatgpt_ios", "ai", "ChatGPT iOS", "chatgptIos"],
  ["claude", "ai", "Claude", "claude"],
  ["gemini", "ai", "Gemini", "gemini"],
  ["deepseek", "ai", "DeepSeek", "deepseek"],
  ["grok", "ai", "xAI Grok", "grok"],
  ["copilot", "ai", "Microsoft Copilot", "copilot"],
  ["perplexity", "ai", "Perplexity AI", "perplexity"],
  ["google_search", "social", "Google Search", "googleSearch"],
  ["twitter", "social", "X (Twitter)", "twitter"],
  ["telegram", "social", "Telegram", "telegram"],
  ["discord", "social", "Discord", "discord"],
  ["apple", "social", "Apple Services", "apple"],
  ["github", "social", "GitHub", "github"],
  ["wikipedia", "social", "Wikipedia", "wikipedia"],
  ["youtube", "media", "YouTube Premium", "youtube"],
  ["netflix", "media", "Netflix", "netflix"],
  ["disney", "media", "Disney+", "disney"],
  ["max", "media", "Max (HBO)", "max"],
  ["prime_video", "media", "Prime Video", "primeVideo"],
  ["spotify", "media", "Spotify", "spotify"],
  ["tiktok", "media", "TikTok", "tiktok"],
  ["steam", "media", "Steam Store", "steam"],
  ["bahamut", "regional", "Bahamut Anime", "bahamut"],
  ["bilibili_cn", "regional", "Bilibili Mainland", "bilibiliCn"],
  ["bilibili_hkmotw", "regional", "Bilibili HK/MO/TW", "bilibiliHkmotw"],
];

export const SERVICE_NAME_KEYS: Readonly<Record<string, string>> = Object.fromEntries(
  MEDIA_UNLOCK_SERVICES.map(([id, , , key]) => [id, `diagnostics.mediaUnlock.items.${key}`]),
);

export function placeholderItems(): MediaUnlockItem[] {
  return MEDIA_UNLOCK_SERVICES.map(([id, category, name]) => ({
    id,
    name,
    category,
    status: "pending",
    region: null,
    details: null,
  }));
}

export function countUnlocked(items: MediaUnlockItem[]): number {
  return items.filter((item) => item.status === "unlocked" || item.status === "originals_only").length;
}

export function unlockedPercent(items: MediaUnlockItem[]): string {
  if (items.length === 0) return "0%";
  return `${Math.floor((countUnlocked(items) / items.length) * 100 + 0.5)}%`;
}

export const STATUS_BADGES: Readonly<Record<string, { key: string; icon: string }>> = {
  unlocked: { key: "unlocked", icon: "fa-circle-check" },
  originals_only: { key: "originalsOnly", icon: "fa-film" },
  restricted: { key: "restricted", icon: "fa-triangle-exclamation" },
  blocked: { key: "blocked", icon: "fa-ban" },
  failed: { key: "failed", icon: "fa-circle-xmark" },
};
export const PENDING_BADGE = { key: "pending", icon: "fa-hourglass-half fa-spin" };

const DETAIL_KEYS: ReadonlyArray<[string, string[]]> = [
  ["webApiReady", ["Web & API Ready"]],
  [
    "cloudflareBlocked",
    [
      "Blocked by Cloudflare",
      "IP Blocked by Cloudflare",
      "Blocked (403)",
      "Blocked by Risk Control (403)",
      "Blocked (Unusual Traffic)",
    ],
  ],
  ["fullySupported", ["Fully Supported"]],
  ["copilotVerified", ["Copilot API Verified", "Copilot Ready", "Copilot Reachable"]],
  ["deepseekReady", ["DeepSeek AI Ready"]],
  ["grokReady", ["xAI Grok Ready"]],
  ["perplexityReady", ["Perplexity AI Ready"]],
  ["twitterReady", ["Full Access (Twitter CDN Ready)"]],
  ["telegramReady", ["DC Gateways Connected"]],
  ["discordReady", ["WebSocket Gateway Ready"]],
  ["appleReady", ["App Store & Apple TV+ Ready", "Apple CDN Reachable", "Apple Services Ready"]],
  ["githubReady", ["API & Git Clone Accelerated"]],
  ["wikipediaReady", ["Full Knowledge Base Ready"]],
  ["youtubeReady", ["Ad-Free & Background Play"]],
  ["premiumNotAvailable", ["Premium Not Available"]],
  ["netflixFull", ["Full Library Unlocked"]],
  ["fullLibraryReady", ["Full Library Ready"]],
  ["serviceRestricted", ["Service Restricted"]],
  ["disneyAssertion", ["Available (Assertion Verified)"]],
  ["steamStoreOk", ["Store & Community OK"]],
  ["steamCommunityBlocked", ["Store OK (Community Blocked)"]],
  ["spotifyReady", ["Available for Registration"]],
  ["bilibiliCnReady", ["Mainland Library Ready"]],
  ["bilibiliHkReady", ["HK/MO/TW Ready"]],
  ["chatgptIosReady", ["Ready (iOS API)"]],
  ["netflixOriginals", ["Originals Only"]],
  ["bahamutRestricted", ["Geo Restricted (HK/TW only)"]],
  ["bilibiliHkRestricted", ["Geo Restricted (HK/MO/TW only)"]],
  ["bilibiliCnRestricted", ["Geo Restricted (Mainland only)"]],
  ["bahamutUnlocked", ["Bahamut Playback Unlocked"]],
  ["googleNotCn", ["Search Ready (Not CN)"]],
  ["googleCn", ["Redirected to .cn", "Redirected to CN"]],
  ["unsupportedCountry", ["Unsupported Country"]],
  ["regionNotSupported", ["Region Not Supported"]],
  ["regionRestricted", ["Region Restricted", "Region Unavailable", "Region Blocked", "Geo Restricted / Banned"]],
  ["webInterfaceReachable", ["Web Interface Reachable", "Web Interface Ready"]],
  [
    "ipBlocked",
    [
      "IP Blocked",
      "IP Blocked / WAF",
      "IP Blocked by Max",
      "IP Banned by Netflix CDN",
      "IP Banned by Disney+",
      "Access Denied (403)",
      "Rate Limited or WAF Blocked (403)",
    ],
  ],
  ["legalRestricted", ["Unavailable For Legal Reasons"]],
  ["disallowedIsp", ["Disallowed ISP"]],
  ["rateLimited", ["HTTP 429 / Captcha", "Rate Limited"]],
  ["invalidResponse", ["Invalid Response", "Invalid Response (HTML/Non-JSON)"]],
  ["available", ["Available"]],
  ["reachable", ["Reachable"]],
];
const DETAIL_LOOKUP = new Map<string, string>(
  DETAIL_KEYS.flatMap(([key, texts]) => texts.map((text) => [text, `diagnostics.mediaUnlock.details.${key}`] as [string, string])),
);

/** The message key for a core detail text, or the trimmed text itself (prefixed "=") when none applies. */
export function localizeDetail(details: string | null | undefined, t: (key: string) => string): string {
  const text = (details ?? "").trim();
  if (!text) return "";
  const key = DETAIL_LOOKUP.get(text);
  if (key) return t(key);
  const lowered = text.toLowerCase();
  if (lowered.includes("not supported")) return t("diagnostics.mediaUnlock.details.regionNotSupported");
  if (lowered.includes("restricted")) return t("diagnostics.mediaUnlock.details.regionRestricted");
  return text;
}

// Failures the core reports in a form a person can read as it is: an answer's
// status ("HTTP 0" stands for no answer at all, so it is not one of them).
const PLAIN_FAILURE = /^(HTTP [1-9]\d*(_[1-9]\d*)*|Server Error \d+|Code -?\d+)$/;
const TIMEOUT = /timed?\s*out|timeout/i;

/**
 * The detail line of a row: the localised detail, except that a failed probe's
 * transport error (the HTTP library's own words) becomes "Connection failed" or
 * "Timed out"; `raw` then holds the original text, shown on demand.
 */
export function itemDetail(item: Pick<MediaUnlockItem, "status" | "details">, t: (key: string) => string): { text: string; raw: string | null } {
  const text = localizeDetail(item.details, t);
  const raw = (item.details ?? "").trim();
  if (item.status !== "failed" || raw === "" || text !== raw || PLAIN_FAILURE.test(raw)) return { text, raw: null };
  const key = TIMEOUT.test(raw) ? "timedOut" : "connectionFailed";
  return { text: t(`diagnostics.mediaUnlock.details.${key}`), raw };
}

const stripRegion = (text: string) => text.replace(/[^A-Za-z0-9_]/g, "").trim().toUpperCase();

export function regionBadge(region: string | null | undefined): string {
  if (!region) return "";
  if (region.includes("/")) {
    const parts = region.split("/").map(stripRegion).filter(Boolean);
    if (parts.length > 1) return parts.map((part) => part.slice(0, 2)).join("/");
  }
  const stripped = stripRegion(region);
  if (!stripped) return region;
  if (stripped.length === 4 && stripped.slice(0, 2) === stripped.slice(2)) return stripped.slice(0, 2);
  if (stripped.length > 3) return stripped.slice(0, 3);
  return stripped;
}

export type MediaGroup = "ai" | "social" | "media" | "regional";

export function groupOf(category: string): MediaGroup {
  return category === "ai" || category === "social" || category === "media" ? category : "regional";
}
