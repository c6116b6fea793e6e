// Theme and accent colour: the user's two appearance settings become
// attributes and custom properties of the document element, from which every
// colour of the style sheets derives.
import { BRAND_CONFIG } from "./brand";

export const THEME_COLOR_KEYS = ["brand", "color1", "color2", "color3", "color4", "color5", "color6", "color7"] as const;
export type ThemeColorKey = (typeof THEME_COLOR_KEYS)[number];
export type ThemePreference = "system" | "light" | "dark" | (string & {});

export const HEX_COLOR_PATTERN = /^#?[0-9a-fA-F]{6}$/;
export const DARK_SCHEME_QUERY = "(prefers-color-scheme: dark)";

let currentThemePreference: ThemePreference = "dark";
let schemeQuery: MediaQueryList | null = null;
let schemeListener: (() => void) | null = null;

export function resolveThemeColor(key: string): string | undefined {
  if (key === "brand") return BRAND_CONFIG.themePrimaryColor;
  const presets = BRAND_CONFIG.themePresetColors as Record<string, string>;
  return Object.prototype.hasOwnProperty.call(presets, key) ? presets[key] : undefined;
}

/**
 * Applies the theme of a stored settings record: its colour key ("brand" when
 * missing) with its preference ("system" when missing). An unknown colour key
 * leaves the current appearance.
 */
export function applyStoredTheme(settings: Record<string, unknown>): void {
  const color = resolveThemeColor(String(settings.themeColor ?? "brand"));
  if (color) applyThemeColor(color, String(settings.theme ?? "system"));
}

function parseHexColor(text: string): { red: number; green: number; blue: number } | null {
  const value = typeof text === "string" ? text.trim() : "";
  if (!HEX_COLOR_PATTERN.test(value)) return null;
  const digits = value.startsWith("#") ? value.slice(1) : value;
  return {
    red: parseInt(digits.slice(0, 2), 16),
    green: parseInt(digits.slice(2, 4), 16),
    blue: parseInt(digits.slice(4, 6), 16),
  };
}

function resolveThemeMode(preference: ThemePreference): string {
  if (preference !== "system") return preference;
  if (typeof window === "undefined" || typeof window.matchMedia !== "function") return "dark";
  return window.matchMedia(DARK_SCHEME_QUERY).matches ? "dark" : "light";
}

function applyThemeAttributes(preference: ThemePreference): void {
  if (typeof document === "undefined") return;
  const root = document.documentElement;
  root.setAttribute("data-theme", resolveThemeMode(preference));
  root.dataset.themePreference = preference;
}

function detachSchemeWatch(): void {
  if (schemeQuery && schemeListener) schemeQuery.removeEventListener("change", schemeListener);
  schemeQuery = null;
  schemeListener = null;
}

export function applyThemeColor(color: string, preference: ThemePreference = currentThemePreference): void {
  const rgb = parseHexColor(color);
  if (!rgb) return;
  const trimmed = color.trim();
  const text = trimmed.startsWith("#") ? trimmed : `#${trimmed}`;
  if (typeof document !== "undefined") {
    const style = document.documentElement.style;
    style.setProperty("--app-primary-color", text);
    style.setProperty("--app-primary-rgb", `${rgb.red} ${rgb.green} ${rgb.blue}`);
  }
  currentThemePreference = preference;
  applyThemeAttributes(preference);
  detachSchemeWatch();
  if (preference === "system" && typeof window !== "undefined" && typeof window.matchMedia === "function") {
    schemeQuery = window.matchMedia(DARK_SCHEME_QUERY);
    schemeListener = () => applyThemeAttributes(currentThemePreference);
    schemeQuery.addEventListener("change", schemeListener);
  }
}

export function getResolvedTheme(): "light" | "dark" {
  if (typeof document === "undefined") return "dark";
  return document.documentElement.getAttribute("data-theme") === "light" ? "light" : "dark";
}
