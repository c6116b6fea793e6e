"""Text contrast of a page as the browser draws it: every visible text is measured against
what lies behind it in the document (its own and its ancestors' background colours and
gradient stops, laid over white), after the opacity of it and its ancestors. WCAG 2 ratios;
large text (at least 24 px, or 18.66 px bold) needs 3:1, other text 4.5:1. Disabled controls
are left out, as WCAG leaves them out, and so is text hidden from assistive technology
(letters drawn as icons). The placeholder of an empty field counts as a text of its own,
in its ::placeholder colour on the field's background.
"""

CONTRAST_SCRIPT = r"""
const parse = (text) => {
  text = text.trim();
  let m = text.match(/^rgba?\(([^)]*)\)$/);
  if (m) {
    const p = m[1].split(/[\s,\/]+/).filter(Boolean).map(Number);
    return [p[0] / 255, p[1] / 255, p[2] / 255, p.length > 3 ? p[3] : 1];
  }
  m = text.match(/^color\(srgb\s+([^)]*)\)$/);
  if (m) {
    const p = m[1].split(/[\s\/]+/).filter(Boolean).map(Number);
    return [p[0], p[1], p[2], p.length > 3 ? p[3] : 1];
  }
  if (text === 'transparent') return [0, 0, 0, 0];
  return null;
};
const over = (top, base) => {
  const a = top[3];
  return [0, 1, 2].map((i) => top[i] * a + base[i] * (1 - a)).concat(1);
};
const lum = (c) => {
  const lin = c.slice(0, 3).map((v) => (v <= 0.04045 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4)));
  return 0.2126 * lin[0] + 0.7152 * lin[1] + 0.0722 * lin[2];
};
const ratio = (a, b) => {
  const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p);
  return (x + 0.05) / (y + 0.05);
};
const colorsIn = (image) => (image.match(/(rgba?\([^)]*\)|color\(srgb[^)]*\))/g) || []).map(parse).filter(Boolean);
const layersOf = (el) => {
  const chain = [];
  for (let e = el; e && e.nodeType === 1; e = e.parentElement) chain.unshift(e);
  let candidates = [[1, 1, 1, 1]];
  let opacity = 1;
  for (const e of chain) {
    const s = getComputedStyle(e);
    opacity *= Number(s.opacity);
    const stops = s.backgroundImage && s.backgroundImage !== 'none' ? colorsIn(s.backgroundImage) : [];
    if (stops.length) {
      const next = [];
      for (const base of candidates) for (const stop of stops) next.push(over(stop, base));
      candidates = next.slice(0, 64);
    }
    const bg = parse(s.backgroundColor);
    if (bg && bg[3] > 0) candidates = candidates.map((base) => over(bg, base));
  }
  return { candidates, opacity };
};
const visible = (el) => {
  const style = getComputedStyle(el);
  if (style.display === 'none' || style.visibility === 'hidden' || Number(style.opacity) === 0) return false;
  const r = el.getBoundingClientRect();
  return r.width > 1 && r.height > 1 && r.bottom > 0 && r.right > 0 && r.top < innerHeight && r.left < innerWidth;
};
const results = [];
// One text of el in the given colour, against every background its layers may give it.
const measure = (el, text, color, suffix) => {
  const fg = parse(color);
  if (!fg) return;
  const s = getComputedStyle(el);
  const { candidates, opacity } = layersOf(el);
  const size = parseFloat(s.fontSize);
  const large = size >= 24 || (size >= 18.66 && Number(s.fontWeight) >= 700);
  let worst = Infinity;
  for (const base of candidates) worst = Math.min(worst, ratio(over([fg[0], fg[1], fg[2], fg[3] * opacity], base), base));
  const cls = typeof el.className === 'string' ? el.className : '';
  results.push({ text: text.slice(0, 40), cls: el.tagName.toLowerCase() + (cls ? '.' + cls.trim().split(/\s+/).join('.') : '') + suffix,
                 ratio: Math.round(worst * 100) / 100, need: large ? 3 : 4.5, color });
};
const seen = new Set();
const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
for (let node = walker.nextNode(); node; node = walker.nextNode()) {
  const text = node.nodeValue.trim();
  const el = node.parentElement;
  if (!text || !el || seen.has(el) || el.closest('script,style,.sr-only,:disabled,[aria-disabled="true"],[aria-hidden="true"]') || !visible(el)) continue;
  seen.add(el);
  measure(el, text, getComputedStyle(el).color, '');
}
// WebKit's getComputedStyle does not resolve ::placeholder: the colour is the one of the
// last style rule for the field's placeholder (WebKit's own is dark grey), resolved on the field.
const placeholderRules = [];
const collect = (rules) => {
  for (const rule of rules) {
    if (rule.cssRules && !rule.selectorText) collect(rule.cssRules);
    if (!rule.selectorText || !rule.style || !rule.style.getPropertyValue('color')) continue;
    for (const part of rule.selectorText.split(',')) {
      const m = part.trim().match(/^(.*?)::?(?:-webkit-input-)?placeholder$/);
      if (m) placeholderRules.push({ selector: m[1] || '*', color: rule.style.getPropertyValue('color') });
    }
  }
};
for (const sheet of document.styleSheets) {
  try { collect(sheet.cssRules); } catch (e) { /* a sheet of another origin */ }
}
const placeholderColor = (field) => {
  let value = 'darkgray';
  for (const r of placeholderRules) if (field.matches(r.selector)) value = r.color;
  const saved = field.style.getPropertyValue('color');
  field.style.setProperty('color', value);
  const color = getComputedStyle(field).color;
  if (saved) field.style.setProperty('color', saved); else field.style.removeProperty('color');
  return color;
};
for (const field of document.querySelectorAll('input[placeholder], textarea[placeholder]')) {
  if (field.value || !field.placeholder.trim() || field.disabled || field.closest('[aria-hidden="true"]') || !visible(field)) continue;
  measure(field, field.placeholder, placeholderColor(field), '::placeholder');
}
return results;
"""


def contrast_results(driver):
    return driver.execute_script(CONTRAST_SCRIPT)


def low_contrast(driver):
    return [r for r in contrast_results(driver) if r["ratio"] < r["need"]]
