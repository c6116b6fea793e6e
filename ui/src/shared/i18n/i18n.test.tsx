// @vitest-environment jsdom
import { act, cleanup, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { EN_MESSAGES, I18nProvider, createTranslator, describeIpcError, formatMessage, resolveLocale, useI18n } from ".";
import { RU_MESSAGES } from "./messages/ru-RU";
import { ZH_MESSAGES } from "./messages/zh-CN";

const t = createTranslator(EN_MESSAGES);

describe("resolveLocale", () => {
  it.each([
    ["en-US", "en-US"],
    ["zh-CN", "zh-CN"],
    ["ru-RU", "ru-RU"],
    ["EN-US", "en-US"],
    ["en-us", "en-US"],
    ["en", "en-US"],
    ["ru", "ru-RU"],
    ["  RU  ", "ru-RU"],
    ["zh", "zh-CN"],
    ["zh-Hans", "zh-CN"],
    ["zh-Hans-CN", "zh-CN"],
    ["en_US", null],
    ["en-GB", null],
    ["zh-TW", null],
    ["zh-Hant", null],
    ["fr", null],
    ["", null],
    ["   ", null],
    [null, null],
    [42, null],
  ])("%j -> %j", (value, expected) => {
    expect(resolveLocale(value)).toBe(expected);
  });
});

describe("formatMessage", () => {
  it.each([
    ["fills every occurrence", "{a}-{a}", { a: 1 }, "1-1"],
    ["zero and empty text are values", "{n}|{s}|", { n: 0, s: "" }, "0||"],
    ["absent, null and undefined keep the placeholder", "{x} {y} {z}", { y: null, z: undefined }, "{x} {y} {z}"],
    ["values are inserted as they are, not rescanned", "{a}", { a: "{b}", b: "no" }, "{b}"],
    ["stray braces stay", "{ not } {a-b} {}", { a: 1 }, "{ not } {a-b} {}"],
    ["no escaping or number formatting", "{v}", { v: 1234.5 }, "1234.5"],
    ["underscores and digits in names", "{file_2}", { file_2: "x" }, "x"],
  ])("%s", (_name, text, params, expected) => {
    expect(formatMessage(text, params)).toBe(expected);
  });
});

describe("t", () => {
  it.each([
    ["an unknown key gives the key", "no.such.key", undefined, "no.such.key"],
    ["a text with a placeholder", "common.daysAfter", undefined, "in {days} day(s)"],
    ["zero fills the placeholder", "common.daysAfter", { days: 0 }, "in 0 day(s)"],
    ["{appName} is filled without parameters", "login.logo.alt", undefined, "RAVU2 Logo"],
    ["a caller's appName wins", "login.logo.alt", { appName: "X" }, "X Logo"],
  ])("%s", (_name, key, params, expected) => {
    expect(t(key, params)).toBe(expected);
  });

  it("falls back to en-US for a key the active table lacks", () => {
    const partial = createTranslator({ "common.back": "返回" });
    expect(partial("common.back")).toBe("返回");
    expect(partial("common.close")).toBe("Close");
  });
});

describe("describeIpcError", () => {
  const port = (details: unknown) => ({ code: "MIXED_PORT_UNAVAILABLE", message: "port busy", details });
  it.each([
    ["nothing, with t", undefined, true, "An unknown error occurred."],
    ["nothing, without t", null, false, "Unknown error"],
    ["a code with a key", { code: "VPN_OPERATION_IN_PROGRESS", message: "busy" }, true, "Another VPN operation is already in progress."],
    ["a code with a key but no t", { code: "VPN_OPERATION_IN_PROGRESS", message: " busy " }, false, "busy"],
    ["a code without a key: the trimmed message", { code: "SOMETHING_NEW", message: "  Core says no  " }, true, "Core says no"],
    ["a code without a key and a blank message", { code: "SOMETHING_NEW", message: "   " }, true, "An unknown error occurred."],
    ["an exception with a plain message", new Error("boom"), true, "boom"],
    ["an exception whose message is a key", new Error("common.unknownError"), true, "An unknown error occurred."],
    ["a message holding {appName}", { message: "{appName} failed" }, true, "RAVU2 failed"],
    [
      "a network error hides its reason",
      { code: "API_NETWORK_ERROR", message: "x", details: { reason: "dns failure" } },
      true,
      "Unable to connect to server. Please check network and retry.",
    ],
    [
      "a time-out hides its reason",
      { code: "API_REQUEST_TIMEOUT", message: "x", details: { reason: "slow" } },
      true,
      "Server request timed out. Please check network and retry.",
    ],
    [
      "reason and stderr each on their own line",
      { code: "VPN_START_FAILED", message: "x", details: { reason: " exited ", stderr: "FATAL bad config\n" } },
      true,
      "Failed to start the sing-box runtime.\nexited\nFATAL bad config",
    ],
    [
      "blank and non-text details add nothing",
      { code: "VPN_START_FAILED", message: "x", details: { reason: "  ", stderr: 5 } },
      true,
      "Failed to start the sing-box runtime.",
    ],
    ["details that are not an object add nothing", { code: "VPN_START_FAILED", message: "x", details: "why" }, true, "Failed to start the sing-box runtime."],
    [
      "ports: numbers joined, other entries skipped",
      port({ attemptedPorts: [20808, "x", 20809], listenAddress: "127.0.0.1" }),
      true,
      "Local proxy port 20808, 20809 is unavailable on 127.0.0.1. Close the conflicting application or choose a different port in Settings.",
    ],
    [
      "ports: empty list and no address give dashes",
      port({ attemptedPorts: [] }),
      true,
      "Local proxy port - is unavailable on -. Close the conflicting application or choose a different port in Settings.",
    ],
    [
      "ports: no details keep the placeholders",
      port(undefined),
      true,
      "Local proxy port {ports} is unavailable on {address}. Close the conflicting application or choose a different port in Settings.",
    ],
    [
      "selector error: the body's JSON message",
      { code: "SINGBOX_SELECTOR_RESPONSE_ERROR", message: "x", details: { body: '{"message":" proxy not found "}' } },
      true,
      "sing-box selector update failed.\nproxy not found",
    ],
    [
      "selector error: a body that is not JSON",
      { code: "SINGBOX_SELECTOR_RESPONSE_ERROR", message: "x", details: { body: " 502 Bad Gateway " } },
      true,
      "sing-box selector update failed.\n502 Bad Gateway",
    ],
    [
      "selector error: JSON without a message gives the body",
      { code: "SINGBOX_SELECTOR_RESPONSE_ERROR", message: "x", details: { body: '{"error":1}' } },
      true,
      'sing-box selector update failed.\n{"error":1}',
    ],
    [
      "selector error: a reason wins over the body",
      { code: "SINGBOX_SELECTOR_RESPONSE_ERROR", message: "x", details: { reason: "timeout", body: '{"message":"m"}' } },
      true,
      "sing-box selector update failed.\ntimeout",
    ],
  ])("%s", (_name, error, withT, expected) => {
    expect(describeIpcError(error, withT ? { t } : {})).toBe(expected);
  });
});

describe("I18nProvider", () => {
  afterEach(() => {
    cleanup();
    vi.unstubAllGlobals();
  });

  function Probe({ apply }: { apply?: unknown }) {
    const { locale, setLocale, t } = useI18n();
    return (
      <div>
        <span data-testid="locale">{locale}</span>
        <span data-testid="text">{t("common.back")}</span>
        <button onClick={() => setLocale(apply)}>apply</button>
      </div>
    );
  }

  function stubLanguage(language: string) {
    vi.stubGlobal("navigator", { ...navigator, language });
  }

  it("renders English first on a Chinese system, then switches when the table arrives", async () => {
    stubLanguage("zh-Hans-CN");
    const frames: string[] = [];
    function Recorder() {
      const { t } = useI18n();
      frames.push(t("common.back"));
      return null;
    }
    render(
      <I18nProvider>
        <Recorder />
        <Probe />
      </I18nProvider>,
    );
    expect(frames[0]).toBe("Back");
    expect(document.documentElement.lang).toBe("zh-CN");
    expect(await screen.findByText(ZH_MESSAGES["common.back"])).toBeTruthy();
    expect(screen.getByTestId("locale").textContent).toBe("zh-CN");
  });

  it.each([
    ["pt-BR", "en-US"],
    ["ru", "ru-RU"],
  ])("a system language of %s starts as %s", (language, locale) => {
    stubLanguage(language);
    render(
      <I18nProvider>
        <Probe />
      </I18nProvider>,
    );
    expect(screen.getByTestId("locale").textContent).toBe(locale);
  });

  it.each([
    ["an unsupported value keeps the locale", "fr", "ru-RU"],
    ["a value between blanks is trimmed", " RU ", "ru-RU"],
    ["an alias selects its locale", "zh", "zh-CN"],
    ["the empty text selects the system locale", "", "en-US"],
    ["null selects the system locale", null, "en-US"],
  ])("setLocale: %s", async (_name, value, expected) => {
    stubLanguage("en-US");
    const { rerender } = render(
      <I18nProvider>
        <Probe apply="ru-RU" />
      </I18nProvider>,
    );
    await act(async () => screen.getByText("apply").click());
    expect(screen.getByTestId("locale").textContent).toBe("ru-RU");
    rerender(
      <I18nProvider>
        <Probe apply={value} />
      </I18nProvider>,
    );
    await act(async () => screen.getByText("apply").click());
    expect(screen.getByTestId("locale").textContent).toBe(expected);
    expect(document.documentElement.lang).toBe(expected);
  });

  it("applies only the newest language when loads overlap", async () => {
    stubLanguage("en-US");
    // a fresh module: no table but en-US is cached yet, so both loads really run
    vi.resetModules();
    const fresh = await import(".");
    function Switcher() {
      const { setLocale, t, locale } = fresh.useI18n();
      return (
        <div>
          <span data-testid="pair">{`${locale}:${t("common.back")}`}</span>
          <button
            onClick={() => {
              setLocale("zh-CN");
              setLocale("ru-RU");
            }}
          >
            switch
          </button>
        </div>
      );
    }
    render(
      <fresh.I18nProvider>
        <Switcher />
      </fresh.I18nProvider>,
    );
    await act(async () => screen.getByText("switch").click());
    await waitFor(() => expect(screen.getByTestId("pair").textContent).toBe(`ru-RU:${RU_MESSAGES["common.back"]}`));
    // the zh-CN table that finished meanwhile never replaced the newer one
    await new Promise((r) => setTimeout(r, 50));
    expect(screen.getByTestId("pair").textContent).toBe(`ru-RU:${RU_MESSAGES["common.back"]}`);
  });

  it("useI18n outside a provider fails clearly", () => {
    const quiet = vi.spyOn(console, "error").mockImplementation(() => undefined);
    expect(() => render(<Probe />)).toThrow("useI18n must be used within I18nProvider");
    quiet.mockRestore();
  });
});
