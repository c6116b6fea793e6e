// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { I18nProvider } from "../../shared/i18n";
import { installFakeShell, ok, removeFakeShell } from "../testing/fakeShell";
import { onBeforeWindowClose, runBeforeWindowClose, type CloseVerdict } from "../windowClose";
import { WindowControls } from "./WindowControls";

let removeHandler = () => {};
afterEach(() => {
  removeHandler();
  cleanup();
  removeFakeShell();
});

describe("the close control", () => {
  it.each<[string, CloseVerdict, string[]]>([
    ["closes once the open view lets the window go", "close", ["window:close"]],
    ["leaves the window open when the open view keeps it", "stay", []],
  ])("%s", async (_name, verdict, closes) => {
    const shell = installFakeShell({ "window:isMaximized": () => ok({ isMaximized: false }), "window:close": () => ok(null) });
    let asked = 0;
    removeHandler = onBeforeWindowClose(async () => {
      asked += 1;
      return verdict;
    });
    render(<I18nProvider><WindowControls /></I18nProvider>);
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    // The click's run is under way: this request shares its answer.
    await expect(runBeforeWindowClose()).resolves.toBe(verdict);
    expect(asked).toBe(1);
    await new Promise((r) => setTimeout(r, 0));
    await waitFor(() => expect(shell.channels().filter((c) => c === "window:close")).toEqual(closes));
  });
});
