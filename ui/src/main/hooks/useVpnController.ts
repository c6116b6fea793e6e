import { useCallback, useEffect, useRef, useState, type MutableRefObject } from "react";
import type { VpnState } from "../../shared/bridge";
import { describeIpcError, useI18n, type TranslateFn } from "../../shared/i18n";
import { appApi, isObject } from "../appApi";
import {
  appendSample,
  nextConnectedAt,
  rateSample,
  readTraffic,
  type TrafficSample,
  type TrafficSnapshot,
} from "../views/home/traffic";

export const STATUS_POLL_MS = 3000;
export const TRAFFIC_POLL_MS = 1000;

const MACOS_NOTICE_CODES = new Set(["MACOS_AUTHORIZATION_CANCELLED", "MACOS_OTHER_VPN_CONFLICT"]);
const VPN_STATES = new Set(["connected", "connecting", "disconnected", "error"]);

export interface VpnActionNotice {
  code: string;
  detail: string;
}

/** A refused VPN call as the core answered it: its code, message and details. */
export interface VpnFailure {
  code?: unknown;
  message?: unknown;
  details?: unknown;
}

/**
 * The error the page shows: each failed call counts as a new error, and so does a status
 * that reports another code or detail. `seq` counts the failed calls.
 */
export interface VpnErrorIdentity {
  seq: number;
  code: string | null;
  detail: string | null;
}

const sameError = (a: VpnErrorIdentity | null, b: VpnErrorIdentity) =>
  a !== null && a.seq === b.seq && a.code === b.code && a.detail === b.detail;

/**
 * The user's text for the shown VPN error, in the current language: a status detail that is the
 * message of the last refused call is described by that call's code; a detail the page cannot
 * trace to a code is shown as the core sent it.
 */
export function describeVpnError(failure: VpnFailure | null, detail: string | null, t: TranslateFn): string {
  const message = failure && typeof failure.message === "string" ? failure.message.trim() : null;
  if (failure && (detail === null || detail.trim() === message)) return describeIpcError(failure, { t });
  return detail ?? t("app.error.vpnActionFailed");
}

export interface VpnControllerInputs {
  isHomeView: boolean;
  isMountedRef: MutableRefObject<boolean>;
  isRendererVisible: boolean;
  selectedNodeId: string | null;
}

/**
 * Whether a status from an event or a poll replaces the shown one: an error stays
 * until a "connected" or "error" status arrives (or a call answers, or the user dismisses it).
 */
export function acceptsPolledStatus(shown: VpnState, incoming: string): boolean {
  return !(shown === "error" && (incoming === "disconnected" || incoming === "connecting"));
}

const emptyTraffic = (): TrafficSnapshot => ({ uploadTotalBytes: 0, downloadTotalBytes: 0, ts: Date.now() });

export function useVpnController({ isHomeView, isMountedRef, isRendererVisible, selectedNodeId }: VpnControllerInputs) {
  const { t } = useI18n();
  const tRef = useRef(t);
  tRef.current = t;

  const [vpnState, setVpnStateValue] = useState<VpnState>("disconnected");
  const [vpnDetail, setVpnDetail] = useState<string | null>(null);
  const [vpnActionNotice, setVpnActionNotice] = useState<VpnActionNotice | null>(null);
  const [vpnFailure, setVpnFailure] = useState<VpnFailure | null>(null);
  const [errorSeq, setErrorSeq] = useState(0);
  const [dismissedError, setDismissedError] = useState<VpnErrorIdentity | null>(null);
  const [isVpnActionInFlight, setInFlight] = useState(false);
  const [connectedAtMs, setConnectedAtValue] = useState<number | null>(null);
  const [connectedDurationSeconds, setDuration] = useState(0);
  const [trafficSnapshot, setTrafficSnapshot] = useState<TrafficSnapshot>(emptyTraffic);
  const [trafficSamples, setTrafficSamples] = useState<TrafficSample[]>([]);
  const [activeMixedPort, setActiveMixedPort] = useState<number | null>(null);

  const stateRef = useRef<VpnState>("disconnected");
  const connectedAtRef = useRef<number | null>(null);
  const inFlightRef = useRef(false);
  const previousReadingRef = useRef<TrafficSnapshot | null>(null);
  const selectedNodeIdRef = useRef(selectedNodeId);
  selectedNodeIdRef.current = selectedNodeId;
  // Moves on with every call and every reset; answers of an older call change nothing.
  const actionGenRef = useRef(0);

  const applyStatus = useCallback((state: VpnState, detail: unknown, atMs: unknown, port?: unknown) => {
    stateRef.current = state;
    setVpnStateValue(state);
    setVpnDetail(typeof detail === "string" && detail.trim() !== "" ? detail.trim() : null);
    const at = nextConnectedAt(state, atMs, connectedAtRef.current, Date.now());
    connectedAtRef.current = at;
    setConnectedAtValue(at);
    if (port !== undefined) setActiveMixedPort(typeof port === "number" ? port : null);
  }, []);

  const applyReply = useCallback(
    (data: unknown) => {
      const record = isObject(data) ? data : {};
      const state = VPN_STATES.has(String(record.state)) ? (record.state as VpnState) : "disconnected";
      applyStatus(state, record.detail ?? null, record.connectedAtMs, record.activeMixedPort);
    },
    [applyStatus],
  );

  const runAction = useCallback(
    async (kind: "start" | "toggle", profileId?: string): Promise<boolean> => {
      if (inFlightRef.current) return false;
      inFlightRef.current = true;
      const gen = ++actionGenRef.current;
      const current = () => isMountedRef.current && gen === actionGenRef.current;
      setInFlight(true);
      setVpnActionNotice(null);
      const before = stateRef.current;
      const payload = { profileId: profileId || selectedNodeIdRef.current || "default" };
      let ok = false;
      try {
        const api = appApi();
        const reply = kind === "start" ? await api.vpn.start(payload) : await api.vpn.toggle(payload);
        if (!current()) return false;
        if (reply.ok) {
          ok = true;
          applyReply(reply.data);
        } else {
          const code = reply.error?.code ?? "";
          if (MACOS_NOTICE_CODES.has(code)) {
            applyStatus(before === "connected" ? "connected" : "disconnected", null, connectedAtRef.current);
            setVpnActionNotice({ code, detail: describeIpcError(reply.error, { t: tRef.current }) });
          } else if (code === "WINDOWS_DOTNET_RUNTIME_MISSING") {
            applyStatus("disconnected", null, null);
          } else {
            // The status keeps the core's own message; the page describes it by the code.
            setVpnFailure(reply.error ?? null);
            setErrorSeq((n) => n + 1);
            applyStatus("error", typeof reply.error?.message === "string" ? reply.error.message : null, null);
          }
        }
      } catch {
        if (current()) {
          setVpnFailure(null);
          setErrorSeq((n) => n + 1);
          applyStatus("error", null, null);
        }
      } finally {
        if (gen === actionGenRef.current) {
          inFlightRef.current = false;
          if (isMountedRef.current) setInFlight(false);
        }
      }
      return ok;
    },
    [applyReply, applyStatus, isMountedRef],
  );

  const toggleVpnConnection = useCallback(() => runAction("toggle"), [runAction]);
  const startVpnConnection = useCallback((profileId?: string) => runAction("start", profileId), [runAction]);

  const resetVpnState = useCallback(() => {
    actionGenRef.current += 1;
    inFlightRef.current = false;
    setInFlight(false);
    setVpnActionNotice(null);
    applyStatus("disconnected", null, null);
    setDuration(0);
    previousReadingRef.current = null;
    setTrafficSnapshot(emptyTraffic());
    setTrafficSamples([]);
  }, [applyStatus]);

  const dismissVpnActionNotice = useCallback(() => setVpnActionNotice(null), []);

  const failureCode = vpnFailure && typeof vpnFailure.code === "string" ? vpnFailure.code : null;
  const currentError: VpnErrorIdentity | null = vpnState === "error" ? { seq: errorSeq, code: failureCode, detail: vpnDetail } : null;
  /** The error to show, or null while there is none or the user dismissed it. */
  const vpnError = currentError && !sameError(dismissedError, currentError) ? { failure: vpnFailure, detail: vpnDetail } : null;
  const currentErrorRef = useRef(currentError);
  currentErrorRef.current = currentError;

  // Dismissing keeps the error away until a new one: another detail, or another failed call.
  // The core keeps reporting the same error until a connect succeeds.
  const dismissVpnError = useCallback(() => {
    const shown = currentErrorRef.current;
    if (shown) setDismissedError(shown);
    resetVpnState();
  }, [resetVpnState]);

  // Status: the event, one read at once, and a poll every 3 s while the page is visible.
  useEffect(() => {
    let alive = true;
    const accept = (data: unknown) => {
      if (!alive || !isMountedRef.current || !isObject(data)) return;
      const incoming = String(data.state);
      if (!VPN_STATES.has(incoming)) return;
      if (!acceptsPolledStatus(stateRef.current, incoming)) return;
      // An error the core raised from a refused operation (a start from the tray, a restart after
      // a settings change) names its code, so the page can word it like its own calls' errors.
      if (incoming === "error" && typeof data.errorCode === "string")
        setVpnFailure({ code: data.errorCode, message: data.detail, details: data.errorDetails });
      applyStatus(incoming as VpnState, data.detail ?? null, data.connectedAtMs, data.activeMixedPort);
    };
    const read = async () => {
      try {
        const reply = await appApi().vpn.getStatus();
        if (reply.ok) accept(reply.data);
      } catch {
        // a failed poll keeps the last known values
      }
    };
    let unsubscribe: () => void = () => undefined;
    try {
      unsubscribe = appApi().vpn.onStatus(accept);
    } catch {
      // no bridge
    }
    void read();
    const timer = isRendererVisible ? setInterval(() => void read(), STATUS_POLL_MS) : null;
    return () => {
      alive = false;
      unsubscribe();
      if (timer) clearInterval(timer);
    };
  }, [applyStatus, isMountedRef, isRendererVisible]);

  // Connected-duration clock.
  useEffect(() => {
    if (vpnState !== "connected" || connectedAtMs === null) {
      setDuration(0);
      return;
    }
    const tick = () => setDuration(Math.max(0, Math.floor((Date.now() - connectedAtMs) / 1000)));
    tick();
    const timer = setInterval(tick, 1000);
    return () => clearInterval(timer);
  }, [vpnState, connectedAtMs]);

  // Traffic sampling while connected on the home view of a visible page.
  useEffect(() => {
    if (vpnState !== "connected") {
      previousReadingRef.current = null;
      setTrafficSnapshot(emptyTraffic());
      setTrafficSamples([]);
      return;
    }
    if (!isHomeView || !isRendererVisible) {
      previousReadingRef.current = null;
      return;
    }
    let alive = true;
    let outstanding = false;
    const read = async () => {
      if (outstanding) return;
      outstanding = true;
      try {
        const reply = await appApi().vpn.getTraffic();
        if (!alive || !isMountedRef.current || !reply.ok) return;
        const reading = readTraffic(reply.data, Date.now());
        const sample = rateSample(previousReadingRef.current, reading);
        previousReadingRef.current = reading;
        setTrafficSnapshot(reading);
        if (sample) setTrafficSamples((samples) => appendSample(samples, sample));
      } catch {
        // ignored
      } finally {
        outstanding = false;
      }
    };
    void read();
    const timer = setInterval(() => void read(), TRAFFIC_POLL_MS);
    return () => {
      alive = false;
      clearInterval(timer);
    };
  }, [vpnState, isHomeView, isRendererVisible, isMountedRef]);

  return {
    vpnState,
    vpnActionNotice,
    vpnError,
    isVpnActionInFlight,
    connectedAtMs,
    connectedDurationSeconds,
    trafficSnapshot,
    trafficSamples,
    activeMixedPort,
    toggleVpnConnection,
    startVpnConnection,
    resetVpnState,
    dismissVpnActionNotice,
    dismissVpnError,
  };
}

export type VpnController = ReturnType<typeof useVpnController>;
