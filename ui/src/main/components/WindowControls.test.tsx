// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { I18nProvider } from "../../shared/i18n";
import { installFakeShell, ok, removeFakeShell } from "../testing/fakeShell";
import { onBeforeWindowClose, type CloseVerdict } from "../windowClose";
import { WindowControls } from "./WindowControls";

let removeHandler = () => {};
afterEach(() => {
  removeHandler();
  cleanup();
  removeFakeShell();
});

describe("the close control", () => {
  // The shell asks the open view before it lets the window go (and bounds the wait), so the
  // control only asks the shell: running the view's work here too would save twice.
  it("asks the shell to close and leaves the view's work to the shell's question", async () => {
    const shell = installFakeShell({ "window:isMaximized": () => ok({ isMaximized: false }), "window:close": () => ok(null) });
    let asked = 0;
    removeHandler = onBeforeWindowClose(async (): Promise<CloseVerdict> => {
      asked += 1;
      return "stay";
    });
    render(<I18nProvider><WindowControls /></I18nProvider>);
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    await waitFor(() => expect(shell.channels().filter((c) => c === "window:close")).toEqual(["window:close"]));
    expect(asked).toBe(0);
  });
});
