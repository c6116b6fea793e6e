import { readdirSync, readFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { defineConfig } from "vitest/config";

const here = fileURLToPath(new URL(".", import.meta.url));

// The sites the pages link to come from the same build configuration as the
// core's (RAVU2_BUILD_CONFIG, "local" unless told otherwise).
function buildSites() {
  const name = process.env.RAVU2_BUILD_CONFIG || "local";
  const cfg = JSON.parse(readFileSync(resolve(here, "../config/build", `${name}.json`), "utf8")) as Record<string, string>;
  const api = cfg.apiPrimaryBase;
  const resources = cfg.resourceBase;
  return {
    homePageUrl: cfg.homePageUrl ?? api,
    apiBaseUrl: api,
    apiBackupBaseUrl: cfg.apiBackupBase,
    reportUrl: cfg.reportUrl,
    resourceVersion: cfg.resourceVersion,
    singboxDownloadPrefix: cfg.engineDownloadPrefix,
    tagPictureDownloadPrefix: cfg.tagPictureDownloadPrefix ?? `${resources}/tag/?img=`,
    avatarDownloadPrefix: cfg.avatarBase,
    latencyTestUrl: cfg.latencyTestUrl,
    checkerIpLookupUrlPrefix: cfg.checkerIpLookupUrlPrefix ?? `${resources}/ip/?ip=`,
    checkerIpv6LookupUrl: cfg.checkerIpv6LookupUrl ?? "",
    versionControlUrl: cfg.versionControlUrl ?? `${resources}/RAVU/2.0/version.php`,
    clientAnnouncementUrl: cfg.announcementUrl,
  };
}

// The icon font's style sheets carry a rule for each of its ~2,000 icons, and
// the pages use about a hundred: only the rules of icon names written in the
// page sources are kept (icon classes are always written out in full there),
// so the web view parses a fraction of the sheet before the first view.
function iconNamesInSources(dir: string, found = new Set<string>()): Set<string> {
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) iconNamesInSources(path, found);
    else if (/\.(tsx?|css)$/.test(entry.name) && !/\.test\.tsx?$/.test(entry.name))
      for (const name of readFileSync(path, "utf8").match(/\bfa-[a-z0-9-]+/g) ?? []) found.add(name);
  }
  return found;
}

const ICON_RULE = /^\.fa-[a-z0-9-]+$/;

function iconRulesInUse() {
  const used = iconNamesInSources(resolve(here, "src"));
  return {
    postcssPlugin: "icon-rules-in-use",
    Rule(rule: { selectors: string[]; nodes: { type: string; prop?: string }[]; remove(): void }) {
      const onlyGlyph = rule.nodes.length === 1 && rule.nodes[0].type === "decl" && rule.nodes[0].prop === "--fa";
      const icons = rule.selectors.map((s) => s.trim());
      if (onlyGlyph && icons.every((s) => ICON_RULE.test(s)) && !icons.some((s) => used.has(s.slice(1)))) rule.remove();
    },
  };
}

// The main window's page keeps its style sheets out of force until its first
// view renders (the page script turns them on just before it). Until then only
// the boot screen's inline style applies, so the web view's first style pass,
// which the sheets' hundreds of rules make costly, is not spent on the hidden
// boot screen while the page waits for its start-up reads: it is done once,
// for the first view. A sheet out of force is still fetched at once.
const FIRST_VIEW_SHEET = "data-first-view-sheet";

function sheetsWaitForFirstView() {
  return {
    name: "sheets-wait-for-first-view",
    transformIndexHtml: {
      order: "post" as const,
      handler(html: string, ctx: { filename: string }) {
        if (!ctx.filename.endsWith("/index.html")) return html;
        return html.replace(/<link rel="stylesheet"/g, `<link rel="stylesheet" media="print" ${FIRST_VIEW_SHEET}`);
      },
    },
  };
}

const SHARED_DIR = resolve(here, "src/shared");
const LAZY_TABLES = /src\/shared\/i18n\/messages\/(zh-CN|ru-RU)\.ts$/;

export default defineConfig({
  base: "./",
  define: { __RAVU2_BUILD_SITES__: JSON.stringify(buildSites()) },
  esbuild: { jsx: "automatic" },
  plugins: [sheetsWaitForFirstView()],
  css: { postcss: { plugins: [iconRulesInUse()] } },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    target: "es2022",
    modulePreload: { polyfill: false },
    rollupOptions: {
      input: { index: resolve(here, "index.html"), connections: resolve(here, "connections.html") },
      output: {
        entryFileNames: "assets/[name]-[hash].js",
        chunkFileNames: "assets/[name]-[hash].js",
        assetFileNames: "assets/[name]-[hash][extname]",
        // One shared module for both pages: React, the bridge, brand, theme and
        // the message machinery with the en-US table. The zh-CN and ru-RU tables
        // stay separate modules fetched on first use. Style sheets stay with the
        // page that imports them: each page has one sheet with the shared rules once.
        manualChunks(id) {
          if (LAZY_TABLES.test(id) || id.endsWith(".css")) return undefined;
          if (id.startsWith(SHARED_DIR)) return "tovan-bridge";
          if (/node_modules\/(react|react-dom|scheduler)\//.test(id)) return "tovan-bridge";
          return undefined;
        },
      },
    },
  },
  test: {
    environment: "node",
    globals: true,
    // A test's first dynamic import transforms its module on demand; on a busy
    // machine that alone has taken longer than the default five seconds. A suite's
    // set-up hook that preloads views does the same (beside CTest it took over ten).
    testTimeout: 30_000,
    hookTimeout: 30_000,
    include: ["src/**/*.test.{ts,tsx}", "tests/**/*.test.{ts,tsx}"],
  },
});
