// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { THEME_COLOR_KEYS, applyThemeColor, getResolvedTheme, resolveThemeColor } from "./theme";

// An emulated desktop colour scheme: a media-query list whose answer the test flips.
function emulateColorScheme(initial: "dark" | "light") {
  let scheme = initial;
  const listeners = new Set<() => void>();
  const list = {
    get matches() {
      return scheme === "dark";
    },
    media: "(prefers-color-scheme: dark)",
    addEventListener: (_type: string, fn: () => void) => listeners.add(fn),
    removeEventListener: (_type: string, fn: () => void) => listeners.delete(fn),
  };
  window.matchMedia = (() => list) as unknown as typeof window.matchMedia;
  return {
    listeners,
    set(next: "dark" | "light") {
      scheme = next;
      listeners.forEach((fn) => fn());
    },
  };
}

const root = () => document.documentElement;

beforeEach(() => {
  root().removeAttribute("style");
  root().removeAttribute("data-theme");
  delete root().dataset.themePreference;
});

afterEach(() => {
  // leave no watch behind for the next case
  applyThemeColor("#1fe996", "dark");
});

describe("applyThemeColor", () => {
  it.each([
    ["1FE996", "#1FE996", "31 233 150"],
    ["#1fe996", "#1fe996", "31 233 150"],
    [" #ef4444 ", "#ef4444", "239 68 68"],
  ])("accent %j", (input, color, rgb) => {
    emulateColorScheme("dark");
    applyThemeColor(input, "dark");
    expect(root().style.getPropertyValue("--app-primary-color")).toBe(color);
    expect(root().style.getPropertyValue("--app-primary-rgb")).toBe(rgb);
  });

  it.each(["#fff", "#1fe99680", "", "red", "#1fe99g"])("ignores %j entirely", (input) => {
    emulateColorScheme("dark");
    applyThemeColor(input, "light");
    expect(root().style.getPropertyValue("--app-primary-color")).toBe("");
    expect(root().getAttribute("data-theme")).toBeNull();
  });

  it("follows the desktop while the preference is system", () => {
    const desktop = emulateColorScheme("dark");
    applyThemeColor("#1fe996", "system");
    expect(root().getAttribute("data-theme")).toBe("dark");
    expect(root().dataset.themePreference).toBe("system");
    desktop.set("light");
    expect(root().getAttribute("data-theme")).toBe("light");
    expect(getResolvedTheme()).toBe("light");
    desktop.set("dark");
    expect(root().getAttribute("data-theme")).toBe("dark");
    // a colour alone keeps following the desktop, with still one listener
    applyThemeColor("#2563eb");
    expect(desktop.listeners.size).toBe(1);
    desktop.set("light");
    expect(root().getAttribute("data-theme")).toBe("light");
  });

  it.each(["light", "dark"] as const)("ignores the desktop with the preference %s", (preference) => {
    const desktop = emulateColorScheme(preference === "light" ? "dark" : "light");
    applyThemeColor("#1fe996", preference);
    expect(root().getAttribute("data-theme")).toBe(preference);
    expect(root().dataset.themePreference).toBe(preference);
    expect(desktop.listeners.size).toBe(0);
    desktop.set(preference === "light" ? "light" : "dark");
    desktop.set(preference === "light" ? "dark" : "light");
    expect(root().getAttribute("data-theme")).toBe(preference);
  });

  it("drops the watch when leaving system", () => {
    const desktop = emulateColorScheme("dark");
    applyThemeColor("#1fe996", "system");
    expect(desktop.listeners.size).toBe(1);
    applyThemeColor("#1fe996", "light");
    expect(desktop.listeners.size).toBe(0);
  });

  it("writes an unknown preference as it is and resolves it as dark", () => {
    emulateColorScheme("light");
    applyThemeColor("#1fe996", "sepia");
    expect(root().getAttribute("data-theme")).toBe("sepia");
    expect(getResolvedTheme()).toBe("dark");
  });
});

describe("resolveThemeColor", () => {
  it.each([
    ["brand", "#1fe996"],
    ["color3", "#f59e0b"],
    ["color7", "#ef4444"],
    ["color8", undefined],
    ["toString", undefined],
  ])("%s", (key, color) => {
    expect(resolveThemeColor(key)).toBe(color);
  });

  it("has a colour for every swatch key", () => {
    expect(THEME_COLOR_KEYS.map(resolveThemeColor).every((c) => typeof c === "string")).toBe(true);
  });
});
