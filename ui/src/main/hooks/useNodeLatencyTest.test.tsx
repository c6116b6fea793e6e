// @vitest-environment jsdom
import { act, renderHook, waitFor } from "@testing-library/react";
import { useRef, useState } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { createTranslator, EN_MESSAGES } from "../../shared/i18n";
import { fail, installFakeShell, ok, removeFakeShell, type FakeShell } from "../testing/fakeShell";
import { latencyBatches, latencyEntriesFromReply, useNodeLatencyTest, type NodeLatencyMap } from "./useNodeLatencyTest";

const t = createTranslator(EN_MESSAGES);
const nodes = Array.from({ length: 12 }, (_, i) => ({ id: `n${i + 1}` }));

function useHarness(vpnState = "disconnected") {
  const isMountedRef = useRef(true);
  const [map, setMap] = useState<NodeLatencyMap>({});
  const hook = useNodeLatencyTest({ isMountedRef, isNodesView: true, nodes, setLocale: () => undefined, setNodeLatencyById: setMap, t, vpnState });
  return { hook, map };
}

function latencyShell(answer: (ids: string[]) => unknown): FakeShell {
  return installFakeShell({
    "settings:get": () => ok({ language: "en-US" }),
    "nodeLatency:test": (payload) => answer((payload as { nodeIds: string[] }).nodeIds),
    "nodeLatency:uploadResults": () => ok(null),
  });
}

afterEach(() => removeFakeShell());

describe("latency batches", () => {
  it("splits 12 ids into 5, 5 and 2 in list order", () => {
    expect(latencyBatches(nodes.map((n) => n.id)).map((b) => b.length)).toEqual([5, 5, 2]);
    expect(latencyBatches(["a"])).toEqual([["a"]]);
  });

  it.each([
    [{ mode: "tcp", results: [{ nodeId: " a ", latencyMs: 84.6 }, { nodeId: "b", latencyMs: 0 }, { nodeId: " ", latencyMs: 5 }, { nodeId: 7, latencyMs: 5 }] },
      { mode: "tcp", entries: { a: { latencyMs: 85, mode: "tcp" }, b: { latencyMs: null, mode: "tcp" } } }],
    [null, { mode: "", entries: {} }],
  ])("reply entries %#", (data, result) => expect(latencyEntriesFromReply(data)).toEqual(result));
});

describe("useNodeLatencyTest", () => {
  it("tests in batches, shows them batch by batch and uploads once", async () => {
    const shell = latencyShell((ids) => ok({ mode: "tcp", results: ids.map((id) => ({ nodeId: id, latencyMs: 40 })) }));
    const { result } = renderHook(() => useHarness());
    await act(() => result.current.hook.testNodeLatencies());
    const tests = shell.calls.filter((c) => c.channel === "nodeLatency:test").map((c) => (c.payload as { nodeIds: string[] }).nodeIds);
    expect(tests).toEqual([["n1", "n2", "n3", "n4", "n5"], ["n6", "n7", "n8", "n9", "n10"], ["n11", "n12"]]);
    expect(Object.keys(result.current.map)).toHaveLength(12);
    const uploads = shell.calls.filter((c) => c.channel === "nodeLatency:uploadResults");
    expect(uploads).toHaveLength(1);
    expect(uploads[0].payload).toMatchObject({ mode: "tcp", latencies: { n1: 40, n12: 40 } });
    expect(result.current.hook.isNodeLatencyTesting).toBe(false);
    expect(result.current.hook.nodeLatencyStatusMessage).toBeNull();
  });

  it("a selection change during a test stops it: later replies change nothing and nothing is uploaded", async () => {
    const shell = latencyShell((ids) => ok({ mode: "tcp", results: ids.map((id) => ({ nodeId: id, latencyMs: 40 })) }));
    const held = shell.hold("nodeLatency:test");
    const { result } = renderHook(() => useHarness());
    let run: Promise<void> = Promise.resolve();
    act(() => {
      run = result.current.hook.testNodeLatencies();
    });
    await waitFor(() => expect(held.pending()).toBe(1));
    act(() => held.release());
    await waitFor(() => expect(held.pending()).toBe(1));
    expect(Object.keys(result.current.map)).toHaveLength(5);
    act(() => result.current.hook.invalidateNodeLatencyTest());
    expect(result.current.hook.isNodeLatencyTesting).toBe(false);
    act(() => held.release());
    await act(() => run);
    expect(shell.channels().filter((c) => c === "nodeLatency:test")).toHaveLength(2);
    expect(Object.keys(result.current.map)).toHaveLength(5);
    expect(shell.channels()).not.toContain("nodeLatency:uploadResults");
  });

  it.each([
    ["no node answered", () => ok({ mode: "tcp", results: [] }), "No latency data returned. Please check network or node reachability.", true],
    ["a failed batch", () => fail("VPN_OPERATION_IN_PROGRESS"), "Another VPN operation is already in progress.", false],
  ])("%s", async (_name, answer, message, uploads) => {
    const shell = latencyShell(answer);
    const { result } = renderHook(() => useHarness());
    await act(() => result.current.hook.testNodeLatencies());
    expect(result.current.hook.nodeLatencyStatusMessage).toBe(message);
    expect(shell.channels().includes("nodeLatency:uploadResults")).toBe(uploads);
  });

  it("chooses texts by the page's VPN state", () => {
    latencyShell(() => ok({}));
    expect(renderHook(() => useHarness("connected")).result.current.hook.nodeLatencyTestMode).toBe("connect");
    expect(renderHook(() => useHarness("error")).result.current.hook.nodeLatencyTestMode).toBe("tcp");
  });
});
