// Checks over the pages' style sheets as written: every custom property a sheet
// or script relies on exists, the inspector keeps its own token set, light-theme
// texts read against their backgrounds, and a selected control stays selected
// under the pointer.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { BRAND_CONFIG } from "../brand";
import {
  UI_DIR,
  contrastRatio,
  customPropertyUses,
  gradientStops,
  over,
  parseRules,
  readStyleSources,
  rootTokens,
  tokenColor,
  type CssRule,
  type Rgba,
} from "./cssModel";

function undefinedCustomProperties(sheets: Map<string, string>, scripts: Map<string, string>): string[] {
  const defined = new Set<string>();
  for (const [file, css] of sheets) {
    for (const rule of parseRules(css, file)) for (const [name] of rule.declarations) if (name.startsWith("--")) defined.add(name);
  }
  // Scripts set properties through style objects and setProperty, both by a quoted name.
  for (const text of scripts.values()) for (const m of text.matchAll(/["'`](--[\w-]+)["'`]/g)) defined.add(m[1]);
  const missing = new Set<string>();
  for (const [file, text] of [...sheets, ...scripts]) {
    for (const use of customPropertyUses(text)) if (!use.hasFallback && !defined.has(use.name)) missing.add(`${file}: ${use.name}`);
  }
  return [...missing].sort();
}

describe("custom properties", () => {
  it("reports a use with no definition and no fallback, also inside another var()'s fallback", () => {
    const sheets = new Map([
      ["a.css", ":root { --size: 2px; } .x:hover { --not-a-definition: 1; } .x--on:hover { color: var(--on); }"],
      ["b.css", ".y { font-size: var(--size); margin: var(--gap, 4px); color: var(--tint, var(--ink)); width: var(--from-script); }"],
    ]);
    const scripts = new Map([["c.tsx", 'const s = { ["--from-script" as string]: "1px" }; const t = "var(--in-script)";']]);
    expect(undefinedCustomProperties(sheets, scripts)).toEqual(["a.css: --on", "b.css: --ink", "c.tsx: --in-script"]);
  });

  it("every property the pages use is defined by a sheet or set by a script", () => {
    const { sheets, scripts } = readStyleSources();
    expect(sheets.size).toBeGreaterThan(5);
    expect(undefinedCustomProperties(sheets, scripts)).toEqual([]);
  });
});

const ACCENTS = [BRAND_CONFIG.themePrimaryColor, ...Object.values(BRAND_CONFIG.themePresetColors)];
const read = (path: string) => readFileSync(join(UI_DIR, path), "utf8");

describe("inspector tokens", () => {
  const rules = parseRules(read("src/inspector/inspector.css"), "inspector.css");
  const shared = parseRules(read("src/shared/styles/tokens.css"), "tokens.css");
  const names = (selector: string) =>
    rules.filter((r) => r.selector === selector).flatMap((r) => r.declarations.map(([n]) => n).filter((n) => n.startsWith("--")));

  it("defines its 22 tokens in the dark set and again in the light set, and its rules use only those and the shared ones", () => {
    const dark = names(":root");
    expect(dark).toHaveLength(22);
    expect(dark.every((n) => n.startsWith("--sparkle-"))).toBe(true);
    expect(names(':root[data-theme="light"]').sort()).toEqual([...dark].sort());
    const known = new Set([...dark, ...shared.flatMap((r) => r.declarations.map(([n]) => n))]);
    const foreign = customPropertyUses(read("src/inspector/inspector.css")).filter((u) => !known.has(u.name));
    expect(foreign.map((u) => u.name)).toEqual([]);
  });

  it.each(["#ef4444", "#2563eb"])("keeps its own green in the light theme and follows the accent %s in the dark", (accent) => {
    const all = [...shared, ...rules];
    expect(tokenColor(rootTokens(all, "light", accent), "--sparkle-primary")).toEqual([5, 150, 105, 1]);
    expect(tokenColor(rootTokens(all, "dark", accent), "--sparkle-primary")).toEqual(tokenColor(rootTokens(all, "dark", accent), "--app-primary-color"));
  });
});

describe("light theme text contrast", () => {
  const rules = parseRules(read("src/shared/styles/tokens.css"), "tokens.css");

  // Each background is a stack from the bottom up; a gradient contributes each of its stops.
  type Layer = string | { gradient: string };
  const BACKGROUNDS: Record<string, Layer[]> = {
    screen: [{ gradient: "--gradient-screen-core" }],
    "home screen": [{ gradient: "--gradient-screen-home" }],
    card: [{ gradient: "--gradient-screen-core" }, "--card-shell-background"],
    control: [{ gradient: "--gradient-screen-home" }, "--color-surface-control"],
    "chip on a control": [{ gradient: "--gradient-screen-core" }, "--color-surface-control", "--color-surface-neutral"],
    dialog: [{ gradient: "--gradient-dialog-surface" }],
    "status ring": ["--color-surface-deep"],
    "selected control": [{ gradient: "--gradient-screen-home" }, "--color-surface-control", "--color-accent-bg"],
    "selected card": [{ gradient: "--gradient-screen-core" }, "--card-shell-background", "--color-accent-alpha-12"],
    "node rule mask": [{ gradient: "--gradient-screen-core" }, "--card-shell-background", "--color-surface-overlay-strong"],
  };
  const NEUTRAL_BACKGROUNDS = ["screen", "home screen", "card", "control", "chip on a control", "dialog"];
  const ACCENT_BACKGROUNDS = ["screen", "card", "selected control", "selected card", "node rule mask"];
  const TEXTS: Array<[string[], string[]]> = [
    [
      [
        "--color-text-primary", "--color-text-heading", "--color-text-main", "--color-text-nav", "--color-text-secondary",
        "--color-text-secondary-soft", "--color-text-faint", "--color-text-faint-strong", "--color-text-faint-extra",
        "--color-text-muted", "--color-text-muted-strong", "--color-text-table-body", "--color-text-product-name",
        "--color-text-login-control", "--color-text-login-link", "--color-text-home-runtime-title",
        "--color-text-home-runtime-meta", "--color-text-guide-title", "--color-node-table-head", "--color-home-mode-idle",
        "--color-feedback-danger", "--color-feedback-danger-button-text", "--color-feedback-warning-soft",
        "--color-text-mode-warning", "--color-feedback-info",
      ],
      NEUTRAL_BACKGROUNDS,
    ],
    [
      [
        "--color-text-icon-active", "--color-text-mode-success", "--color-accent-product-limit", "--color-text-node-badge",
        "--color-text-node-table-rate", "--color-text-node-mask-title",
      ],
      ACCENT_BACKGROUNDS,
    ],
    [["--color-home-ring-text", "--color-text-icon-active"], ["status ring"]],
  ];

  function backgroundColors(tokens: Map<string, string>, stack: Layer[]): Rgba[] {
    let colors: Rgba[] = [[255, 255, 255, 1]];
    for (const layer of stack) {
      const tops = typeof layer === "string" ? [tokenColor(tokens, layer)] : gradientStops(tokens, layer.gradient);
      colors = colors.flatMap((base) => tops.map((top) => over(top, base)));
    }
    return colors;
  }

  function lowContrast(tokenRules: CssRule[]): string[] {
    const low: string[] = [];
    for (const accent of ACCENTS) {
      const tokens = rootTokens(tokenRules, "light", accent);
      for (const [texts, backgrounds] of TEXTS) {
        for (const text of texts) {
          for (const background of backgrounds) {
            const ratio = Math.min(
              ...backgroundColors(tokens, BACKGROUNDS[background]).map((bg) => contrastRatio(over(tokenColor(tokens, text), bg), bg)),
            );
            if (ratio < 4.5) low.push(`${text} on ${background} with ${accent}: ${ratio.toFixed(2)}`);
          }
        }
      }
    }
    return low;
  }

  it("finds a pale text (the accent itself on its own tint)", () => {
    const pale = parseRules(':root[data-theme="light"] { --color-text-icon-active: var(--app-primary-color); }', "x.css");
    expect(lowContrast([...rules, ...pale])).toContain("--color-text-icon-active on selected control with #1fe996: 1.39");
  });

  it("every main text token reads at 4.5:1 on the backgrounds it is used on, for every accent", () => {
    expect(lowContrast(rules)).toEqual([]);
  });
});

// ---- selected under the pointer ------------------------------------------------

/** [ids, classes/attributes/pseudo-classes, elements] of one complex selector. */
function specificity(selector: string): [number, number, number] {
  let rest = selector;
  const total: [number, number, number] = [0, 0, 0];
  // :not() and :is() count as their most specific argument.
  for (let m = rest.match(/:(not|is)\(([^()]*)\)/); m; m = rest.match(/:(not|is)\(([^()]*)\)/)) {
    const best = m[2].split(",").map((s) => specificity(s.trim())).sort((a, b) => b[0] - a[0] || b[1] - a[1] || b[2] - a[2])[0];
    total[0] += best[0];
    total[1] += best[1];
    total[2] += best[2];
    rest = rest.replace(m[0], " ");
  }
  rest = rest.replace(/\[[^\]]*\]/g, () => {
    total[1] += 1;
    return " ";
  });
  total[0] += (rest.match(/#[\w-]+/g) ?? []).length;
  total[1] += (rest.match(/\.[\w-]+/g) ?? []).length + (rest.match(/(^|[^:]):[\w-]+/g) ?? []).length;
  total[2] += (rest.replace(/[.#:][\w-]+/g, " ").match(/(^|[\s>+~])[a-z][\w-]*/gi) ?? []).length;
  return total;
}

const compare = (a: number[], b: number[]) => a[0] - b[0] || a[1] - b[1] || a[2] - b[2];
const STATE_SUFFIXES = ["--active", "--selected", ".is-active", ".is-selected", '[aria-pressed="true"]', '[aria-checked="true"]'];

/** Properties that a hover rule takes over from the selected state of the same control. */
function hoverOverridesSelected(rules: CssRule[]): string[] {
  const found: string[] = [];
  const selectors = rules.flatMap((rule) => rule.selector.split(",").map((s) => ({ rule, selector: s.trim() })));
  for (const hover of selectors.filter((s) => s.selector.includes(":hover"))) {
    const base = hover.selector.replace(/:hover/g, "").replace(/:not\([^()]*\)/g, "");
    for (const state of selectors) {
      const suffix = STATE_SUFFIXES.find((sfx) => state.selector === base + sfx);
      if (!suffix || hover.rule.media !== state.rule.media) continue;
      const marker = suffix.startsWith("--") ? `${base}${suffix}` : suffix;
      if (hover.selector.includes(`:not(${marker})`) || hover.selector.includes(`:not(${marker.replace(/^.*(\.[\w-]+)$/, "$1")})`)) continue;
      const hoverWins = compare(specificity(hover.selector), specificity(state.selector)) > 0
        || (compare(specificity(hover.selector), specificity(state.selector)) === 0 && hover.rule.order > state.rule.order);
      if (!hoverWins) continue;
      const stateProps = new Set(state.rule.declarations.map(([n]) => n));
      for (const [name] of hover.rule.declarations) if (stateProps.has(name)) found.push(`${hover.rule.file}: ${hover.selector} over ${state.selector}: ${name}`);
    }
  }
  return found;
}

describe("a selected control under the pointer", () => {
  it("finds a hover rule that outranks the selected state", () => {
    const rules = parseRules(
      ".opt:hover:not(:disabled) { background: grey; } .opt--active { background: green; color: white; }"
        + ".tab.is-active { color: green; } .tab:hover { color: black; }"
        + ".ok:hover:not(:disabled):not(.ok--active) { background: grey; } .ok--active { background: green; }",
      "x.css",
    );
    expect(hoverOverridesSelected(rules)).toEqual([
      "x.css: .opt:hover:not(:disabled) over .opt--active: background",
      "x.css: .tab:hover over .tab.is-active: color",
    ]);
  });

  it("keeps the selected look while the pointer rests on it, in every sheet", () => {
    const { sheets } = readStyleSources();
    const found = [...sheets].flatMap(([file, css]) => hoverOverridesSelected(parseRules(css, file)));
    expect(found).toEqual([]);
  });
});
