import { describe, expect, it } from "vitest";
import { flagCode, latencyBadge, latencyClass, tagPictureKeys, tagPictureUrls, toLatencyMs } from "./nodeCardLogic";

describe("latency classes", () => {
  it.each([
    ["connect", 1299, "good"],
    ["connect", 1300, "warn"],
    ["connect", 2499, "warn"],
    ["connect", 2500, "high"],
    ["tcp", 129, "good"],
    ["tcp", 130, "warn"],
    ["tcp", 250, "high"],
    ["tcp", null, "unknown"],
  ])("%s %j is %s", (mode, ms, cls) => expect(latencyClass({ mode, latencyMs: ms as number | null })).toBe(cls));

  it.each([
    [null, null],
    [{ mode: "", latencyMs: 5 }, null],
    [{ mode: "tcp", latencyMs: null }, { text: "--", cls: "unknown" }],
    [{ mode: "tcp", latencyMs: 84 }, { text: "84 ms (TCP)", cls: "good" }],
    [{ mode: "connect", latencyMs: 1400 }, { text: "1400 ms (RTT)", cls: "warn" }],
  ])("badge %#", (entry, badge) => expect(latencyBadge(entry, "--")).toEqual(badge));

  it.each([
    [84.6, 85],
    [0, null],
    [-3, null],
    [Number.NaN, null],
    ["12", null],
    [0.4, 0],
  ])("toLatencyMs(%j)", (v, ms) => expect(toLatencyMs(v)).toBe(ms));
});

describe("tag pictures", () => {
  it.each([
    ["HK, Netflix/ChatGPT", ["hk", "netflix", "chatgpt"]],
    ["A B", ["ab"]],
    ["奈飞；香港", []],
    ["x|X\\y\nz，w;netflix", ["x", "y", "z", "w", "netflix"]],
    ["No tag", ["notag"]],
    ["无标签", []],
  ])("%j", (tag, keys) => expect(tagPictureKeys(tag).map((k) => k.key)).toEqual(keys));

  it("builds URLs from the prefix and none without one", () => {
    expect(tagPictureUrls("HK", " https://t.test/tag/?img= ")).toEqual([{ url: "https://t.test/tag/?img=hk", label: "HK" }]);
    expect(tagPictureUrls("HK", "  ")).toEqual([]);
  });

  it.each([
    ["uk", "gb"],
    [" US ", "us"],
    ["XX1", null],
    [null, null],
  ])("flag of %j", (c, code) => expect(flagCode(c)).toBe(code));
});
