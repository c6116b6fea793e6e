// The three message tables stay whole: same keys in the same order, the same
// placeholders, no empty text, language-neutral texts equal; every key the
// page sources look up exists; every error code the core can send has a text.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, resolve } from "node:path";
import { describe, expect, it } from "vitest";
import { EN_MESSAGES } from "./messages/en-US";
import { RU_MESSAGES } from "./messages/ru-RU";
import { ZH_MESSAGES } from "./messages/zh-CN";

const UI_SRC = resolve(__dirname, "../..");
const CORE_SRC = resolve(__dirname, "../../../../src");

const TABLES = { "zh-CN": ZH_MESSAGES, "ru-RU": RU_MESSAGES } as const;

// Texts that read the same in every language: units, empty-value marks,
// network terms, public resolver names, the probed services and the language
// names (each language is named in its own language everywhere).
const LANGUAGE_NEUTRAL = [
  "common.currencyPlaceholder",
  "common.valuePlaceholder",
  "common.mbpsSuffix",
  "common.gbSuffix",
  "checker.local.ipv4",
  "checker.local.ipv6",
  "checker.local.asn",
  "settings.dns.preset.cloudflare",
  "settings.dns.preset.google",
  "settings.dns.preset.adguard",
  "settings.dns.preset.alidnspod",
  "settings.dns.preset.ali_doh",
  "settings.dns.preset.tencent",
  "settings.dns.preset.dnspod",
  "settings.language.option.zh-CN",
  "settings.language.option.en-US",
  "settings.language.option.ru-RU",
  ...Object.keys(EN_MESSAGES).filter((k) => k.startsWith("diagnostics.mediaUnlock.items.")),
];

// Codes in the core's sources that never reach a page, each with its reason.
const CORE_CODES_WITHOUT_TEXT: Record<string, string> = {
  CLIPBOARD_UNAVAILABLE: "the headless test host's clipboard; the desktop shell never answers it",
  MAIN_WINDOW_NOT_FOUND: "the headless test host's window lookup",
  PARSE_ERROR: "the connection monitor's snapshot reader; a failed read is logged and the tick skipped",
  SET_ACTIVITY: "a command name of the Discord IPC protocol, not an error",
};

const placeholders = (text: string) => [...new Set(text.match(/\{\w+\}/g) ?? [])].sort();

function filesUnder(dir: string, pattern: RegExp): string[] {
  const out: string[] = [];
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) out.push(...filesUnder(path, pattern));
    else if (pattern.test(name)) out.push(path);
  }
  return out;
}

describe("message tables", () => {
  const enKeys = Object.keys(EN_MESSAGES);

  it.each(Object.entries(TABLES))("%s holds the en-US keys in the same order", (_locale, table) => {
    expect(Object.keys(table)).toEqual(enKeys);
  });

  it.each([["en-US", EN_MESSAGES] as const, ...Object.entries(TABLES)])("%s has no empty text", (_locale, table) => {
    expect(Object.entries(table).filter(([, text]) => text.trim() === "")).toEqual([]);
  });

  it.each(Object.entries(TABLES))("%s uses the en-US placeholder names in every text", (_locale, table) => {
    const differing = enKeys.filter((k) => placeholders(table[k] ?? "").join() !== placeholders(EN_MESSAGES[k]).join());
    expect(differing).toEqual([]);
  });

  it.each(Object.entries(TABLES))("%s keeps the language-neutral texts", (_locale, table) => {
    for (const key of LANGUAGE_NEUTRAL) expect([key, table[key]]).toEqual([key, EN_MESSAGES[key]]);
  });

  it.each(Object.entries(TABLES))("%s translates the rest (no en-US text copied by mistake)", (_locale, table) => {
    // A few short texts are legitimately the same (brand words, placeholders only).
    const same = enKeys.filter(
      (k) => !LANGUAGE_NEUTRAL.includes(k) && table[k] === EN_MESSAGES[k] && /[a-z]{4,}/.test(EN_MESSAGES[k].replace(/\{\w+\}/g, "")),
    );
    expect(same).toEqual([]);
  });

  it("keeps each family together", () => {
    const families = enKeys.map((k) => k.split(".")[0]);
    const seen = new Set<string>();
    families.forEach((family, i) => {
      if (i > 0 && families[i - 1] !== family) {
        expect(seen.has(family), `family ${family} appears twice`).toBe(false);
      }
      seen.add(family);
    });
  });

  it("holds every key that the page sources look up", () => {
    const sources = filesUnder(UI_SRC, /\.(ts|tsx)$/).filter((f) => !/\.test\.tsx?$/.test(f) && !f.includes("/messages/"));
    const missing: string[] = [];
    for (const file of sources) {
      const text = readFileSync(file, "utf8");
      for (const m of text.matchAll(/\bt\(\s*["'`]([\w.-]+)["'`]/g)) {
        if (!(m[1] in EN_MESSAGES)) missing.push(`${file.slice(UI_SRC.length + 1)}: ${m[1]}`);
      }
    }
    expect(missing).toEqual([]);
  });

  it("leaves no Chinese text in the page sources outside the tables", () => {
    // The clock check's report to the core (an unrouted channel, never shown)
    // keeps its original wording.
    const allowed = ["[前置校验拦截] 系统时间偏差过大，相差约 ", " 秒", "（已引导用户去同步时间）"];
    const files = [
      // The node search's country names are search data in every language, never shown.
      ...filesUnder(UI_SRC, /\.(ts|tsx|css)$/).filter(
        (f) => !/\.test\.tsx?$/.test(f) && !f.includes("/messages/") && !f.endsWith("/countryAliases.ts"),
      ),
      resolve(UI_SRC, "../index.html"),
      resolve(UI_SRC, "../connections.html"),
    ];
    const found: string[] = [];
    for (const file of files) {
      let text = readFileSync(file, "utf8");
      for (const fragment of allowed) text = text.split(fragment).join("");
      text.split("\n").forEach((line, i) => {
        if (/[\u3400-\u9fff\uff00-\uffef]/.test(line)) found.push(`${file.slice(UI_SRC.length - 3)}:${i + 1}: ${line.trim()}`);
      });
    }
    expect(found).toEqual([]);
  });

  it("has an error text for every code the core can send", () => {
    const codes = new Set<string>();
    for (const file of filesUnder(CORE_SRC, /\.(cpp|hpp)$/)) {
      for (const line of readFileSync(file, "utf8").split("\n")) {
        const code = line.replace(/\/\/.*$/, "");
        // environment variable names are not error codes
        if (/env|xdg_base|"XDG_/i.test(code)) continue;
        for (const m of code.matchAll(/"([A-Z][A-Z0-9]*(?:_[A-Z0-9]+)+)"/g)) codes.add(m[1]);
      }
    }
    expect(codes.size).toBeGreaterThan(50);
    const missing = [...codes].filter((c) => !(`error.${c}` in EN_MESSAGES) && !(c in CORE_CODES_WITHOUT_TEXT)).sort();
    expect(missing).toEqual([]);
    // the allow-list stays honest: every entry is still a code of the core without a text
    for (const code of Object.keys(CORE_CODES_WITHOUT_TEXT)) {
      expect(codes.has(code), `${code} is no longer in the core`).toBe(true);
      expect(`error.${code}` in EN_MESSAGES).toBe(false);
    }
  });
});
