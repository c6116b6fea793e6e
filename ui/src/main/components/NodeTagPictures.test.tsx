// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { I18nProvider } from "../../shared/i18n";
import { NodeTagPictures } from "./NodeRow";

afterEach(cleanup);

const pictures = () => [...document.querySelectorAll<HTMLImageElement>("img.node-tag-picture")];

describe("tag pictures that cannot be loaded", () => {
  it("are left out of the strip, and with none left the card says it has no tag icon", () => {
    render(<I18nProvider><NodeTagPictures tag="HK, Netflix/ChatGPT" /></I18nProvider>);
    expect(pictures().map((img) => img.alt)).toEqual(["HK", "Netflix", "ChatGPT"]);

    fireEvent.error(pictures()[1]);
    expect(pictures().map((img) => img.alt)).toEqual(["HK", "ChatGPT"]);
    expect(screen.queryByText("No tag icon")).toBeNull();

    fireEvent.error(pictures()[0]);
    fireEvent.error(pictures()[0]);
    expect(pictures()).toEqual([]);
    expect(screen.getByText("No tag icon")).toBeTruthy();
  });
});
