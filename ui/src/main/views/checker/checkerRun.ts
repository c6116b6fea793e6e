// One run of the connectivity test: local addresses through STUN, timed page
// requests per site, then the exit address each service sees.

import {
  EXIT_TRACE_CONCURRENCY, PROBES_PER_SITE, REACHABILITY_CONCURRENCY, STUN_BATCH_SIZE, STUN_GATHER_TIMEOUT_MS,
  STUN_SERVER_LIMIT, appendMarker, averageProbeMs, canonicalIpAddress, fillProbeSamples, initialLocalAddress,
  isIpv4Text, isIpv6Text, localAddressWithStatus, majorityAddress, mergeIspNames, parseExitServices,
  parseReachabilitySites, parseSrflxCandidate, parseStunServers, probeLevel,
  type ExitRouteRow, type LocalAddressState, type ProbeSample, type ReachabilityRow, type ValueStatus,
} from "./checkerModel";

export interface CheckerChannels {
  getConfig(filename: string): Promise<unknown>;
  trace(url: string): Promise<Record<string, unknown>>;
  probe(url: string): Promise<Record<string, unknown>>;
  lookupIp(ip: string): Promise<Record<string, unknown>>;
  lookupIpv6(): Promise<Record<string, unknown>>;
}

interface Envelope {
  ok?: unknown;
  data?: unknown;
  error?: { message?: unknown } | null;
}

/** A good reply gives its data; anything else becomes a failure. */
export function unwrapReply<T = unknown>(reply: unknown): T {
  const envelope = (reply ?? {}) as Envelope;
  if (envelope.ok === true) return envelope.data as T;
  const message = envelope.error && typeof envelope.error.message === "string" && envelope.error.message ? envelope.error.message : "IPC request failed";
  throw new Error(message);
}

interface CheckerNamespace {
  getConfig(p: { filename: string }): Promise<unknown>;
  trace(p: { url: string }): Promise<unknown>;
  probe(p: { url: string }): Promise<unknown>;
  lookupIp(p: { ip: string }): Promise<unknown>;
  lookupIpv6(): Promise<unknown>;
}

/** The checker channels of the page bridge, or null outside the application window. */
export function channelsFromBridge(app: unknown): CheckerChannels | null {
  const checker = (app as { checker?: Partial<CheckerNamespace> } | undefined)?.checker;
  if (!checker || typeof checker.getConfig !== "function" || typeof checker.trace !== "function" || typeof checker.probe !== "function"
    || typeof checker.lookupIp !== "function" || typeof checker.lookupIpv6 !== "function") return null;
  const c = checker as CheckerNamespace;
  const record = (v: unknown) => (typeof v === "object" && v !== null ? (v as Record<string, unknown>) : {});
  return {
    getConfig: async (filename) => unwrapReply(await c.getConfig({ filename })),
    trace: async (url) => record(unwrapReply(await c.trace({ url }))),
    probe: async (url) => record(unwrapReply(await c.probe({ url }))),
    lookupIp: async (ip) => record(unwrapReply(await c.lookupIp({ ip }))),
    lookupIpv6: async () => record(unwrapReply(await c.lookupIpv6())),
  };
}

/** The part of RTCPeerConnection the address discovery uses. */
export interface PeerLike {
  onicecandidate: ((event: { candidate: { candidate: string } | null }) => void) | null;
  onicecandidateerror: ((event: unknown) => void) | null;
  createDataChannel(label: string): unknown;
  createOffer(): Promise<unknown>;
  setLocalDescription(description: unknown): Promise<void>;
  close(): void;
}

export type PeerFactory = (config: { iceServers: { urls: string }[] }) => PeerLike;

export function browserPeerFactory(): PeerFactory | null {
  const Ctor = (globalThis as { RTCPeerConnection?: new (config: unknown) => PeerLike }).RTCPeerConnection;
  return typeof Ctor === "function" ? (config) => new Ctor(config) : null;
}

export function discoverStunAddresses(url: string, createPeer: PeerFactory, timeoutMs = STUN_GATHER_TIMEOUT_MS): Promise<string[]> {
  let peer: PeerLike;
  try {
    peer = createPeer({ iceServers: [{ urls: url }] });
  } catch {
    return Promise.resolve([]);
  }
  return new Promise((resolve) => {
    const found = new Map<string, string>();
    let done = false;
    const finish = () => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      peer.onicecandidate = null;
      peer.onicecandidateerror = null;
      try {
        peer.close();
      } catch {
        // already closed
      }
      resolve([...found.values()]);
    };
    const timer = setTimeout(finish, timeoutMs);
    peer.onicecandidate = (event) => {
      if (!event.candidate) {
        finish();
        return;
      }
      const address = parseSrflxCandidate(event.candidate.candidate ?? "");
      // A Map keeps the order of first sight; a later candidate only updates the text.
      if (address) found.set(canonicalIpAddress(address), address);
    };
    peer.onicecandidateerror = () => {};
    try {
      peer.createDataChannel("stun-ip-check");
      peer.createOffer().then((offer) => peer.setLocalDescription(offer)).catch(finish);
    } catch {
      finish();
    }
  });
}

export interface CheckerState {
  ipv4: LocalAddressState;
  ipv6: LocalAddressState;
  reachability: ReachabilityRow[];
  exits: ExitRouteRow[];
  errorNotice: "tovanBridge" | "loadConfig" | null;
  /** The web view has no peer connections: the STUN part of the local test cannot run. */
  stunUnavailable: boolean;
}

export function initialCheckerState(): CheckerState {
  return { ipv4: initialLocalAddress(), ipv6: initialLocalAddress(), reachability: [], exits: [], errorNotice: null, stunUnavailable: false };
}

export interface RunContext {
  channels: CheckerChannels | null;
  createPeer: PeerFactory | null;
  /** Applies a change to the view's state; never called once the run is cancelled. */
  update: (change: (state: CheckerState) => CheckerState) => void;
  isCancelled: () => boolean;
  unknownText: string;
  stunTimeoutMs?: number;
}

interface LookupAnswer {
  asn: string;
  isp: string;
  country: string;
  countryCode: string;
  region: string;
}

async function inBatches<T>(items: T[], size: number, work: (item: T) => Promise<void>, isCancelled: () => boolean) {
  for (let i = 0; i < items.length; i += size) {
    if (isCancelled()) return;
    await Promise.all(items.slice(i, i + size).map(work));
  }
}

export async function runChecker(ctx: RunContext): Promise<void> {
  const { channels, isCancelled } = ctx;
  const update = (change: (state: CheckerState) => CheckerState) => {
    if (!isCancelled()) ctx.update(change);
  };
  update(() => initialCheckerState());
  if (!channels) {
    update((s) => ({ ...s, ipv4: localAddressWithStatus("unavailable"), ipv6: localAddressWithStatus("unavailable"), errorNotice: "tovanBridge" }));
    return;
  }
  const unknown = ctx.unknownText;
  const lookups = new Map<string, Promise<LookupAnswer | null>>();
  const lookup = (ip: string): Promise<LookupAnswer | null> => {
    let pending = lookups.get(ip);
    if (!pending) {
      pending = channels.lookupIp(ip).then(
        (data) => {
          const text = (v: unknown) => (typeof v === "string" ? v.trim() : "");
          const ispName = text(data.isp) || text(data.organization);
          return {
            asn: text(data.asn) || (typeof data.asn === "number" ? String(data.asn) : ""),
            isp: mergeIspNames(ispName, data.asnOrganization),
            country: text(data.country),
            countryCode: text(data.countryCode),
            region: text(data.region),
          };
        },
        () => null,
      );
      lookups.set(ip, pending);
    }
    return pending;
  };

  // Local addresses.
  await discoverLocalAddresses(ctx, channels, lookup, update, unknown);
  if (isCancelled()) return;

  // Reachability.
  let sites: ReachabilityRow[];
  try {
    sites = parseReachabilitySites(await channels.getConfig("reachable.json"));
  } catch {
    update((s) => ({ ...s, reachability: [{ id: "reachable:error", name: "-", logo: "", testUrl: "", probes: [], averageMs: null, status: "failed" }] }));
    sites = [];
  }
  if (isCancelled()) return;
  if (sites.length > 0) {
    update((s) => ({ ...s, reachability: sites }));
    const patchRow = (id: string, change: (row: ReachabilityRow) => ReachabilityRow) =>
      update((s) => ({ ...s, reachability: s.reachability.map((r) => (r.id === id ? change(r) : r)) }));
    await inBatches(sites, REACHABILITY_CONCURRENCY, async (site) => {
      if (!site.testUrl) {
        patchRow(site.id, (r) => ({ ...r, probes: [], averageMs: null, status: "unavailable" }));
        return;
      }
      const samples: ProbeSample[] = [];
      let answered = 0;
      for (let i = 0; i < PROBES_PER_SITE; i += 1) {
        if (isCancelled()) return;
        let sample: ProbeSample;
        try {
          const data = await channels.probe(appendMarker(site.testUrl, "_checker_probe"));
          const duration = Math.round(Number(data.durationMs));
          if (!Number.isFinite(duration)) throw new Error("no duration");
          sample = { duration, level: probeLevel(duration) };
          answered += 1;
        } catch {
          sample = { duration: null, level: "high" };
        }
        samples.push(sample);
        const live = [...samples];
        patchRow(site.id, (r) => ({ ...r, probes: live }));
      }
      const filled = fillProbeSamples(samples);
      patchRow(site.id, (r) => answered > 0
        ? { ...r, probes: filled, averageMs: averageProbeMs(samples), status: "ready" }
        : { ...r, probes: filled, averageMs: null, status: "unreachable" });
    }, isCancelled);
  }
  if (isCancelled()) return;

  // Exit routes.
  let services: ExitRouteRow[];
  try {
    services = parseExitServices(await channels.getConfig("split.json"));
  } catch {
    update((s) => ({
      ...s,
      errorNotice: "loadConfig",
      exits: [{ id: "split:error", name: "-", trace: "", logo: "", ip: "", isp: "", country: "", countryCode: "", ipStatus: "failed", ispStatus: "failed", countryStatus: "failed" }],
    }));
    return;
  }
  if (isCancelled()) return;
  update((s) => ({ ...s, exits: services }));
  const patchExit = (id: string, change: Partial<ExitRouteRow>) =>
    update((s) => ({ ...s, exits: s.exits.map((r) => (r.id === id ? { ...r, ...change } : r)) }));
  const allExit = (status: ValueStatus): Partial<ExitRouteRow> => ({ ipStatus: status, ispStatus: status, countryStatus: status });
  await inBatches(services, EXIT_TRACE_CONCURRENCY, async (service) => {
    if (!service.trace) {
      patchExit(service.id, allExit("unavailable"));
      return;
    }
    let ip = "";
    let loc = "";
    try {
      const data = await channels.trace(appendMarker(service.trace, "_checker_nonce"));
      ip = typeof data.ip === "string" ? data.ip.trim() : "";
      loc = typeof data.loc === "string" ? data.loc.trim() : "";
    } catch {
      ip = "";
    }
    if (!ip) {
      patchExit(service.id, allExit("failed"));
      return;
    }
    patchExit(service.id, { ip, ipStatus: "ready" });
    const answer = await lookup(ip);
    if (!answer) {
      patchExit(service.id, { ispStatus: "failed", countryStatus: "failed" });
      return;
    }
    patchExit(service.id, {
      isp: answer.isp || unknown,
      country: answer.country || unknown,
      countryCode: answer.countryCode || loc,
      ispStatus: "ready",
      countryStatus: "ready",
    });
  }, isCancelled);
}

async function discoverLocalAddresses(
  ctx: RunContext,
  channels: CheckerChannels,
  lookup: (ip: string) => Promise<LookupAnswer | null>,
  update: RunContext["update"],
  unknown: string,
): Promise<void> {
  const bothFailed = () => update((s) => ({ ...s, ipv4: localAddressWithStatus("failed"), ipv6: localAddressWithStatus("failed") }));
  // A web view without peer connections cannot ask a STUN server: nothing failed,
  // that part of the test is not possible here. The core's own IPv6 lookup still runs.
  const createPeer = ctx.createPeer;
  if (!createPeer) update((s) => ({ ...s, stunUnavailable: true, ipv4: localAddressWithStatus("unsupported") }));
  // Without a server list the STUN part fails; the core's lookup still runs then as well.
  let servers: string[] = [];
  if (createPeer) {
    let document: unknown = null;
    try {
      document = await channels.getConfig("stun.json");
    } catch {
      // no list
    }
    if (ctx.isCancelled()) return;
    servers = parseStunServers(document);
  }
  const collected: string[] = [];
  let answered = 0;
  for (let i = 0; createPeer && i < servers.length && answered < STUN_SERVER_LIMIT; i += STUN_BATCH_SIZE) {
    if (ctx.isCancelled()) return;
    const batch = servers.slice(i, i + STUN_BATCH_SIZE);
    const answers = await Promise.all(batch.map((url) => discoverStunAddresses(url, createPeer, ctx.stunTimeoutMs)));
    for (const addresses of answers) {
      if (answered >= STUN_SERVER_LIMIT) break;
      if (addresses.length === 0) continue;
      answered += 1;
      collected.push(...addresses);
    }
  }
  if (ctx.isCancelled()) return;
  const ipv4 = majorityAddress(collected.filter(isIpv4Text));
  let ipv6 = majorityAddress(collected.filter(isIpv6Text));
  try {
    const data = await channels.lookupIpv6();
    const echoed = typeof data.ip === "string" ? data.ip.trim() : "";
    if (isIpv6Text(echoed)) ipv6 = echoed;
  } catch {
    // keep what STUN found
  }
  if (ctx.isCancelled()) return;
  if (!ipv4 && !ipv6) {
    if (createPeer) bothFailed();
    else update((s) => ({ ...s, ipv6: localAddressWithStatus("unsupported") }));
    return;
  }
  update((s) => ({
    ...s,
    ipv4: ipv4 ? { ...s.ipv4, ip: ipv4, ipStatus: "ready" } : localAddressWithStatus(createPeer ? "failed" : "unsupported"),
    ipv6: ipv6 ? { ...s.ipv6, ip: ipv6, ipStatus: "ready" } : localAddressWithStatus("unsupported"),
  }));
  const fill = async (family: "ipv4" | "ipv6", ip: string) => {
    const answer = await lookup(ip);
    update((s) => {
      const current = s[family];
      const next: LocalAddressState = answer
        ? {
          ...current,
          asn: answer.asn || unknown, isp: answer.isp || unknown, country: answer.country || unknown,
          countryCode: answer.countryCode, region: answer.region,
          asnStatus: "ready", ispStatus: "ready", countryStatus: "ready", regionStatus: answer.region ? "ready" : "unsupported",
        }
        : { ...current, asnStatus: "failed", ispStatus: "failed", countryStatus: "failed", regionStatus: "failed" };
      return { ...s, [family]: next };
    });
  };
  await Promise.all([ipv4 ? fill("ipv4", ipv4) : null, ipv6 ? fill("ipv6", ipv6) : null]);
}
