import { describe, expect, it } from "vitest";
import { EN_MESSAGES } from "../shared/i18n/messages/en-US";
import { createTranslator } from "../shared/i18n";
import {
  brandGlyphFor,
  buildOutboundNameMap,
  fallbackColorFor,
  fallbackLetterFor,
  formatByteRate,
  formatByteSize,
  formatEndpoint,
  formatOutboundLabel,
  formatRelativeTime,
  formatRuleLabel,
  processBaseName,
  processIconLookupKey,
} from "./labels";

const t = createTranslator(EN_MESSAGES);

describe("outbound labels", () => {
  const names = buildOutboundNameMap({
    packages: [
      { sid: 17, service_remark_name: "Home", node: [{ id: 42, name: "Tokyo", tag: "jp-tag" }, { id: 43 }] },
      { pid: "p9", package_name: "Spare", node: [{ id: 77, name: "Proxy" }] },
      { id_in_db: 3, node: "not a list" },
    ],
  });
  it.each([
    ["selector-17", "Home (Auto)"],
    ["17-42", "Tokyo"],
    ["99-42", "Tokyo"],
    ["jp-tag", "Tokyo"],
    ["43", "Node"],
    ["selector-3", "Package (Auto)"],
    ["PROXY", "Proxy"],
    ["77", "Proxy"],
    ["mixed-in", "System Proxy"],
    ["tun-in", "TUN"],
    [" Direct ", "DIRECT"],
    ["reject", "REJECT"],
    ["dns", "DNS"],
    ["a-b-c", "a-b-c"],
    ["", "DIRECT"],
    [null, "DIRECT"],
    ["unknown-tag", "unknown-tag"],
  ])("%j gives %j", (tag, label) => {
    expect(formatOutboundLabel(tag, names, t)).toBe(label);
  });
  it("without packages only the built-in entries exist", () => {
    expect(Object.keys(buildOutboundNameMap(null)).sort()).toEqual(
      ["BLOCK", "DIRECT", "GLOBAL", "REJECT", "auto", "block", "direct", "dns-out", "mixed-in", "proxy", "reject", "tun-in"].sort(),
    );
  });
});

describe("rule labels", () => {
  it.each([
    ["final", "", "final", "final"],
    ["rule_set=geosite-cn", "", "China Site (geosite-cn)", "rule_set=geosite-cn"],
    ["GEOIP:CN", "x", "China IP (geoip-cn)", "GEOIP:CN (x)"],
    ["rule_set=geosite-geolocation-!cn", "", "Non-China (geosite)", "rule_set=geosite-geolocation-!cn"],
    ["rule_set=category-ads-all", "", "AdBlock (ads)", "rule_set=category-ads-all"],
    ["rule_set=planet", "", "Private LAN (private)", "rule_set=planet"],
    ["rule_set=my-list", "x", "my-list", "rule_set=my-list (x)"],
    ["  domain_suffix  ", "  a.com ", "domain_suffix", "domain_suffix (a.com)"],
    ["", "x", "", ""],
  ])("%j (%j)", (rule, payload, display, tooltip) => {
    expect(formatRuleLabel(rule, payload, t)).toEqual({ display, tooltip });
  });
});

describe("time, address and sizes", () => {
  const now = Date.parse("2026-03-01T12:00:00Z");
  const ago = (s: number) => new Date(now - s * 1000).toISOString();
  it.each([
    [null, "just now"],
    ["garbage", "just now"],
    [ago(9), "just now"],
    [ago(-30), "just now"],
    [ago(59), "59s ago"],
    [ago(60), "1m ago"],
    [ago(3600), "1h ago"],
    [ago(25 * 3600), "1d ago"],
  ])("%j", (startedAt, text) => {
    expect(formatRelativeTime(startedAt, t, now)).toBe(text);
  });
  it.each([
    ["fe80::1", 443, "[fe80::1]:443"],
    [" 1.2.3.4 ", 0, "1.2.3.4:0"],
    ["1.2.3.4", " ", "1.2.3.4"],
    ["1.2.3.4", null, "1.2.3.4"],
    ["", 80, ""],
  ])("endpoint %j %j", (address, port, text) => {
    expect(formatEndpoint(address, port as number | string | null)).toBe(text);
  });
  it.each([
    [0, "0 B", "0 B/s"],
    [-5, "0 B", "0 B/s"],
    [1, "1 B", "1 B/s"],
    [1023, "1023 B", "1023 B/s"],
    [1024, "1.00 KB", "1.00 KB/s"],
    [1536, "1.50 KB", "1.50 KB/s"],
    [5 * 1024 ** 3, "5.00 GB", "5.00 GB/s"],
    [2048 * 1024 ** 4, "2048.00 TB", "2048.00 TB/s"],
  ])("%d bytes", (n, size, rate) => {
    expect(formatByteSize(n)).toBe(size);
    expect(formatByteRate(n)).toBe(rate);
  });
});

describe("process icons", () => {
  it.each([
    ["curl", "/usr/bin/curl", "/usr/bin/curl"],
    ["curl", "", "curl.exe"],
    ["Chrome.EXE", "", "Chrome.EXE"],
    ["10.0.0.1", "", ""],
    ["::1", "", ""],
    ["", "", ""],
  ])("lookup key of %j / %j", (name, path, key) => {
    expect(processIconLookupKey(name, path)).toBe(key);
  });
  it.each([
    ["Google Chrome", "fa-brands fa-chrome", "#4285f4"],
    ["msedge", "fa-brands fa-edge", "#0aa7a7"],
    ["System", "fa-brands fa-windows", "#1686d9"],
    ["code", "fa-solid fa-code", "#23a8f2"],
    ["git-remote-https", "fa-brands fa-github", "#24292e"],
    ["go", "fa-brands fa-golang", "#00add8"],
    ["go.exe", "fa-brands fa-golang", "#00add8"],
    ["cargo", "fa-brands fa-rust", "#dea584"],
    ["WeChat", "fa-brands fa-weixin", "#07c160"],
    ["local_app", "fa-solid fa-terminal", "#38bdf8"],
    ["lan", "fa-solid fa-network-wired", "#7c8a99"],
    ["icloud", "fa-brands fa-apple", "currentColor"],
  ])("glyph of %j", (name, icon, color) => {
    expect(brandGlyphFor(name)).toEqual({ icon, color });
  });
  it("no glyph for other names; fallback letter and colour", () => {
    expect(brandGlyphFor("gopher")).toBeNull();
    expect(processBaseName(" .exe")).toBe("App");
    expect(processBaseName("wget.exe")).toBe("wget");
    expect(fallbackLetterFor("wget")).toBe("W");
    expect(fallbackLetterFor("10.0.0.1")).toBe("?");
    // h over "ab": 97, then 98 + (97 << 5) - 97 = 3105; 3105 mod 6 = 3.
    expect(fallbackColorFor("ab")).toBe("#c78120");
    expect(fallbackColorFor("")).toBe("#3978d4");
    // Long names leave the 32-bit range without losing the sign rule.
    expect(["#3978d4", "#1b9b70", "#7c5ac7", "#c78120", "#c64f83", "#238fa4"]).toContain(
      fallbackColorFor("a-very-long-process-name-that-overflows"),
    );
  });
});
