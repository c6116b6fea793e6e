import dnsAddressForms from "./dnsAddressForms.json";
import { describe, expect, it } from "vitest";
import {
  ALI_DOH, CLOUDFLARE_DOH, DEFAULT_SETTINGS, DIRECT_DNS_PRESETS, PROXY_DNS_PRESETS, SETTINGS_KEYS, diffSettings,
  dnsCandidate, dnsChoiceFor, formatBuildTimestamp, isValidDnsAddress, isValidMixedPort, normalizeSettingsForSave,
  parsePortInput, withDefaults, type Settings,
} from "./settingsModel";

const saved = (over: Partial<Settings> = {}): Settings => withDefaults({ ...DEFAULT_SETTINGS, language: "en-US", ...over });

describe("diffSettings", () => {
  it.each<[string, Partial<Settings>, Partial<Settings>]>([
    ["nothing changed", {}, {}],
    ["routing mode and port", { proxyMode: "system-proxy", mixedPort: 21000 }, { proxyMode: "system-proxy", mixedPort: 21000 }],
    ["a language chosen and chosen back", { language: "en-US" }, {}],
    ["same bypass list, new array", { processBypassCustomList: [] }, {}],
    ["bypass list order counts", { processBypassCustomList: ["b", "a"] }, { processBypassCustomList: ["b", "a"] }],
  ])("%s", (_name, edit, expected) => {
    const baseline = saved({ processBypassCustomList: [] });
    expect(diffSettings(baseline, normalizeSettingsForSave({ ...baseline, ...edit }))).toEqual(expected);
  });

  it("restoring the defaults sends every key whose default differs from the saved record", () => {
    const baseline = saved({ proxyMode: "system-proxy", customProxyDns: "", latencyTestMode: "tcp", proxyChainMode: "warp" });
    const changes = diffSettings(baseline, normalizeSettingsForSave({ ...DEFAULT_SETTINGS, processBypassCustomList: [] }));
    expect(changes).toEqual({ language: "", proxyMode: "tun", customProxyDns: CLOUDFLARE_DOH, latencyTestMode: "connect", proxyChainMode: "none" });
    expect(Object.keys(changes)).toEqual(SETTINGS_KEYS.filter((k) => k in changes));
  });
});

describe("normalizeSettingsForSave", () => {
  it("trims texts, fills empty chain fields and coerces numbers", () => {
    const n = normalizeSettingsForSave({
      ...saved(),
      customProxyDns: "  https://x/dns-query ",
      mixedPort: "21000" as unknown as number,
      proxyChainCustomPort: "abc" as unknown as number,
      proxyChainMode: "",
      proxyChainCustomProtocol: "",
      proxyChainCustomServer: " host ",
      proxyChainCustomPassword: " secret ",
      proxyChainCustomMethod: "",
      tlsFragmentEnabled: "yes" as unknown as boolean,
      processBypassCustomList: null as unknown as string[],
    });
    expect(n).toMatchObject({
      customProxyDns: "https://x/dns-query", mixedPort: 21000, proxyChainCustomPort: 1080, proxyChainMode: "none",
      proxyChainCustomProtocol: "socks5", proxyChainCustomServer: "host", proxyChainCustomPassword: " secret ",
      proxyChainCustomMethod: "aes-256-gcm", tlsFragmentEnabled: false, processBypassCustomList: [],
    });
  });

  it("keeps a numeric port as it is, so range checks still see it", () => {
    expect(normalizeSettingsForSave({ ...saved(), mixedPort: 0 }).mixedPort).toBe(0);
  });
});

describe("local port", () => {
  it.each([
    ["", 0, false], ["80", 80, false], ["70000", 70000, false], ["1023", 1023, false], ["1024", 1024, true],
    ["65535", 65535, true], ["20809abc", 20809, true], ["abc", 0, false],
  ])("field %j reads %i (valid %s)", (text, port, valid) => {
    expect(parsePortInput(text)).toBe(port);
    expect(isValidMixedPort(parsePortInput(text))).toBe(valid);
  });
});

describe("DNS dialog", () => {
  // The same table is checked against the configuration renderer by the core's tests.
  it.each(dnsAddressForms.cases as [string, boolean][])("address %j valid %s", (candidate, valid) => {
    expect(isValidDnsAddress(candidate)).toBe(valid);
  });

  it("takes an empty or blank entry as the template's own DNS", () => {
    expect(isValidDnsAddress("")).toBe(true);
    expect(isValidDnsAddress("   ")).toBe(true);
  });

  it("front-end defaults open on the Cloudflare and Ali DoH rows", () => {
    expect(dnsChoiceFor(PROXY_DNS_PRESETS, DEFAULT_SETTINGS.customProxyDns)).toEqual({ index: 1, customText: "" });
    expect(dnsChoiceFor(DIRECT_DNS_PRESETS, ALI_DOH)).toEqual({ index: 2, customText: "" });
  });

  it("a value matching no preset opens as custom input holding it; blanks mean the template's DNS", () => {
    const choice = dnsChoiceFor(PROXY_DNS_PRESETS, "https://dns.example/q");
    expect(choice).toEqual({ index: 4, customText: "https://dns.example/q" });
    expect(dnsCandidate(PROXY_DNS_PRESETS, { index: 4, customText: "   " })).toBe("");
    expect(dnsCandidate(DIRECT_DNS_PRESETS, { index: 0, customText: "ignored" })).toBe("");
  });
});

describe("build line", () => {
  it.each(["en-US", "zh-CN", "ru-RU", "xx"])("reads the same in %s", (locale) => {
    expect(formatBuildTimestamp("2026-08-18T04:33:41.002Z", locale)).toBe("2026/08/18 04:33 UTC");
  });
  it("leaves an unreadable time as it is", () => {
    expect(formatBuildTimestamp("not a date", "en-US")).toBe("not a date");
  });
});
