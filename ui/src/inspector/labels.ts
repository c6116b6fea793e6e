// Readable labels for the engine's raw connection fields, and the process-icon
// lookup rules (key, brand glyph, fallback colour).

type Translate = (key: string, params?: Record<string, string | number>) => string;

export type OutboundNameMap = Record<string, string>;

const BUILT_IN_OUTBOUNDS: OutboundNameMap = {
  direct: "DIRECT",
  DIRECT: "DIRECT",
  block: "REJECT",
  BLOCK: "REJECT",
  reject: "REJECT",
  REJECT: "REJECT",
  "dns-out": "DNS",
  "mixed-in": "System Proxy",
  "tun-in": "TUN",
  proxy: "Proxy",
  auto: "Auto",
  GLOBAL: "GLOBAL",
};

const textOf = (value: unknown): string =>
  typeof value === "string" ? value : typeof value === "number" && Number.isFinite(value) ? String(value) : "";

export function buildOutboundNameMap(data: unknown): OutboundNameMap {
  const map: OutboundNameMap = { ...BUILT_IN_OUTBOUNDS };
  const packages = (data as { packages?: unknown } | null)?.packages;
  if (!Array.isArray(packages)) return map;
  for (const pkg of packages as Array<Record<string, unknown>>) {
    if (!pkg || typeof pkg !== "object") continue;
    const key = textOf(pkg.sid) || textOf(pkg.pid) || textOf(pkg.id_in_db);
    const name = textOf(pkg.service_remark_name) || textOf(pkg.package_name) || "Package";
    if (key) map[`selector-${key}`] = `${name} (Auto)`;
    const nodes = pkg.node;
    if (!Array.isArray(nodes)) continue;
    for (const node of nodes as Array<Record<string, unknown>>) {
      if (!node || typeof node !== "object") continue;
      const nodeName = textOf(node.name) || "Node";
      const id = textOf(node.id);
      if (id) {
        map[id] = nodeName;
        if (key) map[`${key}-${id}`] = nodeName;
      }
      const tag = textOf(node.tag);
      if (tag) map[tag] = nodeName;
    }
  }
  return map;
}

export function formatOutboundLabel(tag: string | null | undefined, names: OutboundNameMap, t: Translate): string {
  if (!tag) return t("connections.outbound.direct");
  const trimmed = tag.trim();
  switch (trimmed.toLowerCase()) {
    case "direct":
      return t("connections.outbound.direct");
    case "block":
    case "reject":
      return t("connections.outbound.reject");
    case "dns-out":
    case "dns":
      return t("connections.outbound.dns");
    case "auto":
      return t("connections.outbound.auto");
    case "proxy":
      return t("connections.outbound.proxy");
    case "global":
      return t("connections.outbound.global");
  }
  if (Object.prototype.hasOwnProperty.call(names, trimmed)) return names[trimmed];
  const parts = trimmed.split("-");
  if (parts.length === 2 && Object.prototype.hasOwnProperty.call(names, parts[1])) return names[parts[1]];
  return trimmed;
}

export interface RuleLabel {
  display: string;
  tooltip: string;
}

export function formatRuleLabel(rule: string | null | undefined, payload: string | null | undefined, t: Translate): RuleLabel {
  const name = (rule ?? "").trim();
  const detail = (payload ?? "").trim();
  if (!name) return { display: "", tooltip: "" };
  const tooltip = detail ? `${name} (${detail})` : name;
  const l = name.toLowerCase();
  const has = (...needles: string[]) => needles.some((needle) => l.includes(needle));
  if (has("final")) return { display: t("connections.rule.final"), tooltip };
  if (has("geosite-cn", "geosite:cn", "geosite_cn")) return { display: t("connections.rule.geositeCn"), tooltip };
  if (has("geoip-cn", "geoip:cn", "geoip_cn")) return { display: t("connections.rule.geoipCn"), tooltip };
  if (has("geosite-geolocation-!cn", "geolocation-!cn")) return { display: t("connections.rule.geositeNonCn"), tooltip };
  if (has("category-ads", "geosite-ads")) return { display: t("connections.rule.geositeAds"), tooltip };
  if (has("private", "lan")) return { display: t("connections.rule.geositePrivate"), tooltip };
  const ruleSet = /rule_set=([A-Za-z0-9_-]+)/.exec(name);
  return { display: ruleSet ? ruleSet[1] : name, tooltip };
}

export function formatRelativeTime(startedAt: string | null | undefined, t: Translate, now = Date.now()): string {
  const started = startedAt ? Date.parse(startedAt) : NaN;
  if (!Number.isFinite(started) || now - started < 10_000) return t("connections.time.justNow");
  const s = Math.max(Math.floor((now - started) / 1000), 0);
  if (s < 60) return t("connections.time.secondsAgo", { s });
  const m = Math.floor(s / 60);
  if (m < 60) return t("connections.time.minutesAgo", { m });
  const h = Math.floor(m / 60);
  if (h < 24) return t("connections.time.hoursAgo", { h });
  return t("connections.time.daysAgo", { d: Math.floor(h / 24) });
}

export function formatEndpoint(address: string | null | undefined, port: string | number | null | undefined): string {
  const host = (address ?? "").trim();
  if (!host) return "";
  const portText = port === null || port === undefined ? "" : String(port).trim();
  if (!portText) return host;
  return host.includes(":") ? `[${host}]:${portText}` : `${host}:${portText}`;
}

const BYTE_UNITS = ["B", "KB", "MB", "GB", "TB"];

export function formatByteSize(bytes: number | null | undefined): string {
  const n = typeof bytes === "number" && Number.isFinite(bytes) ? bytes : 0;
  if (n <= 0) return "0 B";
  const e = Math.min(Math.max(Math.floor(Math.log(n) / Math.log(1024)), 0), BYTE_UNITS.length - 1);
  const value = n / Math.pow(1024, e);
  return `${e === 0 ? value.toFixed(0) : value.toFixed(2)} ${BYTE_UNITS[e]}`;
}

export function formatByteRate(bytesPerSecond: number | null | undefined): string {
  const n = typeof bytesPerSecond === "number" && Number.isFinite(bytesPerSecond) ? bytesPerSecond : 0;
  return n <= 0 ? "0 B/s" : `${formatByteSize(n)}/s`;
}

const ADDRESS_LIKE = /^[0-9.:]+$/;

export function processIconLookupKey(processName?: string | null, processPath?: string | null): string {
  if (processPath) return processPath;
  const name = processName ?? "";
  if (!name || ADDRESS_LIKE.test(name)) return "";
  return /\.exe$/i.test(name) ? name : `${name}.exe`;
}

export function processBaseName(processName?: string | null): string {
  return (processName ?? "").replace(/\.exe$/i, "").trim() || "App";
}

export interface BrandGlyph {
  icon: string;
  color: string;
}

export function brandGlyphFor(baseName: string): BrandGlyph | null {
  const n = baseName.toLowerCase();
  const has = (...needles: string[]) => needles.some((needle) => n.includes(needle));
  const g = (icon: string, color: string): BrandGlyph => ({ icon, color });
  if (has("chrome", "google")) return g("fa-brands fa-chrome", "#4285f4");
  if (has("edge", "msedge")) return g("fa-brands fa-edge", "#0aa7a7");
  if (has("firefox")) return g("fa-brands fa-firefox-browser", "#ff7139");
  if (has("brave")) return g("fa-brands fa-brave", "#fb542b");
  if (has("safari")) return g("fa-brands fa-safari", "#006cff");
  if (has("telegram")) return g("fa-brands fa-telegram", "#229ed9");
  if (has("discord")) return g("fa-brands fa-discord", "#5865f2");
  if (has("apple", "icloud")) return g("fa-brands fa-apple", "currentColor");
  if (has("windows", "svchost") || n === "system") return g("fa-brands fa-windows", "#1686d9");
  if (has("code", "vscode")) return g("fa-solid fa-code", "#23a8f2");
  if (has("spotify")) return g("fa-brands fa-spotify", "#1db954");
  if (has("steam")) return g("fa-brands fa-steam", "#171a21");
  if (has("github", "git")) return g("fa-brands fa-github", "#24292e");
  if (has("docker")) return g("fa-brands fa-docker", "#0db7ed");
  if (has("python")) return g("fa-brands fa-python", "#3776ab");
  if (has("node")) return g("fa-brands fa-node-js", "#339933");
  if (has("golang") || n === "go" || n.startsWith("go.")) return g("fa-brands fa-golang", "#00add8");
  if (has("rust", "cargo")) return g("fa-brands fa-rust", "#dea584");
  if (has("weixin", "wechat")) return g("fa-brands fa-weixin", "#07c160");
  if (has("qq")) return g("fa-brands fa-qq", "#12b7f5");
  if (has("local_app", "mixed-in", "tun-in", "127.0.0.1", "localhost")) return g("fa-solid fa-terminal", "#38bdf8");
  if (has("lan")) return g("fa-solid fa-network-wired", "#7c8a99");
  return null;
}

const FALLBACK_COLORS = ["#3978d4", "#1b9b70", "#7c5ac7", "#c78120", "#c64f83", "#238fa4"];

export function fallbackColorFor(baseName: string): string {
  let h = 0n;
  for (let i = 0; i < baseName.length; i += 1) {
    const low = BigInt.asIntN(32, h);
    const shifted = BigInt.asIntN(32, low << 5n);
    h = BigInt(baseName.charCodeAt(i)) + shifted - h;
  }
  const magnitude = h < 0n ? -h : h;
  return FALLBACK_COLORS[Number(magnitude % 6n)];
}

export function fallbackLetterFor(baseName: string): string {
  return ADDRESS_LIKE.test(baseName) ? "?" : baseName.charAt(0).toUpperCase();
}
