// @vitest-environment jsdom
import { act, renderHook, waitFor } from "@testing-library/react";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import {
  buildNodeList,
  convertServerTimesToLocal,
  normalizeLoginData,
  normalizeSessionPackages,
  normalizeSelection,
  parseServerTimezone,
  resolveNodeRate,
  useSelectionState,
} from "./selection";

beforeAll(() => {
  // the viewer's zone for every period conversion below
  process.env.TZ = "UTC";
});

const FALLBACK = { unnamedNode: "Unnamed node", noTag: "No tag" };

describe("session normalisers", () => {
  it("never fail and give empty values for ill-typed fields", () => {
    expect(normalizeLoginData({ user: [], packages: {}, purchasableProducts: "x", dynamicRateCases: [], serverTimezone: "  ", packagesHash: 3, responseAt: Number.NaN })).toEqual({
      user: null,
      packages: [],
      purchasableProducts: [],
      dynamicRateCases: {},
      serverTimezone: null,
      packagesHash: "",
      responseAt: null,
    });
    expect(normalizeSessionPackages(null)).toEqual({ dynamicRateCases: {}, packages: [], packagesHash: "", responseAt: null, serverTimezone: null });
    expect(normalizeLoginData({ serverTimezone: " Asia/Shanghai ", responseAt: 5 }).serverTimezone).toBe("Asia/Shanghai");
  });

  it.each([
    [{ modeKey: "mode.global", productSid: "7", nodeId: " n1 " }, { modeKey: "mode.global", productSid: 7, nodeId: "n1" }],
    [{ modeKey: "mode.turbo", productSid: " ", nodeId: "   " }, { modeKey: "mode.smart", productSid: null, nodeId: null }],
    [null, { modeKey: "mode.smart", productSid: null, nodeId: null }],
  ])("selection %j", (value, expected) => {
    expect(normalizeSelection(value)).toEqual(expected);
  });
});

describe("node records", () => {
  it.each([
    ["country uk becomes GB", { id: "a", country: " uk " }, { countryCode: "GB" }],
    ["type in mixed case", { id: "a", type: "Hysteria2" }, { nodeTypeLabel: "HY" }],
    ["unknown type has no badge", { id: "a", type: "trojan" }, { nodeTypeLabel: null }],
    ["blank name and tag use the fallbacks", { id: "a", name: "  ", tag: "" }, { name: "Unnamed node", tag: "No tag" }],
    ["trimmed transport fields", { id: "a", tls: " reality ", network: 5, encryption: " " }, { tls: "reality", network: null, encryption: null }],
    ["traffic_rate 0 gives 1x", { id: "a", traffic_rate: 0 }, { rateText: "1x", rateSource: "traffic" }],
    ["traffic_rate 1.5", { id: "a", traffic_rate: "1.5" }, { rateText: "1.5x" }],
    ["traffic_rate 1.256 rounds to two decimals", { id: "a", traffic_rate: 1.256 }, { rateText: "1.26x" }],
    ["node limit under package limit", { id: "a", type: "vless", speed_limit: 50 }, { speedLimit: 30 }],
    ["shadowsocks uses ss_speed_limit", { id: "a", type: "shadowsocks" }, { speedLimit: 10 }],
    ["a limit of 0 counts", { id: "a", type: "vless", speed_limit: 0 }, { speedLimit: 0 }],
  ])("%s", (_name, raw, expected) => {
    const [node] = buildNodeList({ node: [raw], ss_speed_limit: 10, other_speed_limit: 30 }, {}, null, FALLBACK);
    expect(node).toMatchObject(expected);
  });

  it("gives no limit when only the other kind's limit is set", () => {
    const [node] = buildNodeList({ node: [{ id: "a", type: "vless" }], ss_speed_limit: 10 }, {}, null, FALLBACK);
    expect(node.speedLimit).toBeNull();
  });

  it("skips nodes without a text id and merges a later, better record in place", () => {
    const cases = { "5": { name: "Night rate", rule: { "00:00-08:00": "0.5" } } };
    const nodes = buildNodeList(
      {
        node: [
          { id: "x", traffic_rate: 2, name: "First" },
          { id: 7, name: "numeric id" },
          { name: "no id" },
          { id: "y" },
          { id: "x", dynamic_rate_case: 5, name: "Second" },
          { id: "y", name: "not better" },
        ],
      },
      cases,
      null,
      FALLBACK,
    );
    expect(nodes.map((n) => [n.id, n.name, n.rateText, n.rateSource])).toEqual([
      ["x", "Second", "Night rate", "dynamic"],
      ["y", "Unnamed node", "1x", "traffic"],
    ]);
    expect(nodes[0].dynamicRateRules).toEqual([{ period: "00:00-08:00", rateText: "0.5x" }]);
  });

  it.each([
    ["a list where only one case has a name", "3, 5", { "3": { name: " " }, "5": { name: "Case five" } }, "Case five"],
    ["full-width separators", "9；5", { "5": { name: "Case five" } }, "Case five"],
    ["a numeric match on a padded key", 2, { "02": { name: "Padded" } }, "Padded"],
    ["a padded candidate finds the plain key", "02", { "2": { name: "Plain" } }, "Plain"],
    ["no case falls back to the multiplier", "8", { "5": { name: "x" } }, "3x"],
  ])("dynamic case: %s", (_name, value, cases, rateText) => {
    expect(resolveNodeRate({ dynamic_rate_case: value, traffic_rate: 3 }, cases, null).rateText).toBe(rateText);
  });

  it("drops rule rows without a number or a period", () => {
    const rate = resolveNodeRate(
      { dynamic_rate_case: "1" },
      { "1": { name: "Peak", rule: { "08:00-20:00": 2, " ": 1, "20:00-24:00": "cheap", "night": "" } } },
      null,
    );
    expect(rate.dynamicRateRules).toEqual([
      { period: "08:00-20:00", rateText: "2x" },
      { period: "night", rateText: "0x" },
    ]);
  });
});

describe("period conversion", () => {
  const summer = new Date("2026-07-01T12:00:00Z");
  const winter = new Date("2026-01-15T12:00:00Z");
  it.each([
    ["a fixed offset", "00:00-08:00", "+08:00", summer, "16:00-00:00"],
    ["24:00 is the end of the server's day", "08:00-24:00", "UTC+8", summer, "00:00-16:00"],
    ["a one-hour period before the server's midnight", "23:00-24:00", "Asia/Shanghai", summer, "15:00-16:00"],
    ["24:00 on the viewer's own midnight stays", "20:00-24:00", "UTC", summer, "20:00-24:00"],
    ["24:00 with seconds", "23:00:00-24:00:00", "UTC+1", summer, "22:00:00-23:00:00"],
    ["past 24:00 is no clock time", "23:00-24:30|25:00", "UTC+1", summer, "22:00-24:30|25:00"],
    ["a half-hour zone, across midnight", "00:00-08:00|22:30-02:00", "Asia/Kolkata", winter, "18:30-02:30|17:00-20:30"],
    ["seconds are kept", "08:00:30 till 09:15", "GMT-03:30", summer, "11:30:30 till 12:45"],
    ["z is offset zero", "10:00", "z", summer, "10:00"],
    ["compact offset", "12:00", "+0530", summer, "06:30"],
    ["London in summer", "08:00-20:00", "Europe/London", summer, "07:00-19:00"],
    ["London in winter", "08:00-20:00", "Europe/London", winter, "08:00-20:00"],
    ["a blank zone leaves the text", "08:00-20:00", "  ", summer, "08:00-20:00"],
    ["+24 is no offset and no zone", "08:00-20:00", "+24", summer, "08:00-20:00"],
    ["an unknown zone leaves the text", "08:00-20:00", "Mars/Base", summer, "08:00-20:00"],
    ["text around times stays", "peak 8:05 to 9:59!", "UTC+1", summer, "peak 07:05 to 08:59!"],
  ])("%s", (_name, text, zone, now, expected) => {
    expect(convertServerTimesToLocal(text, zone, now)).toBe(expected);
  });

  it("re-applies the offset across the spring change of the server's zone", () => {
    // Europe/London moves from GMT to BST at 01:00 UTC on 29 March 2026.
    const changeDay = new Date("2026-03-29T12:00:00Z");
    expect(convertServerTimesToLocal("00:30|01:30|02:30", "Europe/London", changeDay)).toBe("00:30|01:30|01:30");
  });

  it("follows the viewer's own zone", () => {
    const before = process.env.TZ;
    process.env.TZ = "Asia/Tokyo";
    try {
      expect(convertServerTimesToLocal("00:00-08:00", "UTC", new Date("2026-07-01T12:00:00Z"))).toBe("09:00-17:00");
    } finally {
      process.env.TZ = before;
    }
  });

  it.each([
    ["UTC+8", { kind: "offset", minutes: 480 }],
    ["gmt-3:30", { kind: "offset", minutes: -210 }],
    ["Asia/Shanghai", { kind: "iana", name: "Asia/Shanghai" }],
    ["UTC", { kind: "iana", name: "UTC" }],
    ["+24", { kind: "local" }],
    ["+05:60", { kind: "local" }],
    [null, { kind: "local" }],
  ])("parseServerTimezone(%j)", (zone, parsed) => {
    expect(parseServerTimezone(zone)).toEqual(parsed);
  });
});

describe("useSelectionState", () => {
  afterEach(() => {
    delete (window as { app?: unknown }).app;
  });

  function installApp(stored: unknown) {
    const set = vi.fn(() => Promise.resolve({ ok: true, data: null, error: null }));
    const get = vi.fn(() => Promise.resolve(stored));
    (window as unknown as { app: unknown }).app = {
      selection: { get, set, onChange: () => () => undefined },
    };
    return { set, get };
  }

  function setup(visible = false) {
    const invalidate = vi.fn();
    const hook = renderHook(() =>
      useSelectionState({
        isMountedRef: { current: true },
        isRendererVisible: visible,
        fallbackTexts: FALLBACK,
        invalidateLatencyTest: invalidate,
      }),
    );
    return { hook, invalidate };
  }

  const packages = [
    { sid: 3, node: [{ id: "a" }, { id: "b" }] },
    { sid: "5", node: [{ id: "c" }] },
  ];

  it("starts empty", () => {
    installApp({ ok: true, data: {} });
    const { hook } = setup();
    expect(hook.result.current.selectedPackage).toBeNull();
    expect(hook.result.current.nodes).toEqual([]);
    expect(hook.result.current.selectedNodeId).toBeNull();
    expect(hook.result.current.selectedModeKey).toBe("mode.smart");
  });

  it.each([
    [
      "an unknown sid and node show the first package and node, nothing written",
      { modeKey: "mode.global", productSid: 7, nodeId: "zz" },
      { index: 0, node: "a", mode: "mode.global" },
      [],
    ],
    ["a stored node is kept", { modeKey: "mode.split", productSid: 5, nodeId: "c" }, { index: 1, node: "c", mode: "mode.split" }, []],
    [
      "no stored node writes the choice back once",
      { modeKey: "mode.turbo", productSid: "5", nodeId: null },
      { index: 1, node: "c", mode: "mode.smart" },
      [{ productSid: 5, nodeId: "c" }],
    ],
  ])("%s", async (_name, stored, expected, writes) => {
    const app = installApp({ ok: true, data: stored });
    const { hook, invalidate } = setup();
    await act(() => hook.result.current.applyAuthenticatedSelectionState({ packages, dynamicRateCases: {}, serverTimezone: null, responseAt: 1 }));
    expect(invalidate).toHaveBeenCalled();
    expect(hook.result.current.selectedPackageIndex).toBe(expected.index);
    expect(hook.result.current.selectedNodeId).toBe(expected.node);
    expect(hook.result.current.selectedModeKey).toBe(expected.mode);
    expect(app.set.mock.calls.map((c) => (c as unknown[])[0])).toEqual(writes);
  });

  it("falls back to the defaults when the stored selection cannot be read", async () => {
    installApp({ ok: false, data: null, error: { code: "APP_STORE_READ_FAILED", message: "x" } });
    const { hook } = setup();
    await act(() => hook.result.current.applyAuthenticatedSelectionState({ packages, dynamicRateCases: {}, serverTimezone: null, responseAt: null }));
    expect(hook.result.current.selectedPackageIndex).toBe(0);
    expect(hook.result.current.selectedNodeId).toBe("a");
  });

  it("persists the views' choices and resets at logout", async () => {
    const app = installApp({ ok: true, data: { nodeId: "a", productSid: 3 } });
    const { hook } = setup();
    await act(() => hook.result.current.applyAuthenticatedSelectionState({ packages, dynamicRateCases: {}, serverTimezone: null, responseAt: null }));
    act(() => hook.result.current.selectNode(hook.result.current.nodes[1]));
    act(() => hook.result.current.selectPackage(1));
    act(() => hook.result.current.selectPackage(9));
    act(() => hook.result.current.selectMode("mode.direct"));
    expect(app.set.mock.calls.map((c) => (c as unknown[])[0])).toEqual([
      { nodeId: "b" },
      { productSid: 5, nodeId: "c" },
      { modeKey: "mode.direct" },
    ]);
    expect(hook.result.current.selectedNodeId).toBe("c");
    act(() => hook.result.current.resetSelectionState());
    expect(hook.result.current.packages).toEqual([]);
    expect(hook.result.current.selectedModeKey).toBe("mode.smart");
  });

  it("applies the core's selection when the page becomes visible", async () => {
    installApp({ ok: true, data: { nodeId: "a", productSid: 3 } });
    const invalidate = vi.fn();
    const hook = renderHook(
      ({ visible }) =>
        useSelectionState({ isMountedRef: { current: true }, isRendererVisible: visible, fallbackTexts: FALLBACK, invalidateLatencyTest: invalidate }),
      { initialProps: { visible: false } },
    );
    await act(() => hook.result.current.applyAuthenticatedSelectionState({ packages, dynamicRateCases: {}, serverTimezone: null, responseAt: null }));
    (window as unknown as { app: { selection: { get: () => Promise<unknown> } } }).app.selection.get = () =>
      Promise.resolve({ ok: true, data: { modeKey: "mode.global", productSid: 5, nodeId: "c" } });
    hook.rerender({ visible: true });
    await waitFor(() => expect(hook.result.current.selectedNodeId).toBe("c"));
    expect(hook.result.current.selectedModeKey).toBe("mode.global");
  });
});
