// A small reading of the pages' style sheets for the style checks: rules with
// their selectors, declarations and media condition; custom-property uses; and
// the colours the tokens resolve to (hex, rgb()/rgba(), color-mix() in srgb),
// with WCAG contrast ratios.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { dirname, join, relative, resolve } from "node:path";
import { fileURLToPath } from "node:url";

export const UI_DIR = resolve(dirname(fileURLToPath(import.meta.url)), "../../..");
const SRC_DIR = join(UI_DIR, "src");

export interface CssRule {
  selector: string;
  declarations: Array<[string, string]>;
  media: string | null;
  file: string;
  /** Position among all rules of its file, for "later wins". */
  order: number;
}

export function stripComments(css: string): string {
  return css.replace(/\/\*[\s\S]*?\*\//g, "");
}

function matchingBrace(text: string, open: number): number {
  let depth = 0;
  for (let i = open; i < text.length; i += 1) {
    if (text[i] === "{") depth += 1;
    else if (text[i] === "}" && --depth === 0) return i;
  }
  return text.length;
}

function parseDeclarations(body: string): Array<[string, string]> {
  const out: Array<[string, string]> = [];
  let depth = 0;
  let start = 0;
  const push = (part: string) => {
    const colon = part.indexOf(":");
    if (colon > 0) out.push([part.slice(0, colon).trim(), part.slice(colon + 1).trim()]);
  };
  for (let i = 0; i < body.length; i += 1) {
    if (body[i] === "(") depth += 1;
    else if (body[i] === ")") depth -= 1;
    else if (body[i] === ";" && depth === 0) {
      push(body.slice(start, i));
      start = i + 1;
    }
  }
  push(body.slice(start));
  return out;
}

export function parseRules(css: string, file = "", media: string | null = null, rules: CssRule[] = []): CssRule[] {
  const text = stripComments(css);
  let i = 0;
  while (i < text.length) {
    const open = text.indexOf("{", i);
    const semicolon = text.indexOf(";", i);
    if (semicolon >= 0 && (open < 0 || semicolon < open) && text.slice(i, semicolon).trim().startsWith("@")) {
      i = semicolon + 1; // @import, @charset
      continue;
    }
    if (open < 0) break;
    const head = text.slice(i, open).trim();
    const close = matchingBrace(text, open);
    const body = text.slice(open + 1, close);
    if (head.startsWith("@media")) parseRules(body, file, head.slice(6).trim(), rules);
    else if (!head.startsWith("@")) {
      rules.push({ selector: head, declarations: parseDeclarations(body), media, file, order: rules.length });
    }
    i = close + 1;
  }
  return rules;
}

/** Every var() in a text: the property's name and whether the var() carries a fallback. */
export function customPropertyUses(text: string): Array<{ name: string; hasFallback: boolean }> {
  return [...stripComments(text).matchAll(/var\(\s*(--[\w-]+)\s*([,)])/g)].map((m) => ({ name: m[1], hasFallback: m[2] === "," }));
}

function filesUnder(dir: string, pattern: RegExp): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return filesUnder(path, pattern);
    return pattern.test(name) ? [path] : [];
  });
}

export interface StyleSources {
  /** Style sheets and the pages' inline style elements, by path relative to ui/. */
  sheets: Map<string, string>;
  /** Page scripts (no tests), by path relative to ui/. */
  scripts: Map<string, string>;
}

export function readStyleSources(): StyleSources {
  const sheets = new Map<string, string>();
  for (const file of filesUnder(SRC_DIR, /\.css$/)) sheets.set(relative(UI_DIR, file), readFileSync(file, "utf8"));
  for (const page of ["index.html", "connections.html"]) {
    const html = readFileSync(join(UI_DIR, page), "utf8");
    for (const m of html.matchAll(/<style[^>]*>([\s\S]*?)<\/style>/g)) sheets.set(page, m[1]);
  }
  const scripts = new Map<string, string>();
  for (const file of filesUnder(SRC_DIR, /\.tsx?$/)) {
    if (!/\.test\.tsx?$/.test(file)) scripts.set(relative(UI_DIR, file), readFileSync(file, "utf8"));
  }
  return { sheets, scripts };
}

// ---- colours -----------------------------------------------------------------

export type Rgba = [number, number, number, number];

const NAMED: Record<string, Rgba> = { white: [255, 255, 255, 1], black: [0, 0, 0, 1], transparent: [0, 0, 0, 0] };

function splitTopLevel(text: string, separator: string): string[] {
  const parts: string[] = [];
  let depth = 0;
  let start = 0;
  for (let i = 0; i < text.length; i += 1) {
    if (text[i] === "(") depth += 1;
    else if (text[i] === ")") depth -= 1;
    else if (text[i] === separator && depth === 0) {
      parts.push(text.slice(start, i).trim());
      start = i + 1;
    }
  }
  parts.push(text.slice(start).trim());
  return parts;
}

function alphaOf(text: string): number {
  return text.endsWith("%") ? Number(text.slice(0, -1)) / 100 : Number(text);
}

/** A colour value with no var() left in it. */
export function parseColor(value: string): Rgba {
  const text = value.trim();
  if (NAMED[text]) return NAMED[text];
  const hex = text.match(/^#([0-9a-f]{3}|[0-9a-f]{6})$/i);
  if (hex) {
    const digits = hex[1].length === 3 ? [...hex[1]].map((d) => d + d).join("") : hex[1];
    return [0, 2, 4].map((i) => parseInt(digits.slice(i, i + 2), 16)).concat(1) as Rgba;
  }
  const fn = text.match(/^(rgba?|color-mix)\((.*)\)$/s);
  if (!fn) throw new Error(`not a colour: ${value}`);
  if (fn[1] === "color-mix") {
    const [space, first, second] = splitTopLevel(fn[2], ",");
    if (space !== "in srgb") throw new Error(`colour space ${space}`);
    const share = (part: string) => part.match(/\s(\d+(?:\.\d+)?)%$/);
    const a = share(first);
    const b = share(second);
    const p = a ? Number(a[1]) / 100 : b ? 1 - Number(b[1]) / 100 : 0.5;
    const ca = parseColor(a ? first.slice(0, a.index) : first);
    const cb = parseColor(b ? second.slice(0, b.index) : second);
    const alpha = ca[3] * p + cb[3] * (1 - p);
    if (alpha === 0) return [0, 0, 0, 0];
    const channel = (i: number) => (ca[i] * ca[3] * p + cb[i] * cb[3] * (1 - p)) / alpha;
    return [channel(0), channel(1), channel(2), alpha];
  }
  const [rgb, slashAlpha] = fn[2].split("/").map((s) => s.trim());
  const parts = rgb.split(/[\s,]+/).filter(Boolean);
  const alpha = slashAlpha !== undefined ? alphaOf(slashAlpha) : parts[3] !== undefined ? alphaOf(parts[3]) : 1;
  return [Number(parts[0]), Number(parts[1]), Number(parts[2]), alpha];
}

/** The colour `top` laid over the opaque colour `base`. */
export function over(top: Rgba, base: Rgba): Rgba {
  const a = top[3];
  return [top[0] * a + base[0] * (1 - a), top[1] * a + base[1] * (1 - a), top[2] * a + base[2] * (1 - a), 1];
}

function luminance(c: Rgba): number {
  const [r, g, b] = c.slice(0, 3).map((v) => {
    const s = v / 255;
    return s <= 0.04045 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}

export function contrastRatio(a: Rgba, b: Rgba): number {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

/** The custom properties declared on the root in force for a theme (and a short or tall window). */
export function rootTokens(rules: CssRule[], theme: "dark" | "light", accent: string): Map<string, string> {
  const tokens = new Map<string, string>();
  const rootSelectors = theme === "light" ? [":root", ':root[data-theme="light"]', '[data-theme="light"]'] : [":root"];
  for (const pass of rootSelectors) {
    for (const rule of rules) {
      if (rule.media || rule.selector !== pass) continue;
      for (const [name, value] of rule.declarations) if (name.startsWith("--")) tokens.set(name, value);
    }
  }
  const [r, g, b] = parseColor(accent);
  tokens.set("--app-primary-color", accent);
  tokens.set("--app-primary-rgb", `${r} ${g} ${b}`);
  return tokens;
}

/** A value with every var() replaced from the tokens (or its fallback). */
export function substitute(value: string, tokens: Map<string, string>, depth = 0): string {
  if (depth > 20) throw new Error(`var() loop in ${value}`);
  const at = value.indexOf("var(");
  if (at < 0) return value;
  let close = at + 4;
  for (let level = 1; level > 0; close += 1) {
    if (value[close] === "(") level += 1;
    else if (value[close] === ")") level -= 1;
  }
  const inner = value.slice(at + 4, close - 1);
  const comma = inner.indexOf(",");
  const name = (comma < 0 ? inner : inner.slice(0, comma)).trim();
  const found = tokens.get(name) ?? (comma < 0 ? undefined : inner.slice(comma + 1).trim());
  if (found === undefined) throw new Error(`${name} is not defined`);
  return substitute(value.slice(0, at) + substitute(found, tokens, depth + 1) + value.slice(close), tokens, depth + 1);
}

export function tokenColor(tokens: Map<string, string>, name: string): Rgba {
  return parseColor(substitute(`var(${name})`, tokens));
}

/** The colours a gradient token passes through (its stops). */
export function gradientStops(tokens: Map<string, string>, name: string): Rgba[] {
  const value = substitute(`var(${name})`, tokens);
  const inner = value.slice(value.indexOf("(") + 1, value.lastIndexOf(")"));
  return splitTopLevel(inner, ",")
    .filter((part) => !/^\d+deg$|^to /.test(part))
    .map((part) => parseColor(part.replace(/\s+[\d.]+%$/, "")));
}
