import { describe, expect, it } from "vitest";
import {
  CLOSED_HISTORY_LIMIT,
  connectionsReducer,
  createInitialConnectionsState,
  filterConnections,
  groupConnectionsByProcess,
  resolveProcessIdentity,
  sortConnections,
  type ConnectionRecord,
  type ConnectionsAction,
  type InspectorConnectionsState,
  type LiveConnection,
} from "./connectionsState";

const rec = (id: string, extra: Partial<ConnectionRecord> = {}): ConnectionRecord => ({
  id,
  uploadBytes: 0,
  downloadBytes: 0,
  startedAt: null,
  chains: [],
  metadata: {},
  ...extra,
});
const snap = (sampledAtMs: number, connections: ConnectionRecord[], extra = {}): ConnectionsAction => ({
  type: "RECEIVE_SNAPSHOT",
  payload: { sampledAtMs, state: "connected", connections, ...extra },
});
const run = (actions: ConnectionsAction[], start = createInitialConnectionsState()) =>
  actions.reduce(connectionsReducer, start);
const ids = (list: LiveConnection[]) => list.map((r) => r.id);

describe("connectionsReducer", () => {
  it("first snapshot: rates 0 and no history", () => {
    const s = run([snap(1000, [rec("a", { downloadBytes: 500 }), rec("b")])]);
    expect(s.liveSnapshot.map((r) => [r.id, r.uploadRateBytes, r.downloadRateBytes])).toEqual([
      ["a", 0, 0],
      ["b", 0, 0],
    ]);
    expect(s.closedHistory).toEqual([]);
    expect(s.visibleSnapshot).toBe(s.liveSnapshot);
    expect(s.lastSampledAtMs).toBe(1000);
  });

  it.each([
    { gapMs: 500, grown: 1000, down: 2000, why: "500 ms apart" },
    { gapMs: 10, grown: 1000, down: 10000, why: "divisor is at least 0.1 s" },
    { gapMs: 1000, grown: -300, down: 0, why: "a counter that went down" },
    { gapMs: 3000, grown: 1000, down: 333, why: "rounded to a whole number" },
    { gapMs: 2000, grown: 1001, down: 501, why: "halves round up" },
  ])("download rate $down: $why", ({ gapMs, grown, down }) => {
    const s = run([snap(10_000, [rec("a", { downloadBytes: 5000 })]), snap(10_000 + gapMs, [rec("a", { downloadBytes: 5000 + grown })])]);
    expect(s.liveSnapshot[0].downloadRateBytes).toBe(down);
    expect(s.totalDownloadRateBytes).toBe(down);
  });

  it("an error snapshot only marks the state; the next good one rates over the whole gap", () => {
    const good = run([snap(1000, [rec("a", { downloadBytes: 100 })], { uploadTotalBytes: 7, downloadTotalBytes: 9 })]);
    const err = run([{ type: "RECEIVE_SNAPSHOT", payload: { state: "error", errorCode: "PARSE_ERROR: bad", connections: [] } }], good);
    expect(err.connectionState).toBe("error");
    expect(err.errorCode).toBe("PARSE_ERROR: bad");
    for (const key of ["liveSnapshot", "visibleSnapshot", "closedHistory", "totalUploadBytes", "totalDownloadBytes", "lastSampledAtMs"] as const)
      expect(err[key]).toBe(good[key]);
    const next = run([snap(3000, [rec("a", { downloadBytes: 2100 })])], err);
    expect(next.liveSnapshot[0].downloadRateBytes).toBe(1000);
    expect(next.connectionState).toBe("connected");
    expect(next.errorCode).toBeNull();
  });

  it("a disconnected empty snapshot moves every active record into the history in snapshot order", () => {
    const s = run([
      snap(1000, [rec("a"), rec("b", { downloadBytes: 10 })]),
      snap(2000, [rec("a"), rec("b", { downloadBytes: 1010 })]),
      { type: "RECEIVE_SNAPSHOT", payload: { sampledAtMs: 5000, state: "disconnected", connections: [] } },
    ]);
    expect(ids(s.closedHistory)).toEqual(["a", "b"]);
    expect(s.closedHistory.every((r) => r.closedAtMs === 5000 && r.downloadRateBytes === 0)).toBe(true);
    expect(s.totalDownloadRateBytes).toBe(0);
    expect(s.totalUploadRateBytes).toBe(0);
    expect(s.connectionState).toBe("disconnected");
  });

  it("totals: the engine's numbers, else the sums over the list", () => {
    const given = run([snap(1, [rec("a", { uploadBytes: 3 })], { uploadTotalBytes: 99, downloadTotalBytes: 98 })]);
    expect([given.totalUploadBytes, given.totalDownloadBytes]).toEqual([99, 98]);
    const summed = run([snap(1, [rec("a", { uploadBytes: 3, downloadBytes: 4 }), rec("b", { uploadBytes: 5 })], { uploadTotalBytes: "x" })]);
    expect([summed.totalUploadBytes, summed.totalDownloadBytes]).toEqual([8, 4]);
  });

  it("the history is capped at 100, newest closes first", () => {
    const old = Array.from({ length: CLOSED_HISTORY_LIMIT }, (_, i) => rec(`old${i}`));
    let s = run([snap(1, old), snap(2, [rec("x"), rec("y"), rec("z")])]);
    expect(s.closedHistory).toHaveLength(100);
    s = run([snap(3, [])], s);
    expect(ids(s.closedHistory).slice(0, 3)).toEqual(["x", "y", "z"]);
    expect(s.closedHistory).toHaveLength(100);
    expect(ids(s.closedHistory).at(-1)).toBe("old96");
  });

  it("a connection that reappears leaves the history and is active with rates 0", () => {
    const s = run([snap(1000, [rec("a", { downloadBytes: 5 })]), snap(2000, []), snap(3000, [rec("a", { downloadBytes: 900 })])]);
    expect(s.closedHistory).toEqual([]);
    expect(s.liveSnapshot[0].downloadRateBytes).toBe(0);
    expect(s.liveSnapshot[0].closedAtMs).toBeUndefined();
  });

  it("a repeated id in one snapshot: the later record wins the map, both stay in the list", () => {
    const s = run([snap(1, [rec("a", { uploadBytes: 1 }), rec("a", { uploadBytes: 2 })])]);
    expect(s.liveSnapshot).toHaveLength(2);
    expect(s.activeById.get("a")?.uploadBytes).toBe(2);
  });

  it("pause freezes only the active list; unpausing shows the newest list", () => {
    let s = run([snap(1000, [rec("a"), rec("b")]), { type: "SET_PAUSED", payload: true }]);
    const frozen = s.visibleSnapshot;
    s = run([snap(2000, [rec("b", { downloadBytes: 2000 }), rec("c")])], s);
    expect(s.visibleSnapshot).toBe(frozen);
    expect(ids(s.liveSnapshot)).toEqual(["b", "c"]);
    expect(ids(s.closedHistory)).toEqual(["a"]);
    expect(s.totalDownloadRateBytes).toBe(2000);
    s = run([{ type: "SET_PAUSED", payload: false }], s);
    expect(s.visibleSnapshot).toBe(s.liveSnapshot);
  });

  describe("optimistic close and rollback", () => {
    const base = () => run([snap(1000, [rec("a", { downloadBytes: 1 }), rec("b"), rec("c")])]);
    it("close moves the record to the front of the history; rollback puts it back at the front", () => {
      let s = run([{ type: "OPTIMISTIC_CLOSE_ACTIVE", payload: { id: "b" } }], base());
      expect(ids(s.visibleSnapshot)).toEqual(["a", "c"]);
      expect(s.activeById.has("b")).toBe(false);
      expect(ids(s.closedHistory)).toEqual(["b"]);
      expect(typeof s.closedHistory[0].closedAtMs).toBe("number");
      const closedRecord = s.closedHistory[0];
      s = run([{ type: "ROLLBACK_CLOSE_ACTIVE", payload: { id: "b" } }], s);
      expect(ids(s.liveSnapshot)).toEqual(["b", "a", "c"]);
      expect(s.visibleSnapshot).toBe(s.liveSnapshot);
      expect(s.activeById.get("b")).toBe(closedRecord);
      expect(s.closedHistory).toEqual([]);
    });
    it("while paused: removed from the frozen list, rolled back to its front", () => {
      let s = run([{ type: "SET_PAUSED", payload: true }, snap(2000, [rec("a"), rec("b")])], base());
      s = run([{ type: "OPTIMISTIC_CLOSE_ACTIVE", payload: { id: "a" } }], s);
      expect(ids(s.visibleSnapshot)).toEqual(["b", "c"]);
      s = run([{ type: "ROLLBACK_CLOSE_ACTIVE", payload: { id: "a" } }], s);
      expect(ids(s.visibleSnapshot)).toEqual(["a", "b", "c"]);
      expect(ids(s.liveSnapshot)).toEqual(["a", "b"]);
    });
    it.each([
      { why: "an id that is not in the history", actions: [] as ConnectionsAction[], id: "zzz" },
      { why: "a snapshot in between still listed it", actions: [{ type: "OPTIMISTIC_CLOSE_ACTIVE", payload: { id: "b" } }, snap(2000, [rec("a"), rec("b"), rec("c")])] as ConnectionsAction[], id: "b" },
    ])("rollback changes nothing: $why", ({ actions, id }) => {
      const before = run(actions, base());
      expect(connectionsReducer(before, { type: "ROLLBACK_CLOSE_ACTIVE", payload: { id } })).toBe(before);
    });
    it("closing an id that is not active leaves the history alone", () => {
      const s = run([{ type: "OPTIMISTIC_CLOSE_ACTIVE", payload: { id: "zzz" } }], base());
      expect(s.closedHistory).toEqual([]);
    });
  });

  it("simple setters, history edits, tick and unknown actions", () => {
    let s: InspectorConnectionsState = run([snap(1, [rec("a"), rec("b")]), snap(2, [])]);
    s = run(
      [
        { type: "SET_FILTER", payload: "  X " },
        { type: "SET_TAB", payload: "closed" },
        { type: "SET_SORT", payload: "up_rate_desc" },
        { type: "SET_GROUP_BY_PROCESS", payload: true },
        { type: "SET_INTERVAL", payload: 500 },
        { type: "REMOVE_CLOSED", payload: { id: "a" } },
      ],
      s,
    );
    expect([s.filterText, s.tab, s.sortOption, s.groupByProcess, s.intervalMs]).toEqual(["  X ", "closed", "up_rate_desc", true, 500]);
    expect(ids(s.closedHistory)).toEqual(["b"]);
    const ticked = connectionsReducer(s, { type: "TICK_TIME" });
    expect(ticked.closedHistory).not.toBe(s.closedHistory);
    expect(ticked.closedHistory).toEqual(s.closedHistory);
    expect(connectionsReducer(s, { type: "CLEAR_CLOSED_HISTORY" }).closedHistory).toEqual([]);
    expect(connectionsReducer(s, { type: "NOPE" } as unknown as ConnectionsAction)).toBe(s);
  });
});

const live = (id: string, extra: Partial<LiveConnection> = {}): LiveConnection => ({
  ...rec(id),
  uploadRateBytes: 0,
  downloadRateBytes: 0,
  ...extra,
});

describe("derivations", () => {
  const list = [
    live("1", { metadata: { sniffHost: "video.example.com" } }),
    live("2", { metadata: { host: "api.test" }, chains: ["node-7", "selector-3"], rule: "rule_set=ads" }),
    live("3", { metadata: { destinationIp: "10.0.0.9", destinationPort: 443 } }),
  ];
  it.each([
    ["  EXAMPLE ", ["1"]],
    ["   ", ["1", "2", "3"]],
    ["node-7 selector", ["2"]],
    ["rule_set", ["2"]],
    ["443", []],
    ["10.0.0", ["3"]],
  ])("filter %j", (text, expected) => {
    expect(ids(filterConnections(list, text))).toEqual(expected);
  });

  it("sorts: time both ways, rates, totals, process names; stable on ties", () => {
    const l = [
      live("old", { startedAt: "2026-01-01T00:00:00Z", downloadRateBytes: 5, uploadBytes: 9, metadata: { process: "zeta" } }),
      live("none", { downloadRateBytes: 5, metadata: {} }),
      live("new", { startedAt: "2026-06-01T00:00:00Z", uploadRateBytes: 3, downloadBytes: 7, metadata: { host: "mid.host" } }),
      live("bad", { startedAt: "not a date", metadata: { destinationIp: "1.1.1.1" } }),
    ];
    expect(ids(sortConnections(l, "time_desc"))).toEqual(["new", "old", "none", "bad"]);
    expect(ids(sortConnections(l, "time_asc"))).toEqual(["none", "bad", "old", "new"]);
    expect(ids(sortConnections(l, "down_rate_desc"))).toEqual(["old", "none", "new", "bad"]);
    expect(ids(sortConnections(l, "up_rate_desc"))[0]).toBe("new");
    expect(ids(sortConnections(l, "down_total_desc"))[0]).toBe("new");
    expect(ids(sortConnections(l, "up_total_desc"))[0]).toBe("old");
    expect(ids(sortConnections(l, "process_asc"))).toEqual(["none", "bad", "new", "old"]);
    expect(ids(sortConnections(l, "whatever"))).toEqual(ids(l));
  });

  it.each([
    ["chrome.EXE", null, null, "Google Chrome", "chrome.EXE"],
    ["Tool.EXE", null, null, "Tool", "Tool.EXE"],
    ["localhost", "/usr/bin/curl", null, "curl", "curl"],
    [" weixin ", null, null, "WeChat", "weixin"],
    [null, "C:\\Apps\\steamwebhelper.exe", null, "Steam Web", "steamwebhelper.exe"],
    [null, null, "192.168.1.20", "LAN (192.168.1.20)", "lan"],
    [null, null, "::1", "Local App", "local_app"],
    ["127.0.0.1", null, "", "Local App", "local_app"],
  ])("process identity of %j / %j / %j", (name, path, ip, displayName, iconKey) => {
    expect(resolveProcessIdentity(name, path, ip)).toEqual({ displayName, iconKey });
  });

  it("groups by process: keys, path taken from a later record, order by rate then count", () => {
    const groups = groupConnectionsByProcess([
      live("1", { metadata: { process: "Curl" }, downloadRateBytes: 10 }),
      live("2", { metadata: { process: "curl", processPath: "/usr/bin/curl" }, downloadRateBytes: 5, downloadBytes: 4 }),
      live("3", { metadata: { sourceIp: "192.168.1.5" }, downloadRateBytes: 15 }),
      live("4", { metadata: { process: "a" } }),
      live("5", { metadata: { process: "b" } }),
      live("6", { metadata: { process: "b" } }),
      live("7", { metadata: {} }),
    ]);
    expect(groups.map((g) => [g.processKey, g.connections.length])).toEqual([
      ["curl", 2],
      ["192.168.1.5", 1],
      ["b", 2],
      ["a", 1],
      ["Local App", 1],
    ]);
    expect(groups[0].processName).toBe("Curl");
    expect(groups[0].processPath).toBe("/usr/bin/curl");
    expect([groups[0].totalDownloadRateBytes, groups[0].totalDownloadBytes]).toEqual([15, 4]);
    expect(groups[1].processName).toBe("LAN (192.168.1.5)");
  });
});
