import { describe, expect, it, vi } from "vitest";
import {
  appendMarker, canonicalIpAddress, groupExitRoutes, majorityAddress, mergeIspNames, parseSrflxCandidate, probeLevel,
  summarizeProbes, type ExitRouteRow, type ProbeSample,
} from "./checkerModel";
import { discoverStunAddresses, runChecker, unwrapReply, type CheckerChannels, type CheckerState, type PeerFactory, type PeerLike } from "./checkerRun";

const srflx = (ip: string) => `candidate:1 1 udp 1677729535 ${ip} 50000 typ srflx raddr 0.0.0.0 rport 0 generation 0`;
const host = (ip: string) => `candidate:2 1 udp 2122260223 ${ip} 50001 typ host generation 0`;

/** A stand-in for RTCPeerConnection: each STUN URL answers a scripted list of candidate lines. */
function fakePeers(script: Record<string, string[] | "hang">) {
  const created: string[] = [];
  let closed = 0;
  const factory: PeerFactory = (config) => {
    const url = config.iceServers[0].urls;
    created.push(url);
    const peer: PeerLike = {
      onicecandidate: null,
      onicecandidateerror: null,
      createDataChannel: () => ({}),
      createOffer: async () => ({ type: "offer" }),
      setLocalDescription: async () => {
        const lines = script[url] ?? [];
        queueMicrotask(() => {
          if (lines === "hang") {
            peer.onicecandidate?.({ candidate: { candidate: srflx("198.51.100.9") } });
            return;
          }
          for (const line of lines) peer.onicecandidate?.({ candidate: { candidate: line } });
          peer.onicecandidate?.({ candidate: null });
        });
      },
      close: () => {
        closed += 1;
      },
    };
    return peer;
  };
  return { factory, created, closedCount: () => closed };
}

describe("candidate and address rules", () => {
  it.each([
    [srflx("203.0.113.7"), "203.0.113.7"],
    [srflx("2001:db8::1"), "2001:db8::1"],
    [host("192.168.1.2"), null],
    ["candidate:1 1 udp 1 203.0.113.7 5 typ", null],
    [`  ${srflx("203.0.113.8")}  `, "203.0.113.8"],
    ["candidate:1 1 udp 1 abc.local 5 typ srflx raddr 0.0.0.0", null],
  ])("parseSrflxCandidate(%s) = %s", (line, expected) => {
    expect(parseSrflxCandidate(line)).toBe(expected);
  });

  it.each([
    ["2001:DB8::1", "2001:db8:0:0:0:0:0:1"],
    ["::1", "0:0:0:0:0:0:0:1"],
    ["2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8:0:0:0:0:0:1"],
    ["1:2:3:4:5:6:7", "1:2:3:4:5:6:7"],
    ["1::2::3", "1::2::3"],
    [" 203.0.113.7 ", "203.0.113.7"],
  ])("canonicalIpAddress(%s) = %s", (input, expected) => {
    expect(canonicalIpAddress(input)).toBe(expected);
  });

  it.each([
    [["A", "B"], null],
    [["A", "A"], "A"],
    [["A", "B", "A"], "A"],
    [["A", "B", "A", "B"], null],
    [[], null],
  ])("majorityAddress(%j) = %s", (list, expected) => {
    expect(majorityAddress(list)).toBe(expected);
  });

  it.each([
    ["Comcast", "COMCAST", "Comcast"],
    ["Comcast", "AS7922 Cable", "Comcast - AS7922 Cable"],
    ["", " Org ", "Org"],
    [null, null, ""],
  ])("mergeIspNames(%s, %s) = %s", (isp, org, expected) => {
    expect(mergeIspNames(isp, org)).toBe(expected);
  });

  it.each([
    [Number.NaN, "high"], [0, "unknown"], [1299, "good"], [1300, "warn"], [2499, "warn"], [2500, "high"],
  ])("probeLevel(%s) = %s", (ms, level) => {
    expect(probeLevel(ms)).toBe(level);
  });

  it("markers go after ? or &, encoded", () => {
    expect(appendMarker("https://a/x", "_checker_probe", "1_a b")).toBe("https://a/x?_checker_probe=1_a%20b");
    expect(appendMarker("https://a/x?q=1", "_checker_nonce", "2_c")).toBe("https://a/x?q=1&_checker_nonce=2_c");
  });
});

const ok = (d: number): ProbeSample => ({ duration: d, level: probeLevel(d) });
const failed: ProbeSample = { duration: null, level: "high" };
const filler: ProbeSample = { duration: null, level: "unknown" };

describe("summarizeProbes", () => {
  it.each([
    ["all ten failed", Array(10).fill(failed), 0, "high", "unstable"],
    ["one failed of ten, steady", [...Array(9).fill(ok(300)), failed], 90, "good", "stable"],
    ["two failed of ten", [...Array(8).fill(ok(300)), failed, failed], 80, "warn", "fair"],
    ["five failed of ten", [...Array(5).fill(ok(300)), ...Array(5).fill(failed)], 50, "high", "unstable"],
    ["two samples so far", [ok(300), ok(310), ...Array(8).fill(filler)], 100, "good", "unknown"],
    ["three samples so far", [ok(300), ok(310), ok(305), ...Array(7).fill(filler)], 100, "good", "stable"],
    ["wide spread", [ok(100), ok(1000), ok(100), ok(1000)], 100, "good", "unstable"],
    ["moderate spread", [ok(100), ok(200), ok(100), ok(200)], 100, "good", "fair"],
    ["no attempts", Array(10).fill(filler), null, "unknown", "unknown"],
  ])("%s", (_name, samples, percent, rateLevel, stability) => {
    const s = summarizeProbes(samples as ProbeSample[]);
    expect(s.successRatePercent).toBe(percent);
    expect(s.successRateLevel).toBe(rateLevel);
    expect(s.stabilityState).toBe(stability);
  });
});

describe("groupExitRoutes", () => {
  const row = (id: string, ip: string, extra: Partial<ExitRouteRow> = {}): ExitRouteRow => ({
    id, name: id, trace: "t", logo: "", ip, isp: "", country: "", countryCode: "",
    ipStatus: ip ? "ready" : "loading", ispStatus: "loading", countryStatus: "loading", ...extra,
  });
  it("groups by address in document order and fills gaps from later rows", () => {
    const groups = groupExitRoutes([
      row("a", "1.1.1.1"),
      row("b", ""),
      row("c", "2.2.2.2", { isp: "X", ispStatus: "ready" }),
      row("d", "1.1.1.1", { isp: "Y", ispStatus: "ready", country: "Z", countryCode: "ZZ", countryStatus: "ready" }),
    ]);
    expect(groups.map((g) => [g.key, g.rows.map((r) => r.id), g.isp, g.country, g.countryCode])).toEqual([
      ["ip:1.1.1.1", ["a", "d"], "Y", "Z", "ZZ"],
      ["ip:2.2.2.2", ["c"], "X", "", ""],
    ]);
  });
});

describe("discoverStunAddresses", () => {
  it("keeps each server-reflexive address once and closes the connection", async () => {
    const peers = fakePeers({ "stun:a": [host("10.0.0.2"), srflx("2001:db8::1"), srflx("2001:DB8:0::1"), srflx("203.0.113.7")] });
    expect(await discoverStunAddresses("stun:a", peers.factory)).toEqual(["2001:DB8:0::1", "203.0.113.7"]);
    expect(peers.closedCount()).toBe(1);
  });

  it("gives up on a server that never ends gathering, with what it found", async () => {
    vi.useFakeTimers();
    try {
      const peers = fakePeers({ "stun:slow": "hang" });
      const pending = discoverStunAddresses("stun:slow", peers.factory);
      await vi.advanceTimersByTimeAsync(5000);
      expect(await pending).toEqual(["198.51.100.9"]);
    } finally {
      vi.useRealTimers();
    }
  });
});

interface Fixture {
  stun?: unknown;
  reachable?: unknown;
  split?: unknown;
  probe?: (url: string, call: number) => number | null;
  trace?: Record<string, { ip: string; loc?: string }>;
  lookup?: Record<string, Record<string, unknown> | null>;
  ipv6?: string | null;
}

function channelsFor(f: Fixture) {
  const calls: string[] = [];
  const probeCount = new Map<string, number>();
  const fail = (m: string) => Promise.reject(new Error(m));
  const channels: CheckerChannels = {
    getConfig: (name) => {
      calls.push(`getConfig:${name}`);
      const doc = name === "stun.json" ? f.stun : name === "reachable.json" ? f.reachable : f.split;
      return doc === undefined ? fail("no config") : Promise.resolve(doc);
    },
    probe: (url) => {
      const base = url.split("?")[0];
      const n = (probeCount.get(base) ?? 0) + 1;
      probeCount.set(base, n);
      calls.push(`probe:${base}`);
      const d = f.probe?.(base, n) ?? null;
      return d === null ? fail("down") : Promise.resolve({ durationMs: d });
    },
    trace: (url) => {
      calls.push(`trace:${url.split("?")[0]}`);
      const t = f.trace?.[url.split("?")[0]];
      return t ? Promise.resolve(t) : fail("trace");
    },
    lookupIp: (ip) => {
      calls.push(`lookupIp:${ip}`);
      const l = f.lookup?.[ip];
      return l ? Promise.resolve(l) : fail("lookup");
    },
    lookupIpv6: () => {
      calls.push("lookupIpv6");
      return f.ipv6 ? Promise.resolve({ ip: f.ipv6 }) : fail("v6");
    },
  };
  return { channels, calls };
}

async function runWith(f: Fixture, peers: PeerFactory | null) {
  const { channels, calls } = channelsFor(f);
  let state: CheckerState | null = null;
  await runChecker({ channels, createPeer: peers, update: (c) => { state = c(state as unknown as CheckerState); }, isCancelled: () => false, unknownText: "Unknown" });
  return { state: state as unknown as CheckerState, calls };
}

describe("a checker run", () => {
  it.each([
    ["A, B give no IPv4 address", [["203.0.113.1"], ["203.0.113.2"]], "", "failed"],
    ["A, B, A give A", [["203.0.113.1"], ["203.0.113.2"], ["203.0.113.1"]], "203.0.113.1", "ready"],
  ])("majority of the STUN servers: %s", async (_n, answers, ip, status) => {
    const stun = answers.map((_, i) => `stun:s${i}`);
    const peers = fakePeers(Object.fromEntries(answers.map((a, i) => [`stun:s${i}`, a.map(srflx)])));
    const { state } = await runWith({ stun, lookup: { "203.0.113.1": { asn: "AS1", isp: "Net" } } }, peers.factory);
    expect(state.ipv4.ip).toBe(ip);
    expect(state.ipv4.ipStatus).toBe(status);
    expect(state.ipv6.ipStatus).toBe(ip ? "unsupported" : "failed");
  });

  it("the fourth answering server ends the queries; its batch is still asked", async () => {
    const stun = ["stun:1", "stun:2", "stun:3", "stun:4", "stun:5", "stun:6", "stun:7"];
    const peers = fakePeers({
      "stun:1": [srflx("203.0.113.1")], "stun:2": [srflx("203.0.113.1")], "stun:3": [srflx("203.0.113.1")],
      "stun:4": [srflx("203.0.113.2")], "stun:5": [srflx("203.0.113.2")], "stun:6": [srflx("203.0.113.2")],
    });
    const { state } = await runWith({ stun }, peers.factory);
    expect(peers.created).toEqual(["stun:1", "stun:2", "stun:3", "stun:4", "stun:5", "stun:6"]);
    // 1,1,1,2 counted: the fifth and sixth answers are dropped.
    expect(state.ipv4.ip).toBe("203.0.113.1");
  });

  it("the IPv6 echo replaces the STUN IPv6 address and lookups fill the records", async () => {
    const peers = fakePeers({ "stun:1": [srflx("203.0.113.1"), srflx("2001:db8::5")] });
    const { state } = await runWith({
      stun: ["stun:1"],
      ipv6: "2001:db8::9",
      lookup: {
        "203.0.113.1": { asn: "AS64500", organization: "Org", country: "Testland", countryCode: "TL", region: "North" },
        "2001:db8::9": { isp: "Six", asnOrganization: "SIX" },
      },
    }, peers.factory);
    expect(state.ipv4).toMatchObject({ ip: "203.0.113.1", asn: "AS64500", isp: "Org", country: "Testland", regionStatus: "ready" });
    expect(state.ipv6).toMatchObject({ ip: "2001:db8::9", isp: "Six", asn: "Unknown", country: "Unknown", regionStatus: "unsupported" });
  });

  it("grades sites, counts failures as 8000 ms and traces exits once per address", async () => {
    const { state, calls } = await runWith({
      stun: [],
      reachable: [
        { name: "Steady", test_url: "https://steady.test/" },
        { name: "Down", test_url: "https://down.test/" },
        { name: " ", test_url: "" },
      ],
      probe: (url, n) => (url === "https://steady.test/" ? (n === 10 ? null : 200) : null),
      split: [
        { name: "One", trace: "https://one.test/trace" },
        { name: "Two", trace: "https://two.test/trace" },
        { name: "Three", trace: "" },
      ],
      trace: { "https://one.test/trace": { ip: "198.51.100.1", loc: "NL" }, "https://two.test/trace": { ip: "198.51.100.1" } },
      lookup: { "198.51.100.1": { isp: "Exit" } },
    }, null);
    const [steady, down, blank] = state.reachability;
    expect(steady).toMatchObject({ status: "ready", averageMs: Math.round((9 * 200 + 8000) / 10) });
    expect(summarizeProbes(steady.probes)).toMatchObject({ successRatePercent: 90, stabilityState: "stable" });
    expect(down).toMatchObject({ status: "unreachable", averageMs: null });
    expect(down.probes.every((p) => p.level === "high")).toBe(true);
    expect(blank).toMatchObject({ name: "-", status: "unavailable" });
    expect(state.exits[0]).toMatchObject({ ip: "198.51.100.1", isp: "Exit", country: "Unknown", countryCode: "NL" });
    expect(state.exits[2].ipStatus).toBe("unavailable");
    expect(groupExitRoutes(state.exits)).toHaveLength(1);
    expect(calls.filter((c) => c.startsWith("lookupIp:")).length).toBe(1);
    expect(state.errorNotice).toBeNull();
  });

  it("a missing split.json raises the notice; a missing reachable.json shows in its own section", async () => {
    const { state } = await runWith({ stun: [] }, null);
    expect(state.errorNotice).toBe("loadConfig");
    expect(state.reachability.map((r) => [r.id, r.status])).toEqual([["reachable:error", "failed"]]);
    expect(state.exits.map((r) => [r.id, r.ipStatus])).toEqual([["split:error", "failed"]]);
  });

  it.each([
    ["the core finds an IPv6 address", "2001:db8::9", "ready", ["lookupIpv6", "lookupIp:2001:db8::9"]],
    ["the core finds none", undefined, "unsupported", ["lookupIpv6"]],
  ])("without peer connections the core's IPv6 lookup still runs: %s", async (_n, ipv6, status, lookups) => {
    const { state, calls } = await runWith({ stun: ["stun:s0"], ipv6, lookup: { "2001:db8::9": { isp: "Six", country: "Testland" } } }, null);
    expect(state.stunUnavailable).toBe(true);
    expect([state.ipv4.ipStatus, state.ipv4.asnStatus, state.ipv4.ispStatus, state.ipv4.countryStatus]).toEqual(
      ["unsupported", "unsupported", "unsupported", "unsupported"]);
    expect(state.ipv6.ipStatus).toBe(status);
    if (ipv6) expect(state.ipv6).toMatchObject({ ip: ipv6, isp: "Six", country: "Testland", countryStatus: "ready" });
    expect(calls.filter((c) => c.startsWith("lookupIp"))).toEqual(lookups);
  });

  it.each([
    ["stun.json cannot be fetched", undefined],
    ["stun.json is empty", []],
    ["stun.json is no list", { servers: ["stun:s0"] }],
  ])("when %s the core's IPv6 lookup still runs", async (_n, stun) => {
    const peers = fakePeers({ "stun:s0": [srflx("203.0.113.1")] });
    const found = await runWith({ stun, ipv6: "2001:db8::9", lookup: { "2001:db8::9": { isp: "Six" } } }, peers.factory);
    expect(peers.created).toEqual([]);
    expect(found.state.ipv4.ipStatus).toBe("failed");
    expect(found.state.ipv6).toMatchObject({ ip: "2001:db8::9", ipStatus: "ready", isp: "Six" });
    const none = await runWith({ stun }, peers.factory);
    expect(none.calls).toContain("lookupIpv6");
    expect([none.state.ipv4.ipStatus, none.state.ipv6.ipStatus]).toEqual(["failed", "failed"]);
  });

  it("without the bridge every local field is unavailable", async () => {
    let state = null as unknown as CheckerState;
    await runChecker({ channels: null, createPeer: null, update: (c) => { state = c(state); }, isCancelled: () => false, unknownText: "Unknown" });
    expect(state.errorNotice).toBe("tovanBridge");
    expect(state.ipv4.asnStatus).toBe("unavailable");
  });

  it("a cancelled run changes nothing after cancellation", async () => {
    const { channels } = channelsFor({ stun: [], reachable: [{ name: "S", test_url: "https://s.test/" }], probe: () => 100 });
    let cancelled = false;
    const seen: number[] = [];
    const run = runChecker({
      channels, createPeer: null, isCancelled: () => cancelled, unknownText: "Unknown",
      update: (c) => { const s = c(null as unknown as CheckerState); seen.push(s?.reachability?.[0]?.probes?.length ?? -1); },
    });
    await Promise.resolve();
    cancelled = true;
    const before = seen.length;
    await run;
    expect(seen.length).toBe(before);
  });

  it("unwrapReply passes data and turns anything else into a failure", () => {
    expect(unwrapReply({ ok: true, data: 5 })).toBe(5);
    expect(() => unwrapReply({ ok: false, error: { code: "X", message: "boom" } })).toThrow("boom");
    expect(() => unwrapReply(undefined)).toThrow("IPC request failed");
  });
});
