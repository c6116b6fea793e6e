// @vitest-environment jsdom
import { act, cleanup, waitFor } from "@testing-library/react";
import type { Root } from "react-dom/client";
import { afterEach, describe, expect, it } from "vitest";
import { EN_MESSAGES } from "../shared/i18n";
import { RU_MESSAGES } from "../shared/i18n/messages/ru-RU";
import { ZH_MESSAGES } from "../shared/i18n/messages/zh-CN";
import { bootMainPage } from "./boot";
import { installFakeShell, ok, removeFakeShell, type FakeShell } from "./testing/fakeShell";
import { PACKAGES, SUMMARY } from "./testing/sessionFixture";

interface Seen {
  // Whether the first view (the login or the home view) was already built when the report arrived.
  builtAtReport: boolean;
  loginButton: boolean;
  englishLogin: boolean;
  homePage: boolean;
  theme: string | null;
  // The page's style sheet's media while the start-up reads were answered, then when the window's first frame is made.
  sheetMedia: (string | null)[];
}

// The page's style sheet as the build writes it into the main window's page.
function addPageSheet(): HTMLLinkElement {
  const link = document.createElement("link");
  link.rel = "stylesheet";
  link.media = "print";
  link.setAttribute("data-first-view-sheet", "");
  document.head.appendChild(link);
  return link;
}

// The window is shown when the page reports its boot, and its first frame is
// made once the page's script that sent the report has run to its end (a
// microtask runs no sooner): what the page holds then is what the user first sees.
// The report itself leaves before the view is built, so the window maps while it is.
function shellFor(cache: boolean, settings: Record<string, unknown>, table: Record<string, string>, seen: Seen[]): FakeShell {
  const sheet = addPageSheet();
  let mediaAtReads: string | null = null;
  const buttons = () => Array.from(document.querySelectorAll("button")).map((b) => b.textContent?.trim());
  const homePage = () => document.querySelector(`[aria-label="${table["home.page.aria"]}"]`) !== null;
  return installFakeShell({
    "app:consumeStartupAutoRefresh": () => {
      mediaAtReads = sheet.getAttribute("media");
      return ok({ shouldRefresh: true });
    },
    "auth:getSessionSummary": () => ok(cache ? SUMMARY : null),
    "auth:getSessionPackages": () => ok(cache ? PACKAGES : null),
    "app:notifyBootstrapComplete": () => {
      const builtAtReport = buttons().includes(table["login.submit"]) || homePage();
      queueMicrotask(() =>
        seen.push({
          builtAtReport,
          loginButton: buttons().includes(table["login.submit"]),
          englishLogin: buttons().includes(EN_MESSAGES["login.submit"]),
          homePage: homePage(),
          theme: document.documentElement.getAttribute("data-theme"),
          sheetMedia: [mediaAtReads, sheet.getAttribute("media")],
        }),
      );
      return ok(null);
    },
    "settings:get": () => ok({ autoConnect: false, themeColor: "brand", proxyMode: "system-proxy", ...settings }),
    "app:getVersionControl": () => ok({ currentVersion: "2.1.8", minVersion: "2.0.0", latestVersion: "2.1.8" }),
    "app:getClientAnnouncement": () => ok(null),
    "auth:refreshSessionSummary": () => ok({ ...SUMMARY, runtimeConfigChanged: false }),
    "selection:get": () => ok({ modeKey: "mode.global", productSid: 7, nodeId: "n1" }),
    "selection:set": () => ok(null),
    "vpn:getStatus": () => ok({ state: "disconnected", detail: null, connectedAtMs: null, activeMixedPort: null }),
    "singboxDownload:getStatus": () => ok({ isDownloading: false }),
    "window:isMaximized": () => ok({ isMaximized: false }),
    "auth:getLoginIdentity": () => ok({ email: "" }),
  });
}

const START_CHANNELS = new Set([
  "app:consumeStartupAutoRefresh",
  "auth:getSessionSummary",
  "auth:getSessionPackages",
  "app:notifyBootstrapComplete",
]);

describe("the main page's first view", () => {
  let root: Root | null = null;
  afterEach(() => {
    act(() => root?.unmount());
    root = null;
    cleanup();
    removeFakeShell();
    document.body.innerHTML = "";
    document.head.innerHTML = "";
  });

  const cases = [
    {
      name: "without a stored session is the login view, reported in the pass that renders it",
      cache: false,
      settings: { language: "ru-RU", theme: "light" },
      table: RU_MESSAGES,
      order: ["app:consumeStartupAutoRefresh", "auth:getSessionSummary", "app:notifyBootstrapComplete"],
      expected: { builtAtReport: false, loginButton: true, englishLogin: false, homePage: false, theme: "light", sheetMedia: ["print", null] },
    },
    {
      name: "with a stored session is the workspace",
      cache: true,
      settings: { language: "zh-CN", theme: "dark" },
      table: ZH_MESSAGES,
      order: ["app:consumeStartupAutoRefresh", "auth:getSessionSummary", "auth:getSessionPackages", "app:notifyBootstrapComplete"],
      expected: { builtAtReport: false, loginButton: false, englishLogin: false, homePage: true, theme: "dark", sheetMedia: ["print", null] },
    },
  ];

  it.each(cases)("$name, in the stored language and theme", async ({ cache, settings, table, order, expected }) => {
    const seen: Seen[] = [];
    const shell = shellFor(cache, settings, table, seen);
    const container = document.createElement("div");
    document.body.appendChild(container);
    await act(async () => {
      root = await bootMainPage(container);
      // Without a session nothing is left to wait for: the report went out in the task that built the first view.
      if (!cache) expect(seen).toHaveLength(1);
    });
    await waitFor(() => expect(seen).toHaveLength(1));
    expect(seen[0]).toEqual(expected);
    expect(shell.channels().filter((c) => START_CHANNELS.has(c))).toEqual(order);
  });
});
