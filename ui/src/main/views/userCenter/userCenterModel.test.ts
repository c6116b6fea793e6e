import { describe, expect, it } from "vitest";
import { accountAmount, accountCount, accountId, accountText, avatarAddress, avatarInitial } from "./userCenterModel";

describe("account figures", () => {
  it.each([
    ["count 2.9", accountCount(2.9), 2], ["count -1", accountCount(-1), 0], ["count as text", accountCount("3"), null],
    ["count NaN", accountCount(Number.NaN), null], ["client id 0", accountId(0), null], ["client id 42.9", accountId(42.9), 42],
    ["balance -3.456", accountAmount(-3.456), "-3.46"], ["balance 1.005", accountAmount(1.005), "1.01"], ["balance 7", accountAmount(7), "7.00"],
    ["balance text", accountAmount("7"), null], ["blank name", accountText("  "), null], ["name", accountText(" Ann "), "Ann"],
  ])("%s", (_n, actual, expected) => {
    expect(actual).toBe(expected);
  });

  it.each([
    [null, null, "U"], ["ann", null, "A"], [null, "bob@x.test", "B"], ["щука", "x@y", "Щ"],
  ])("initial of %s / %s is %s", (name, email, initial) => {
    expect(avatarInitial(name, email)).toBe(initial);
  });

  it.each([
    [{ ok: true, data: { dataUrl: "data:image/png;base64,AA", url: "https://a" } }, "data:image/png;base64,AA"],
    [{ ok: true, data: { url: " https://a/b " } }, "https://a/b"],
    [{ ok: true, data: { url: "  " } }, null],
    [{ ok: false, data: null, error: { code: "X" } }, null],
    [undefined, null],
  ])("avatar address of %j", (reply, address) => {
    expect(avatarAddress(reply)).toBe(address);
  });
});
