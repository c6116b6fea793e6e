// The settings record as the pages see it: defaults, the normalisation before a
// save, the changed-keys payload and the page-wide settings-changed event.

import { isIpv4Literal, isIpv6Literal, isUsablePlainHost, looksLikeIpv4 } from "../../../shared/hostName";

export type ThemePreference = "light" | "dark" | "system";

export interface Settings {
  language: string;
  theme: ThemePreference | string;
  themeColor: string;
  launchOnStartup: boolean;
  autoConnect: boolean;
  discordPresenceEnabled: boolean;
  usageRegion: string;
  proxyMode: string;
  adBlockPrimaryEnabled: boolean;
  privacyProtectionEnabled: boolean;
  secureDns: string;
  customProxyDns: string;
  customDirectDns: string;
  latencyTestMode: string;
  customRulesEnabled: boolean;
  strictRouteEnabled: boolean;
  allowLan: boolean;
  mixedPort: number;
  diagnosticDebugEnabled: boolean;
  hy2PortHoppingEnabled: boolean;
  tlsFragmentEnabled: boolean;
  processBypassEnabled: boolean;
  processBypassCustomList: string[];
  proxyChainMode: string;
  proxyChainCustomProtocol: string;
  proxyChainCustomServer: string;
  proxyChainCustomPort: number;
  proxyChainCustomUsername: string;
  proxyChainCustomPassword: string;
  proxyChainCustomMethod: string;
}

export const CLOUDFLARE_DOH = "https://1.1.1.1/dns-query";
export const GOOGLE_DOH = "https://8.8.8.8/dns-query";
export const ADGUARD_DOH = "https://dns.adguard-dns.com/dns-query";
export const ALI_DNS = "223.5.5.5";
export const ALI_DOH = `https://${ALI_DNS}/dns-query`;
export const TENCENT_DNS = "119.29.29.29";
export const DNSPOD_DOH = "https://doh.pub/dns-query";

export const DEFAULT_MIXED_PORT = 20808;
export const MIN_MIXED_PORT = 1024;
export const MAX_MIXED_PORT = 65535;

export const DEFAULT_SETTINGS: Readonly<Settings> = Object.freeze({
  language: "",
  theme: "system",
  themeColor: "brand",
  launchOnStartup: false,
  autoConnect: false,
  discordPresenceEnabled: true,
  usageRegion: "mainland-china",
  proxyMode: "tun",
  adBlockPrimaryEnabled: false,
  privacyProtectionEnabled: false,
  secureDns: "",
  customProxyDns: CLOUDFLARE_DOH,
  customDirectDns: ALI_DOH,
  latencyTestMode: "connect",
  customRulesEnabled: false,
  strictRouteEnabled: false,
  allowLan: false,
  mixedPort: DEFAULT_MIXED_PORT,
  diagnosticDebugEnabled: false,
  hy2PortHoppingEnabled: false,
  tlsFragmentEnabled: false,
  processBypassEnabled: false,
  processBypassCustomList: [] as string[],
  proxyChainMode: "none",
  proxyChainCustomProtocol: "socks5",
  proxyChainCustomServer: "",
  proxyChainCustomPort: 1080,
  proxyChainCustomUsername: "",
  proxyChainCustomPassword: "",
  proxyChainCustomMethod: "aes-256-gcm",
});

/** The 30 keys in record order; the diff walks them in this order. */
export const SETTINGS_KEYS = Object.keys(DEFAULT_SETTINGS) as (keyof Settings)[];

/** The keys that the inspector window edits; the settings screen follows their changes. */
export const INSPECTOR_SETTINGS_KEYS: readonly (keyof Settings)[] = [
  "processBypassEnabled",
  "processBypassCustomList",
  "proxyChainMode",
  "proxyChainCustomProtocol",
  "proxyChainCustomServer",
  "proxyChainCustomPort",
  "proxyChainCustomUsername",
  "proxyChainCustomPassword",
  "proxyChainCustomMethod",
];

function trimmed(value: unknown): string {
  return typeof value === "string" ? value.trim() : "";
}

function numberOr(value: unknown, fallback: number): number {
  if (typeof value === "number") return value;
  const n = Number(value);
  return n === 0 || Number.isNaN(n) ? fallback : n;
}

export function normalizeSettingsForSave(record: Settings): Settings {
  const r = record as Settings & Record<string, unknown>;
  return {
    ...record,
    secureDns: trimmed(r.secureDns),
    customProxyDns: trimmed(r.customProxyDns),
    customDirectDns: trimmed(r.customDirectDns),
    mixedPort: numberOr(r.mixedPort, DEFAULT_MIXED_PORT),
    diagnosticDebugEnabled: r.diagnosticDebugEnabled === true,
    hy2PortHoppingEnabled: r.hy2PortHoppingEnabled === true,
    tlsFragmentEnabled: r.tlsFragmentEnabled === true,
    processBypassEnabled: r.processBypassEnabled === true,
    processBypassCustomList: Array.isArray(r.processBypassCustomList) ? r.processBypassCustomList : [],
    proxyChainMode: r.proxyChainMode ? r.proxyChainMode : "none",
    proxyChainCustomProtocol: r.proxyChainCustomProtocol ? r.proxyChainCustomProtocol : "socks5",
    proxyChainCustomServer: trimmed(r.proxyChainCustomServer),
    proxyChainCustomUsername: trimmed(r.proxyChainCustomUsername),
    proxyChainCustomPort: numberOr(r.proxyChainCustomPort, 1080),
    proxyChainCustomPassword: typeof r.proxyChainCustomPassword === "string" ? r.proxyChainCustomPassword : "",
    proxyChainCustomMethod: trimmed(r.proxyChainCustomMethod) || "aes-256-gcm",
  };
}

export function diffSettings(baseline: Settings, working: Settings): Partial<Settings> {
  const changes: Record<string, unknown> = {};
  for (const key of SETTINGS_KEYS) {
    const before = baseline[key];
    const after = working[key];
    const differs = key === "processBypassCustomList" ? JSON.stringify(before) !== JSON.stringify(after) : before !== after;
    if (differs) changes[key] = after;
  }
  return changes as Partial<Settings>;
}

export function isValidMixedPort(port: unknown): boolean {
  return typeof port === "number" && Number.isInteger(port) && port >= MIN_MIXED_PORT && port <= MAX_MIXED_PORT;
}

/** The port field's text as a number: leading digits count, anything else is 0. */
export function parsePortInput(text: string): number {
  const n = Number.parseInt(text, 10);
  return Number.isNaN(n) ? 0 : n;
}

/** A settings record from the core, with the front-end defaults under missing keys. */
export function withDefaults(record: unknown): Settings {
  const source = typeof record === "object" && record !== null ? (record as Partial<Settings>) : {};
  return { ...DEFAULT_SETTINGS, processBypassCustomList: [], ...source } as Settings;
}

export const SETTINGS_CHANGED_EVENT = "vqz:settings-changed";

export function emitSettingsChanged(settings: Settings): void {
  window.dispatchEvent(new CustomEvent(SETTINGS_CHANGED_EVENT, { detail: settings }));
}

export function subscribeSettingsChanged(listener: (settings: Settings) => void): () => void {
  const handler = (event: Event) => {
    const detail = (event as CustomEvent<Settings>).detail;
    if (detail) listener(detail);
  };
  window.addEventListener(SETTINGS_CHANGED_EVENT, handler);
  return () => window.removeEventListener(SETTINGS_CHANGED_EVENT, handler);
}

export interface DnsPreset {
  value: string | null;
  labelKey: string;
}

/** Proxy-side presets; the last entry (value null) is custom input. */
export const PROXY_DNS_PRESETS: readonly DnsPreset[] = [
  { value: "", labelKey: "settings.dns.preset.default" },
  { value: CLOUDFLARE_DOH, labelKey: "settings.dns.preset.cloudflare" },
  { value: GOOGLE_DOH, labelKey: "settings.dns.preset.google" },
  { value: ADGUARD_DOH, labelKey: "settings.dns.preset.adguard" },
  { value: null, labelKey: "settings.dns.custom" },
];

export const DIRECT_DNS_PRESETS: readonly DnsPreset[] = [
  { value: "", labelKey: "settings.dns.preset.default" },
  { value: ALI_DNS, labelKey: "settings.dns.preset.alidnspod" },
  { value: ALI_DOH, labelKey: "settings.dns.preset.ali_doh" },
  { value: TENCENT_DNS, labelKey: "settings.dns.preset.tencent" },
  { value: DNSPOD_DOH, labelKey: "settings.dns.preset.dnspod" },
  { value: null, labelKey: "settings.dns.custom" },
];

export interface DnsChoice {
  index: number;
  customText: string;
}

/** The dialog's opening choice for a stored value: its preset, else custom input holding it. */
export function dnsChoiceFor(presets: readonly DnsPreset[], value: string): DnsChoice {
  const index = presets.findIndex((p) => p.value === value);
  return index >= 0 ? { index, customText: "" } : { index: presets.length - 1, customText: value };
}

export function dnsCandidate(presets: readonly DnsPreset[], choice: DnsChoice): string {
  const preset = presets[choice.index];
  return preset && preset.value !== null ? preset.value : choice.customText.trim();
}

function isDnsPort(text: string): boolean {
  const digits = text.startsWith("+") ? text.slice(1) : text;
  if (!/^\d{1,5}$/.test(digits)) return false;
  const port = Number(digits);
  return port >= 1 && port <= 65535;
}

// The host of an https:// address as written, before the URL parser rewrites it ("1.1.1" would
// otherwise become 1.1.0.1): the authority's text after a user part, up to a port.
function writtenDohHost(text: string): string {
  let rest = text.slice("https://".length);
  const end = rest.search(/[/?#]/);
  if (end >= 0) rest = rest.slice(0, end);
  rest = rest.slice(rest.lastIndexOf("@") + 1);
  if (rest.startsWith("[")) return rest.slice(0, rest.indexOf("]") + 1);
  const colon = rest.indexOf(":");
  return colon >= 0 ? rest.slice(0, colon) : rest;
}

function isValidDohAddress(text: string): boolean {
  // A URL holds no blanks, control characters or backslashes; the URL parser would quietly rewrite them.
  if (/[\u0000-\u0020\u007f\\]/.test(text)) return false;
  const written = writtenDohHost(text);
  if (looksLikeIpv4(written) && !isIpv4Literal(written)) return false;
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    return false;
  }
  const host = url.hostname.startsWith("[") ? url.hostname.slice(1, -1) : url.hostname;
  if (host === "" || !isUsablePlainHost(host)) return false;
  return url.port === "" || Number(url.port) >= 1;
}

/**
 * Whether the engine configuration can use the address: empty (the template's own DNS), a host or
 * IP with an optional port ("[v6]:port" for IPv6), or an https:// URL. Other schemes, http://
 * included, are refused, as the configuration renderer refuses them.
 */
export function isValidDnsAddress(candidate: string): boolean {
  const text = candidate.trim();
  if (text === "") return true;
  if (text.startsWith("https://")) return isValidDohAddress(text);
  if (text.includes("://")) return false;
  if (text.startsWith("[")) {
    const close = text.indexOf("]");
    if (close < 0 || close === 1) return false;
    const rest = text.slice(close + 1);
    if (rest !== "" && !(rest.startsWith(":") && isDnsPort(rest.slice(1)))) return false;
    return isUsablePlainHost(text.slice(1, close));
  }
  if (isIpv6Literal(text)) return true;
  const last = text.lastIndexOf(":");
  if (last < 0 || text.indexOf(":") !== last) return isUsablePlainHost(text);
  if (last === 0) return false;
  return isDnsPort(text.slice(last + 1)) && isUsablePlainHost(text.slice(0, last));
}

export const BUILD_TIMESTAMP = "2026-08-18T04:33:41.002Z";

export function formatBuildTimestamp(text: string, locale: string): string {
  const date = new Date(text);
  if (Number.isNaN(date.getTime())) return text;
  const formatLocale = locale === "zh-CN" ? "zh-CN" : locale === "ru-RU" ? "ru-RU" : "en-GB";
  const parts = new Intl.DateTimeFormat(formatLocale, {
    timeZone: "UTC", year: "numeric", month: "2-digit", day: "2-digit", hour: "2-digit", minute: "2-digit", hourCycle: "h23",
  }).formatToParts(date);
  const pad = (n: number) => String(n).padStart(2, "0");
  const part = (type: Intl.DateTimeFormatPartTypes, fallback: string) => parts.find((p) => p.type === type)?.value ?? fallback;
  const year = part("year", String(date.getUTCFullYear()));
  const month = part("month", pad(date.getUTCMonth() + 1));
  const day = part("day", pad(date.getUTCDate()));
  const hour = part("hour", pad(date.getUTCHours()));
  const minute = part("minute", pad(date.getUTCMinutes()));
  return `${year}/${month}/${day} ${hour}:${minute} UTC`;
}
