import { useCallback, useEffect, useRef, useState, type Dispatch, type MutableRefObject, type SetStateAction } from "react";
import { describeIpcError, type TranslateFn } from "../../shared/i18n";
import { appApi, fireAndForget, isObject } from "../appApi";
import { toLatencyMs, type NodeLatencyEntry } from "../components/nodeCardLogic";

export const LATENCY_BATCH_SIZE = 5;

export type NodeLatencyMap = Record<string, NodeLatencyEntry>;

export function latencyBatches(ids: readonly string[], size = LATENCY_BATCH_SIZE): string[][] {
  const batches: string[][] = [];
  for (let i = 0; i < ids.length; i += size) batches.push(ids.slice(i, i + size));
  return batches;
}

/** The entries of one "nodeLatency:test" reply, keyed by trimmed node id. */
export function latencyEntriesFromReply(data: unknown): { mode: string; entries: NodeLatencyMap } {
  const record = isObject(data) ? data : {};
  const mode = typeof record.mode === "string" ? record.mode : "";
  const entries: NodeLatencyMap = {};
  for (const result of Array.isArray(record.results) ? record.results : []) {
    if (!isObject(result) || typeof result.nodeId !== "string" || !result.nodeId.trim()) continue;
    entries[result.nodeId.trim()] = { latencyMs: toLatencyMs(result.latencyMs), mode };
  }
  return { mode, entries };
}

export interface NodeLatencyInputs {
  isMountedRef: MutableRefObject<boolean>;
  isNodesView: boolean;
  nodes: readonly { id: string }[];
  setLocale: (value: unknown) => void;
  setNodeLatencyById: Dispatch<SetStateAction<NodeLatencyMap>>;
  t: TranslateFn;
  vpnState: string;
}

export function useNodeLatencyTest(inputs: NodeLatencyInputs) {
  const { isMountedRef, isNodesView, setLocale, setNodeLatencyById } = inputs;
  const [isNodeLatencyTesting, setTesting] = useState(false);
  const [nodeLatencyStatusMessage, setStatusMessage] = useState<string | null>(null);
  const generationRef = useRef(0);
  const testingRef = useRef(false);
  const latest = useRef(inputs);
  latest.current = inputs;

  const invalidateNodeLatencyTest = useCallback(() => {
    generationRef.current += 1;
    testingRef.current = false;
    setTesting(false);
    setStatusMessage(null);
  }, []);

  const resetNodeLatencyState = useCallback(() => {
    invalidateNodeLatencyTest();
    setNodeLatencyById({});
  }, [invalidateNodeLatencyTest, setNodeLatencyById]);

  const testNodeLatencies = useCallback(async () => {
    const ids = latest.current.nodes.map((node) => node.id);
    if (testingRef.current || ids.length === 0) return;
    const gen = ++generationRef.current;
    const current = () => isMountedRef.current && gen === generationRef.current;
    testingRef.current = true;
    setTesting(true);
    setStatusMessage(null);
    setNodeLatencyById({});
    const collected: NodeLatencyMap = {};
    let lastMode: string | null = null;
    try {
      const api = appApi();
      let failed = false;
      for (const batch of latencyBatches(ids)) {
        const reply = await api.nodeLatency.test({ nodeIds: batch });
        if (!current()) return;
        if (!reply.ok) {
          setStatusMessage(describeIpcError(reply.error, { t: latest.current.t }));
          failed = true;
          break;
        }
        const { mode, entries } = latencyEntriesFromReply(reply.data);
        Object.assign(collected, entries);
        lastMode = mode;
        setNodeLatencyById({ ...collected });
      }
      if (!failed) {
        setNodeLatencyById({ ...collected });
        const anyLatency = Object.values(collected).some((entry) => entry.latencyMs !== null);
        setStatusMessage(anyLatency ? null : latest.current.t("nodes.test.noResults"));
        if (lastMode !== null) {
          const latencies: Record<string, number | null> = {};
          for (const [id, entry] of Object.entries(collected)) latencies[id] = entry.latencyMs;
          const mode = lastMode;
          fireAndForget(() => api.nodeLatency.uploadResults({ tested_at: Date.now(), mode, latencies }));
        }
      }
    } catch {
      if (current()) setStatusMessage(latest.current.t("common.unknownError"));
    } finally {
      if (current()) {
        testingRef.current = false;
        setTesting(false);
      }
    }
  }, [isMountedRef, setNodeLatencyById]);

  // The language setting is read when the hook is created and each time the nodes view opens.
  const languageReadRef = useRef(false);
  useEffect(() => {
    if (languageReadRef.current && !isNodesView) return;
    languageReadRef.current = true;
    void (async () => {
      try {
        const reply = await appApi().settings.get();
        if (isMountedRef.current && reply.ok && isObject(reply.data)) setLocale(reply.data.language);
      } catch {
        // the language stays
      }
    })();
  }, [isNodesView, isMountedRef, setLocale]);

  return {
    testNodeLatencies,
    invalidateNodeLatencyTest,
    resetNodeLatencyState,
    isNodeLatencyTesting,
    nodeLatencyStatusMessage,
    nodeLatencyTestMode: (inputs.vpnState === "connected" ? "connect" : "tcp") as "connect" | "tcp",
  };
}
