// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { I18nProvider } from "../shared/i18n";
import { AppRoot } from "./AppRoot";
import { fail, installFakeShell, ok, removeFakeShell, type FakeShell } from "./testing/fakeShell";
import { PACKAGES, SUMMARY } from "./testing/sessionFixture";
import { preloadLazyViews } from "./lazyView";
import { loadFirstWorkspaceView } from "./workspaceViews";

// As the page's boot does for a signed-in start, the home view's module is
// fetched before the workspace renders: a busy test run then never waits on it.
beforeAll(() => loadFirstWorkspaceView());

const VERSION_OK = { currentVersion: "2.1.8", minVersion: "2.0.0", latestVersion: "2.1.8", downloadUrl: "", backupUrl: "", deliveryMode: "" };
const VERSION_REQUIRED = { ...VERSION_OK, minVersion: "2.2", latestVersion: "2.2", downloadUrl: "https://dl.test/a.deb" };
const STATUS = { state: "disconnected", detail: null, connectedAtMs: null, activeMixedPort: null };

interface Start {
  cache: boolean;
  shouldRefresh: boolean;
  autoConnect: boolean;
  version?: unknown;
  refresh?: unknown;
}

function shellFor(start: Start): FakeShell {
  return installFakeShell({
    "app:consumeStartupAutoRefresh": () => ok({ shouldRefresh: start.shouldRefresh }),
    "auth:getSessionSummary": () => ok(start.cache ? SUMMARY : null),
    "auth:getSessionPackages": () => ok(start.cache ? PACKAGES : null),
    "app:notifyBootstrapComplete": () => ok(null),
    "app:getVersionControl": () => start.version ?? ok(VERSION_OK),
    "app:getClientAnnouncement": () => ok(null),
    "auth:refreshSessionSummary": () => start.refresh ?? ok({ ...SUMMARY, runtimeConfigChanged: false }),
    "settings:get": () => ok({ autoConnect: start.autoConnect, theme: "dark", themeColor: "brand", language: "en-US", proxyMode: "system-proxy", discordPresenceEnabled: true }),
    "selection:get": () => ok({ modeKey: "mode.global", productSid: 7, nodeId: "n1" }),
    "selection:set": () => ok(null),
    "vpn:getStatus": () => ok(STATUS),
    "vpn:start": () => ok({ state: "connected", detail: null, connectedAtMs: Date.now() }),
    "singboxDownload:getStatus": () => ok({ isDownloading: false }),
    "window:isMaximized": () => ok({ isMaximized: false }),
    "auth:logout": () => ok(null),
    "auth:getLoginIdentity": () => ok({ email: "demo@ravu2.local" }),
    "checker:getBaiduTime": () => fail("UNKNOWN_IPC_CHANNEL"),
    "discord:stop": () => ok(null),
  });
}

// The session path: the channels of the start-up, leaving out the polls and reads that run beside it.
const SESSION_CHANNELS = new Set([
  "app:consumeStartupAutoRefresh",
  "auth:getSessionSummary",
  "auth:getSessionPackages",
  "app:notifyBootstrapComplete",
  "auth:refreshSessionSummary",
  "auth:logout",
  "vpn:start",
]);
const sessionPath = (shell: FakeShell) => shell.channels().filter((c) => SESSION_CHANNELS.has(c));

function mount() {
  return render(
    <I18nProvider>
      <AppRoot />
    </I18nProvider>,
  );
}

beforeEach(() => {
  window.localStorage.clear();
});
afterEach(async () => {
  cleanup();
  // Unsubscribing reaches the shell after the unmount.
  await new Promise((r) => setTimeout(r, 0));
  removeFakeShell();
});

describe("start-up", () => {
  it.each([
    ["no login cache", { cache: false, shouldRefresh: true, autoConnect: true }, ["app:consumeStartupAutoRefresh", "auth:getSessionSummary", "app:notifyBootstrapComplete"], "login"],
    [
      "login cache with auto-connect",
      { cache: true, shouldRefresh: true, autoConnect: true },
      ["app:consumeStartupAutoRefresh", "auth:getSessionSummary", "auth:getSessionPackages", "app:notifyBootstrapComplete", "auth:refreshSessionSummary", "vpn:start"],
      "workspace",
    ],
    [
      "a required update blocks auto-connect",
      { cache: true, shouldRefresh: true, autoConnect: true, version: ok(VERSION_REQUIRED) },
      ["app:consumeStartupAutoRefresh", "auth:getSessionSummary", "auth:getSessionPackages", "app:notifyBootstrapComplete", "auth:refreshSessionSummary"],
      "workspace",
    ],
    [
      "a failed refresh keeps the cached session without auto-connect",
      { cache: true, shouldRefresh: true, autoConnect: true, refresh: fail("API_NETWORK_ERROR") },
      ["app:consumeStartupAutoRefresh", "auth:getSessionSummary", "auth:getSessionPackages", "app:notifyBootstrapComplete", "auth:refreshSessionSummary"],
      "workspace",
    ],
    [
      "a window re-created from the tray runs no start-up task",
      { cache: true, shouldRefresh: false, autoConnect: true },
      ["app:consumeStartupAutoRefresh", "auth:getSessionSummary", "auth:getSessionPackages", "app:notifyBootstrapComplete"],
      "workspace",
    ],
  ] as [string, Start, string[], string][])("%s", async (_name, start, expected, focus) => {
    const shell = shellFor(start);
    mount();
    await waitFor(() => expect(document.documentElement.getAttribute("data-app-focus")).toBe(focus));
    await waitFor(() => expect(shell.channels()).toContain("settings:get"));
    // Let every continuation of the start-up run out.
    for (let i = 0; i < 10; i += 1) await act(() => new Promise((r) => setTimeout(r, 5)));
    expect(sessionPath(shell)).toEqual(expected);
    const refreshAt = shell.channels().indexOf("auth:refreshSessionSummary");
    if (refreshAt >= 0) {
      expect(shell.channels().indexOf("app:getVersionControl")).toBeLessThan(refreshAt);
      expect(shell.channels().indexOf("app:getClientAnnouncement")).toBeLessThan(refreshAt);
    }
    if (start.version) expect(await screen.findByText("Update Required")).toBeTruthy();
  });

  it("a refresh refused for re-authentication signs out and tells the login view why", async () => {
    const shell = shellFor({ cache: true, shouldRefresh: true, autoConnect: true, refresh: fail("AUTH_INVALID_CREDENTIALS", "bad") });
    mount();
    expect(await screen.findByText("You were signed out because the saved password is no longer accepted. Please sign in again.")).toBeTruthy();
    // The focus attribute is set by an effect that may run after the text is on screen.
    await waitFor(() => expect(document.documentElement.getAttribute("data-app-focus")).toBe("login"));
    await waitFor(() =>
      expect(sessionPath(shell)).toEqual([
        "app:consumeStartupAutoRefresh",
        "auth:getSessionSummary",
        "auth:getSessionPackages",
        "app:notifyBootstrapComplete",
        "auth:refreshSessionSummary",
        "auth:logout",
      ]),
    );
  });
});

describe("the connection error", () => {
  // The core's answer when TUN privileges could not be set up: its message is written in one
  // language; the details carry the variable parts.
  const command = 'sudo install -D -o root -g root -m 0755 "/opt/e/sing-box" "/opt/p/sing-box" && sudo /usr/sbin/setcap cap_net_admin+ep "/opt/p/sing-box"';
  const ruleCommand = 'echo "$USER ALL=(root) NOPASSWD: /usr/sbin/setcap" | sudo tee /etc/sudoers.d/ravu2';
  const coreMessage = `自动配置 Linux TUN 特权失败。请手动在终端中执行以下命令：\n\n1. 授予本次网卡权限：\n${command}\n\n错误详情：pkexec: status=Some(1), stderr=; sudo: status=Some(1), stderr=`;
  const refusal = fail("LINUX_SETCAP_SUDO_PROMPT_FAILED", coreMessage, {
    reason: coreMessage,
    command,
    rule_command: ruleCommand,
    pkexec_details: "status=Some(1), stderr=",
    sudo_details: "status=Some(1), stderr=",
  });
  const hasChinese = (text: string) => /[\u3400-\u9fff]/.test(text);
  const errorText = () => document.querySelector(".vpn-error-detail")?.textContent ?? null;
  const settle = async () => {
    for (let i = 0; i < 10; i += 1) await act(() => new Promise((r) => setTimeout(r, 5)));
  };

  it.each([
    ["en-US", "Failed to request administrator privileges", "1. Grant the network permission now:", "Confirm"],
    ["ru-RU", "Не удалось запросить права администратора", "1. Выдать сетевые права сейчас:", "Подтвердить"],
  ])("is described in %s by its code, and once dismissed stays away until a new failed attempt", async (language, headline, step, confirm) => {
    const shell = shellFor({ cache: true, shouldRefresh: true, autoConnect: true });
    shell.on("settings:get", () => ok({ autoConnect: true, theme: "dark", themeColor: "brand", language, proxyMode: "tun" }));
    shell.on("vpn:start", () => {
      shell.emit("vpn:onStatus", { state: "error", detail: coreMessage, connectedAtMs: null, activeMixedPort: null, ts: 1 });
      return refusal;
    });
    mount();
    await waitFor(() => expect(errorText()).toContain(headline));
    // The status that the core keeps sending carries its own text; the dialog keeps the user's language.
    act(() => shell.emit("vpn:onStatus", { state: "error", detail: coreMessage, connectedAtMs: null, activeMixedPort: null, ts: 2 }));
    const shown = errorText() ?? "";
    expect(shown).toContain(step);
    expect(shown).toContain(command);
    expect(shown).toContain(ruleCommand);
    expect(hasChinese(shown)).toBe(false);

    fireEvent.click(screen.getByRole("button", { name: confirm }));
    await waitFor(() => expect(errorText()).toBeNull());
    // Until a connect succeeds the core reports the same error on every poll and event.
    for (let ts = 3; ts < 6; ts += 1) {
      act(() => shell.emit("vpn:onStatus", { state: "error", detail: coreMessage, connectedAtMs: null, activeMixedPort: null, ts }));
      await settle();
    }
    expect(errorText()).toBeNull();

    // A new failed attempt is a new error.
    shell.on("vpn:toggle", () => refusal);
    fireEvent.click(await screen.findByRole("button", { name: new RegExp(language === "en-US" ? "^Connection status" : "^Состояние подключения") }));
    await waitFor(() => expect(errorText()).toContain(headline));
    // Another detail from the core is a new error as well.
    fireEvent.click(screen.getByRole("button", { name: confirm }));
    await waitFor(() => expect(errorText()).toBeNull());
    act(() => shell.emit("vpn:onStatus", { state: "error", detail: "sing-box exited with code=1", connectedAtMs: null, activeMixedPort: null, ts: 9 }));
    await waitFor(() => expect(errorText()).toBe("sing-box exited with code=1"));
  });
});

describe("home after a failed start", () => {
  const settle = async () => {
    for (let i = 0; i < 10; i += 1) await act(() => new Promise((r) => setTimeout(r, 5)));
  };
  const errorStatus = (ts: number) => ({ state: "error", detail: "sing-box exited with code=1", connectedAtMs: null, activeMixedPort: null, ts });

  it.each([
    ["while the error dialog is open", false],
    ["after the dialog was dismissed and the core still reports the error", true],
  ])("%s shows the error state, no traffic panel, and the package", async (_when, dismiss) => {
    const shell = shellFor({ cache: true, shouldRefresh: true, autoConnect: true });
    shell.on("vpn:start", () => fail("SINGBOX_PROCESS_EXITED", "sing-box exited with code=1", { exitCode: 1 }));
    shell.on("vpn:getStatus", () => ok(errorStatus(1)));
    mount();
    await waitFor(() => expect(document.querySelector(".vpn-error-detail")).not.toBeNull());
    if (dismiss) {
      fireEvent.click(screen.getByRole("button", { name: "Confirm" }));
      // Dismissing returns the page to its idle state; then the core reports the error again.
      await screen.findByRole("button", { name: "Connection status Connect" });
      act(() => shell.emit("vpn:onStatus", errorStatus(2)));
      await settle();
      expect(document.querySelector(".vpn-error-detail")).toBeNull();
    }
    expect(screen.getByRole("button", { name: "Connection status Error" })).toBeTruthy();
    expect(screen.queryByLabelText("sing-box traffic status")).toBeNull();
    expect(screen.getByLabelText("Product selection")).toBeTruthy();
  });
});

describe("dialogs at start-up", () => {
  const ANNOUNCEMENT = { id: "a1", message: { english: "Maintenance tonight", chinese: "今晚维护", russian: "Сегодня работы" }, notifyTimes: 3, shownTimes: 0 };
  const dialogTitles = () => [...document.querySelectorAll("[role=dialog] .dialog-title")].map((e) => e.textContent);
  const settle = async () => {
    for (let i = 0; i < 10; i += 1) await act(() => new Promise((r) => setTimeout(r, 5)));
  };

  it.each([
    [
      "unpaid invoices found by the refresh come before the announcement",
      (shell: FakeShell) => shell.on("auth:refreshSessionSummary", () => ok({ ...SUMMARY, user: { ...SUMMARY.user, numDueInvoices: 2 }, runtimeConfigChanged: false })),
      "Overdue Unpaid Invoices",
    ],
    [
      "a failed automatic connect comes before the announcement",
      (shell: FakeShell) => shell.on("vpn:start", () => fail("SINGBOX_PROCESS_EXITED", "sing-box exited with code=1", { exitCode: 1 })),
      "Proxy action failed. Please try again later.",
    ],
  ])("%s, one dialog at a time", async (_name, arrange, first) => {
    const shell = shellFor({ cache: true, shouldRefresh: true, autoConnect: true });
    shell.on("app:getClientAnnouncement", () => ok(ANNOUNCEMENT));
    shell.on("app:markClientAnnouncementShown", () => ok({ shownTimes: 1 }));
    arrange(shell);
    mount();
    await waitFor(() => expect(dialogTitles()).toContain(first));
    await settle();
    expect(dialogTitles()).toEqual([first]);
    const dialog = screen.getByRole("dialog");
    fireEvent.click(dialog.querySelector(".dialog-close") as Element);
    await waitFor(() => expect(dialogTitles()).toEqual(["Announcement"]));
    expect(screen.getByText("Maintenance tonight")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Confirm" }));
    // The dialog goes at once; the announcement leaves the queue once it has faded out.
    expect(dialogTitles()).toEqual([]);
    expect(shell.channels().filter((c) => c === "app:markClientAnnouncementShown")).toHaveLength(1);
  });
});

describe("an error the core raises on its own", () => {
  it("is worded by the code the status carries", async () => {
    // A start from the tray fails: the page made no call, the status event names the refusal.
    const shell = shellFor({ cache: true, shouldRefresh: false, autoConnect: false });
    shell.on("settings:get", () => ok({ autoConnect: false, theme: "dark", themeColor: "brand", language: "ru-RU", proxyMode: "tun" }));
    mount();
    await screen.findByRole("button", { name: /^Состояние подключения/ });
    const detail = "系统中未找到 setcap 工具，无法配置 sing-box 网卡权限。\n请先安装 libcap2-bin 包，或手动执行：\n\nsudo install …";
    act(() =>
      shell.emit("vpn:onStatus", {
        state: "error", detail, connectedAtMs: null, activeMixedPort: null, ts: 1,
        errorCode: "LINUX_SETCAP_NOT_AVAILABLE", errorDetails: { reason: detail, command: "sudo install -D /opt/e/sing-box /opt/p/sing-box" },
      }),
    );
    await waitFor(() => expect(document.querySelector(".vpn-error-detail")?.textContent).toContain("Утилита setcap не установлена"));
    const shown = document.querySelector(".vpn-error-detail")!.textContent!;
    expect(shown).toContain("sudo install -D /opt/e/sing-box /opt/p/sing-box");
    expect(/[\u3400-\u9fff]/.test(shown)).toBe(false);
  });

  // The service's enforcement, the engine going away, the TUN recovery giving up: the status
  // keeps the core's own detail, the page shows its words for the code with the data filled in.
  const statusErrors = [
    ["DEVICE_BANNED", "设备已被管理员封禁", null,
      "设备已被管理员封禁。", "Это устройство заблокировано администратором."],
    ["DEVICE_LIMIT_EXCEEDED", "账号同时在线设备数已达上限", null,
      "账号同时在线设备数已达上限，连接已断开。",
      "Достигнут лимит устройств, одновременно подключённых к аккаунту, поэтому подключение остановлено."],
    ["SINGBOX_PROCESS_EXITED", "sing-box exited with code=None", { exitCode: null, signal: 9 },
      "sing-box 意外退出，连接已断开。\n被信号 9 终止", "sing-box неожиданно завершил работу, подключение потеряно.\nЗавершён сигналом 9"],
    ["SINGBOX_PROCESS_EXITED", "sing-box exited with code=Some(2)", { exitCode: 2, signal: null },
      "sing-box 意外退出，连接已断开。\n退出码：2", "sing-box неожиданно завершил работу, подключение потеряно.\nКод выхода: 2"],
    ["TUN_RECOVERY_FAILED", "TUN tunnel lost real connectivity and automatic recovery failed repeatedly; please reconnect manually", { attempts: 3 },
      "TUN 隧道失去网络连接，自动恢复未能成功。\n自动恢复已连续失败 3 次，请手动重新连接。",
      "TUN-туннель потерял связь, и автоматически восстановить её не удалось.\nПопыток восстановления подряд без успеха: 3. Переподключитесь вручную."],
  ] as const;
  it.each(statusErrors.flatMap(([code, detail, details, zh, ru]) => [
    { language: "zh-CN", code, detail, details, words: zh },
    { language: "ru-RU", code, detail, details, words: ru },
  ]))("$code ($detail) is shown in $language words", async ({ language, code, detail, details, words }) => {
    const shell = shellFor({ cache: true, shouldRefresh: false, autoConnect: false });
    shell.on("settings:get", () => ok({ autoConnect: false, theme: "dark", themeColor: "brand", language, proxyMode: "tun" }));
    mount();
    await waitFor(() => expect(document.documentElement.lang).toBe(language));
    await screen.findByRole("button", { name: language === "ru-RU" ? /^Состояние подключения/ : /^连接状态/ });
    act(() =>
      shell.emit("vpn:onStatus", { state: "error", detail, connectedAtMs: null, activeMixedPort: null, ts: 1, errorCode: code, errorDetails: details }),
    );
    await waitFor(() => expect(document.querySelector(".vpn-error-detail")?.textContent).toBe(words));
  });
});

describe("a failure found before the language is known", () => {
  it.each([
    ["zh-CN", "公告与更新", "检查更新失败：无法连接到服务器，请检查网络后重试。"],
    ["ru-RU", "Объявления и обновления", "Не удалось проверить обновления: Не удалось связаться с сервером. Проверьте подключение к сети и повторите попытку."],
  ])("is shown by the notice center in %s", async (language, noticeButton, text) => {
    // The version check runs at mount, while the page still shows the English table.
    const shell = shellFor({ cache: true, shouldRefresh: false, autoConnect: false, version: fail("API_NETWORK_ERROR", "Unable to connect to server") });
    shell.on("settings:get", () => ok({ autoConnect: false, theme: "dark", themeColor: "brand", language, proxyMode: "tun" }));
    mount();
    fireEvent.click(await screen.findByRole("button", { name: noticeButton }));
    expect(await screen.findByText(text)).toBeTruthy();
  });
});

describe("an announcement shown before the language is known", () => {
  it("is worded anew in the language that comes after it", async () => {
    const shell = shellFor({ cache: false, shouldRefresh: false, autoConnect: false });
    shell.on("app:getClientAnnouncement", () =>
      ok({ id: "a1", message: { english: "Welcome", chinese: "欢迎", russian: "Добро пожаловать" }, notifyTimes: 3, shownTimes: 0 }),
    );
    const settings = shell.hold("settings:get");
    mount();
    expect(await screen.findByText("Welcome")).toBeTruthy();
    const russian = ok({ autoConnect: false, theme: "dark", themeColor: "brand", language: "ru-RU", proxyMode: "tun" });
    await act(async () => {
      while (settings.pending() > 0) settings.release(russian);
    });
    expect(await screen.findByText("Добро пожаловать")).toBeTruthy();
    expect(screen.queryByText("Welcome")).toBeNull();
  });
});

describe("the official website button", () => {
  it("tells the user when neither the signed-in page nor the plain address could be opened", async () => {
    const shell = shellFor({ cache: true, shouldRefresh: false, autoConnect: false });
    const noBrowser = () => fail("INTERNAL_ERROR", "Failed to open external URL", { reason: "xdg-open exit status: 3" });
    shell.on("auth:getAutoAuth", noBrowser);
    shell.on("app:openExternal", noBrowser);
    mount();
    fireEvent.click(await screen.findByRole("button", { name: "Official Website" }));
    expect(await screen.findByText("The browser could not be opened. Make sure a default web browser is set up, then try again.")).toBeTruthy();
    expect(shell.channels()).toContain("app:openExternal");
    fireEvent.click(screen.getByRole("button", { name: "Confirm" }));
    expect(screen.queryByText(/The browser could not be opened/)).toBeNull();
  });
});

describe("connecting right after choosing a proxy mode", () => {
  it("starts only once the chosen mode is stored", async () => {
    const shell = shellFor({ cache: true, shouldRefresh: false, autoConnect: false });
    let stored = "system-proxy";
    shell.on("settings:set", (payload) => {
      stored = (payload as { proxyMode: string }).proxyMode;
      return ok(null);
    });
    const modeAtStart: string[] = [];
    shell.on("vpn:toggle", () => {
      modeAtStart.push(stored);
      return ok({ state: "connected", detail: null, connectedAtMs: Date.now() });
    });
    shell.on("vpn:start", () => {
      modeAtStart.push(stored);
      return ok({ state: "connected", detail: null, connectedAtMs: Date.now() });
    });
    mount();
    const tun = await screen.findByRole("button", { name: "Virtual NIC" });
    const save = shell.hold("settings:set");
    fireEvent.click(tun);
    fireEvent.click(screen.getByRole("button", { name: /^Connection status/ }));
    // The clock check and everything after it run while the save is still held.
    await new Promise((r) => setTimeout(r, 20));
    expect(modeAtStart).toEqual([]);
    await waitFor(() => expect(save.pending()).toBe(1));
    await act(async () => save.release());
    await waitFor(() => expect(modeAtStart).toEqual(["tun"]));
  });
});

describe("the traffic records opened on stale data", () => {
  const spinner = () => document.querySelector(".traffic-records-view .view-status .loading-spinner");
  const count = (shell: FakeShell, channel: string) => shell.channels().filter((c) => c === channel).length;

  // Each case: what holds the refresh's answers, and what the test does before the view
  // opens. The click is a plain DOM click, as a user's: the view's first render and its
  // refresh then run on the page's own schedule, not inside a test's act().
  it.each([
    ["the refresh answers before the page renders again", [], false],
    ["the sign-in answers later", ["auth:refreshSessionSummary"], false],
    ["the packages read answers later", ["auth:getSessionPackages"], false],
    ["the view joins a refresh the home view started", ["auth:refreshSessionSummary"], true],
  ] as [string, string[], boolean][])("%s: the spinner ends and the records show", async (_name, held, fromHome) => {
    const shell = shellFor({ cache: true, shouldRefresh: false, autoConnect: false });
    mount();
    const open = await screen.findByRole("button", { name: "Traffic records" });
    await act(() => preloadLazyViews());
    const holds = held.map((channel) => shell.hold(channel));
    if (fromHome) {
      fireEvent.click(screen.getByRole("button", { name: "Refresh" }));
      await waitFor(() => expect(holds[0].pending()).toBe(1));
    }
    open.click();
    await waitFor(() => expect(document.querySelector(".traffic-records-view")).not.toBeNull());
    for (const hold of holds) {
      await waitFor(() => expect(hold.pending()).toBe(1));
      // Still waiting on the held answer, joined or its own.
      expect(spinner()).not.toBeNull();
      await act(async () => hold.release());
    }
    await waitFor(() => expect(spinner()).toBeNull());
    expect(screen.getByText("Daily Traffic")).toBeTruthy();
    // One refresh in all: a view that joins does not start another.
    expect(count(shell, "auth:refreshSessionSummary")).toBe(1);
  });
});
