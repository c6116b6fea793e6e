// Message lookup and language selection for both pages. The en-US table is
// part of the shared module; the zh-CN and ru-RU tables are separate modules
// fetched the first time their language is chosen.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { BRAND_CONFIG } from "../brand";
import { EN_MESSAGES } from "./messages/en-US";

export const SUPPORTED_LOCALES = ["en-US", "zh-CN", "ru-RU"] as const;
export type Locale = (typeof SUPPORTED_LOCALES)[number];
export const DEFAULT_LOCALE: Locale = "en-US";

export const LOCALE_ALIASES: Readonly<Record<string, Locale>> = Object.freeze({
  en: "en-US",
  "en-us": "en-US",
  ru: "ru-RU",
  "ru-ru": "ru-RU",
  zh: "zh-CN",
  "zh-cn": "zh-CN",
  "zh-hans": "zh-CN",
  "zh-hans-cn": "zh-CN",
});

export type MessageTable = Readonly<Record<string, string>>;
export type MessageParams = Record<string, string | number | null | undefined>;
export type TranslateFn = (key: string, params?: MessageParams) => string;

export { EN_MESSAGES };

const DEFAULT_PARAMS: MessageParams = { appName: BRAND_CONFIG.appName };

export function resolveLocale(value: unknown): Locale | null {
  if (typeof value !== "string") return null;
  const text = value.trim();
  if (!text) return null;
  if ((SUPPORTED_LOCALES as readonly string[]).includes(text)) return text as Locale;
  return LOCALE_ALIASES[text.toLowerCase()] ?? null;
}

export function getSystemLocale(): Locale {
  if (typeof navigator === "undefined") return DEFAULT_LOCALE;
  return resolveLocale(navigator.language) ?? DEFAULT_LOCALE;
}

/** Replaces every "{name}" that has a value; absent values leave the placeholder. */
export function formatMessage(text: string, params?: MessageParams): string {
  if (!params) return text;
  return text.replace(/\{(\w+)\}/g, (whole, name: string) => {
    const value = Object.prototype.hasOwnProperty.call(params, name) ? params[name] : undefined;
    return value === null || value === undefined ? whole : String(value);
  });
}

function lookup(table: MessageTable, key: string): string {
  if (Object.prototype.hasOwnProperty.call(table, key)) return table[key];
  if (Object.prototype.hasOwnProperty.call(EN_MESSAGES, key)) return EN_MESSAGES[key];
  return key;
}

export function createTranslator(table: MessageTable): TranslateFn {
  return (key, params) => formatMessage(lookup(table, key), { ...DEFAULT_PARAMS, ...(params ?? {}) });
}

// ---- table loading -----------------------------------------------------------------

const tableLoaders: Record<Locale, () => Promise<MessageTable>> = {
  "en-US": async () => EN_MESSAGES,
  "zh-CN": () => import("./messages/zh-CN").then((m) => m.ZH_MESSAGES),
  "ru-RU": () => import("./messages/ru-RU").then((m) => m.RU_MESSAGES),
};

const tableCache = new Map<Locale, MessageTable>([["en-US", EN_MESSAGES]]);

export async function loadMessageTable(locale: Locale): Promise<MessageTable> {
  const cached = tableCache.get(locale);
  if (cached) return cached;
  try {
    const table = await tableLoaders[locale]();
    tableCache.set(locale, table);
    return table;
  } catch {
    return EN_MESSAGES;
  }
}

// ---- provider ----------------------------------------------------------------------

export interface I18nContextValue {
  locale: Locale;
  setLocale: (value: unknown) => void;
  t: TranslateFn;
}

const I18nContext = createContext<I18nContextValue | null>(null);

/** `initialLocale`: the language the first render uses (its table already loaded), else the system's. */
export function I18nProvider({ children, initialLocale }: { children?: ReactNode; initialLocale?: Locale | null }) {
  const [locale, setLocaleState] = useState<Locale>(() => initialLocale ?? getSystemLocale());
  const [table, setTable] = useState<MessageTable>(() => tableCache.get(locale) ?? EN_MESSAGES);
  const generation = useRef(0);

  useEffect(() => {
    if (typeof document !== "undefined") document.documentElement.lang = locale;
    const mine = ++generation.current;
    const cached = tableCache.get(locale);
    if (cached) {
      setTable(cached);
      return;
    }
    void loadMessageTable(locale).then((loaded) => {
      if (generation.current === mine) setTable(loaded);
    });
  }, [locale]);

  const setLocale = useCallback((value: unknown) => {
    const candidate = value === undefined || value === null || value === "" ? getSystemLocale() : value;
    const next = resolveLocale(candidate);
    if (next) setLocaleState(next);
  }, []);

  const t = useMemo(() => createTranslator(table), [table]);
  const value = useMemo(() => ({ locale, setLocale, t }), [locale, setLocale, t]);
  return <I18nContext.Provider value={value}>{children}</I18nContext.Provider>;
}

export function useI18n(): I18nContextValue {
  const value = useContext(I18nContext);
  if (!value) throw new Error("useI18n must be used within I18nProvider");
  return value;
}

// ---- failed replies --------------------------------------------------------------

interface ErrorLike {
  code?: unknown;
  message?: unknown;
  details?: unknown;
}

function nonBlank(value: unknown): string | null {
  if (typeof value !== "string") return null;
  const text = value.trim();
  return text ? text : null;
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/** The user's message for a failed reply, a rejected bridge call, or nothing. */
export function describeIpcError(error: unknown, options: { t?: TranslateFn } = {}): string {
  const { t } = options;
  const fallback = t ? t("common.unknownError") : "Unknown error";
  if (error === null || error === undefined) return fallback;
  const err: ErrorLike = typeof error === "object" ? (error as ErrorLike) : { message: String(error) };
  const code = typeof err.code === "string" && err.code ? err.code : null;
  const details = isObject(err.details) ? err.details : null;

  let base = fallback;
  const message = nonBlank(err.message);
  if (message) {
    base = message;
    if (t) {
      const translated = t(message);
      if (translated !== message) base = translated;
    }
  }

  let headline = base;
  if (code === "MIXED_PORT_UNAVAILABLE" && details && t) {
    const attempted = Array.isArray(details.attemptedPorts) ? details.attemptedPorts : [];
    const ports = attempted.filter((p): p is number => typeof p === "number").join(", ");
    const address = typeof details.listenAddress === "string" ? details.listenAddress : "";
    headline = t("error.MIXED_PORT_UNAVAILABLE", { ports: ports || "-", address: address || "-" });
  } else if (code && t) {
    const key = `error.${code}`;
    const text = t(key);
    if (text !== key) headline = text;
  }

  // An engine that went away: either its exit code or the signal that ended it.
  if (code === "SINGBOX_PROCESS_EXITED" && details && t) {
    if (typeof details.signal === "number")
      return `${headline}\n${t("error.SINGBOX_PROCESS_EXITED.signal", { signal: details.signal })}`;
    if (typeof details.exitCode === "number")
      return `${headline}\n${t("error.SINGBOX_PROCESS_EXITED.exitCode", { exitCode: details.exitCode })}`;
  }

  // Some codes carry instructions written by the core in one language; their tables hold the
  // instructions, filled with the variable parts (commands, paths, statuses) from the details.
  const detailKey = code && t ? `error.${code}.detail` : null;
  if (detailKey && t && details && t(detailKey) !== detailKey) {
    const params: Record<string, string | number> = {};
    for (const [name, value] of Object.entries(details)) {
      if (typeof value === "string" || typeof value === "number") params[name] = value;
    }
    return `${headline}\n${t(detailKey, params)}`;
  }

  const lines: string[] = [];
  if (code !== "API_NETWORK_ERROR" && code !== "API_REQUEST_TIMEOUT" && details) {
    for (const field of ["reason", "stderr"]) {
      const line = nonBlank(details[field]);
      if (line) lines.push(line);
    }
  }
  if (lines.length > 0) return `${headline}\n${lines.join("\n")}`;

  if (code === "SINGBOX_SELECTOR_RESPONSE_ERROR" && details) {
    const body = nonBlank(details.body);
    if (body) {
      let extra = body;
      try {
        const parsed: unknown = JSON.parse(body);
        const inner = isObject(parsed) ? nonBlank(parsed.message) : null;
        if (inner) extra = inner;
      } catch {
        // not JSON: the body itself is the extra line
      }
      return `${headline}\n${extra}`;
    }
  }
  return headline;
}
