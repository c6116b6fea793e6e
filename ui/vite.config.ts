import { readFileSync } from "node:fs";
import { resolve } from "node:path";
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

const SHARED_DIR = resolve(here, "src/shared");
const LAZY_TABLES = /src\/shared\/i18n\/messages\/(zh-CN|ru-RU)\.ts$/;

export default defineConfig({
  base: "./",
  define: { __RAVU2_BUILD_SITES__: JSON.stringify(buildSites()) },
  esbuild: { jsx: "automatic" },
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
        // stay separate modules fetched on first use.
        manualChunks(id) {
          if (LAZY_TABLES.test(id)) return undefined;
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
    include: ["src/**/*.test.{ts,tsx}", "tests/**/*.test.{ts,tsx}"],
  },
});
