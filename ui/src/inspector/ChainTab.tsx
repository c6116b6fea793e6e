import { useEffect, useRef, useState } from "react";
import { useMountedRef } from "../shared/mounted";
import { describeIpcError, useI18n } from "../shared";
import { isIpv6Literal, isUsablePlainHost } from "../shared/hostName";
import { buildNodeList, normalizeSelection, normalizeSessionPackages, packageIndexBySid } from "../shared/selection";
import type { OutboundNameMap } from "./labels";

export type ChainMode = "none" | "warp" | "custom";
const PROTOCOLS = [
  ["socks5", "SOCKS5"],
  ["http", "HTTP"],
  ["https", "HTTPS"],
  ["shadowsocks", "Shadowsocks"],
] as const;
const METHODS = [
  "aes-256-gcm",
  "aes-128-gcm",
  "chacha20-ietf-poly1305",
  "2022-blake3-aes-128-gcm",
  "2022-blake3-aes-256-gcm",
];

export interface ChainForm {
  mode: ChainMode;
  protocol: string;
  server: string;
  port: string;
  username: string;
  password: string;
  method: string;
}

const DEFAULT_FORM: ChainForm = {
  mode: "none",
  protocol: "socks5",
  server: "",
  port: "1080",
  username: "",
  password: "",
  method: "aes-256-gcm",
};

const str = (value: unknown, fallback: string) => (typeof value === "string" ? value : fallback);

export function formFromSettings(data: Record<string, unknown> | null | undefined): ChainForm {
  const s = data ?? {};
  const mode = s.proxyChainMode === "warp" || s.proxyChainMode === "custom" ? s.proxyChainMode : "none";
  return {
    mode,
    protocol: str(s.proxyChainCustomProtocol, DEFAULT_FORM.protocol),
    server: str(s.proxyChainCustomServer, ""),
    port: typeof s.proxyChainCustomPort === "number" ? String(s.proxyChainCustomPort) : DEFAULT_FORM.port,
    username: str(s.proxyChainCustomUsername, ""),
    password: str(s.proxyChainCustomPassword, ""),
    method: str(s.proxyChainCustomMethod, DEFAULT_FORM.method),
  };
}

/** The port the form would save: an empty field means 1080; null when the text is no port. */
export function chainPortValue(text: string): number | null {
  const trimmed = text.trim();
  if (trimmed === "") return 1080;
  if (!/^\d{1,5}$/.test(trimmed)) return null;
  const port = Number(trimmed);
  return port >= 1 && port <= 65535 ? port : null;
}

/** Whether the server field holds a host the engine can reach: an IP address ("[v6]" too) or a domain name. */
export function isChainServer(text: string): boolean {
  const host = text.trim();
  if (host.startsWith("[") && host.endsWith("]")) return isIpv6Literal(host.slice(1, -1));
  return isUsablePlainHost(host);
}

/** The fields the form refuses to save: always checked in the custom mode, where they are shown. */
export function chainFormErrors(form: ChainForm): { server: "required" | "invalid" | null; port: boolean } {
  if (form.mode !== "custom") return { server: null, port: false };
  const server = isChainServer(form.server) ? null : form.server.trim() === "" ? "required" : "invalid";
  return { server, port: chainPortValue(form.port) === null };
}

/**
 * The one settings write of the form: all seven chain keys in every mode. A field the form would
 * refuse, left in the hidden fields of another mode, is never saved: the stored value is sent.
 */
export function chainSettingsPatch(form: ChainForm, stored: ChainForm = DEFAULT_FORM): Record<string, unknown> {
  const server = form.server.trim();
  const keepServer = server !== "" && !isChainServer(server);
  return {
    proxyChainMode: form.mode,
    proxyChainCustomProtocol: form.protocol,
    proxyChainCustomServer: keepServer ? stored.server : server,
    proxyChainCustomPort: chainPortValue(form.port) ?? chainPortValue(stored.port) ?? 1080,
    proxyChainCustomUsername: form.username.trim(),
    proxyChainCustomPassword: form.password,
    proxyChainCustomMethod: form.method.trim(),
  };
}

/**
 * The node the engine uses, named as the main window names it: in the selected package (the
 * first when none matches), the stored node when that package holds it, else its first node.
 * A stored id that no package of the signed-in account holds is never shown. "" without nodes.
 */
export function effectiveRelayName(selectionData: unknown, packagesData: unknown, names: OutboundNameMap): string {
  const selection = normalizeSelection(selectionData);
  const { packages } = normalizeSessionPackages(packagesData);
  const pkg = packages[packageIndexBySid(packages, selection.productSid)];
  const nodes = buildNodeList(pkg, {}, null, { unnamedNode: "", noTag: "" });
  const node = nodes.find((n) => n.id === selection.nodeId) ?? nodes[0];
  if (!node) return "";
  return node.name || names[node.id] || node.id;
}

/** The landing hop as saved: "SOCKS5://proxy.example.com:1080", an IPv6 host in brackets. */
export function landingTitle(form: ChainForm): string {
  const server = form.server.trim();
  const host = server.includes(":") && !server.startsWith("[") ? `[${server}]` : server;
  return `${form.protocol.toUpperCase()}://${host || "..."}:${form.port}`;
}

export function ChainTab({ outboundNames }: { outboundNames: OutboundNameMap }) {
  const { t, locale } = useI18n();
  const [form, setForm] = useState<ChainForm>(DEFAULT_FORM);
  // What the core holds: the topology draws it, never the unsaved form.
  const [stored, setStored] = useState<ChainForm>(DEFAULT_FORM);
  const [saving, setSaving] = useState(false);
  const [saved, setSaved] = useState(false);
  // A refused save or test stays on screen, beside its button, until the user acts again.
  const [saveError, setSaveError] = useState<unknown>(null);
  const [testError, setTestError] = useState<unknown>(null);
  const [serverError, setServerError] = useState<"required" | "invalid" | null>(null);
  const [portError, setPortError] = useState(false);
  const [relayName, setRelayName] = useState<string | null>(null);
  const [testing, setTesting] = useState(false);
  // The last test's answer per hop; "failed" is a hop the test reached that gave no latency.
  const [latency, setLatency] = useState<{ main: HopLatency; chain: HopLatency }>({ main: null, chain: null });
  const [lastTested, setLastTested] = useState<string | null>(null);
  const mounted = useMountedRef();
  const savingRef = useRef(false);

  useEffect(() => {
    const app = window.app;
    if (!app) return;
    void app.settings
      .get()
      .then((reply) => {
        if (!mounted.current || !reply?.ok) return;
        const record = formFromSettings(reply.data as Record<string, unknown>);
        setStored(record);
        setForm(record);
      })
      .catch(() => undefined);
    const readRelay = () =>
      void Promise.all([app.selection.get(), app.auth.getSessionPackages()])
        .then(([selection, packages]) => {
          if (!mounted.current) return;
          setRelayName(effectiveRelayName(selection?.ok ? selection.data : null, packages?.ok ? packages.data : null, outboundNames));
        })
        .catch(() => undefined);
    readRelay();
    // Another window can change the chain or the node: the topology follows what is stored.
    let offSettings = () => {};
    let offSelection = () => {};
    try {
      offSettings = app.settings.onChange((payload) => {
        if (mounted.current && payload && typeof payload.settings === "object" && payload.settings !== null)
          setStored(formFromSettings(payload.settings as unknown as Record<string, unknown>));
      });
      offSelection = app.selection.onChange(() => readRelay());
    } catch {
      // a bridge without events: the tab shows what it read
    }
    return () => {
      offSettings();
      offSelection();
    };
  }, [outboundNames]);

  const update = (patch: Partial<ChainForm>) => {
    setForm((current) => ({ ...current, ...patch }));
    setSaveError(null);
    if (patch.server !== undefined) setServerError(null);
    if (patch.port !== undefined) setPortError(false);
  };

  const save = async () => {
    if (savingRef.current || !window.app) return;
    const errors = chainFormErrors(form);
    if (errors.server || errors.port) {
      setServerError(errors.server);
      setPortError(errors.port);
      return;
    }
    savingRef.current = true;
    setSaving(true);
    setSaved(false);
    setSaveError(null);
    const patch = chainSettingsPatch(form, stored);
    try {
      const reply = await window.app.settings.set(patch);
      if (!mounted.current) return;
      if (reply?.ok) {
        // The core answers with what it stored; only a record that holds what was sent is a save.
        const record = (reply.data ?? {}) as Record<string, unknown>;
        const storedForm = formFromSettings(record);
        setStored(storedForm);
        setForm(storedForm);
        if (Object.entries(patch).every(([key, value]) => record[key] === value)) {
          setSaved(true);
          setTimeout(() => mounted.current && setSaved(false), 2000);
        } else {
          setSaveError({ message: "settings.proxyChain.notSaved" });
        }
      } else setSaveError(reply?.error ?? null);
    } catch {
      if (mounted.current) setSaveError({ message: "common.failed" });
    } finally {
      savingRef.current = false;
      if (mounted.current) setSaving(false);
    }
  };

  const test = async () => {
    if (testing || !window.app) return;
    setTesting(true);
    setTestError(null);
    setLatency({ main: null, chain: null });
    // The landing hop is only measured when a chain was configured as the test began.
    const chained = stored.mode !== "none";
    try {
      const reply = await window.app.checker.proxyChainLatency();
      if (!mounted.current) return;
      if (reply?.ok) {
        const data = reply.data as { mainLatencyMs?: unknown; chainLatencyMs?: unknown };
        const measured = (value: unknown): HopLatency => (typeof value === "number" && Number.isFinite(value) ? value : "failed");
        setLatency({ main: measured(data?.mainLatencyMs), chain: chained ? measured(data?.chainLatencyMs) : null });
        setLastTested(new Date().toLocaleTimeString(locale));
      } else setTestError(reply?.error ?? null);
    } catch {
      if (mounted.current) setTestError({ message: "common.failed" });
    } finally {
      if (mounted.current) setTesting(false);
    }
  };

  const relay = relayName === null ? t("settings.proxyChain.relayPending") : relayName === "" ? t("settings.proxyChain.relayDirect") : relayName;
  const failureText = (failure: unknown) => describeIpcError(failure, { t });
  const exitHop =
    stored.mode === "warp"
      ? { icon: "fa-brands fa-cloudflare", title: "Cloudflare WARP" }
      : stored.mode === "custom"
        ? { icon: "fa-solid fa-shield-halved", title: landingTitle(stored) }
        : { icon: "fa-solid fa-arrow-right", title: t("settings.proxyChain.mode.none") };

  const modes: Array<{ id: ChainMode; title: string; desc: string }> = [
    { id: "none", title: t("settings.proxyChain.mode.none"), desc: t("settings.proxyChain.modeNoneDesc") },
    { id: "warp", title: t("settings.proxyChain.mode.warp"), desc: t("settings.proxyChain.warp.hint") },
    { id: "custom", title: t("settings.proxyChain.mode.custom"), desc: t("settings.proxyChain.customDesc") },
  ];

  return (
    <div className="insp-tab insp-chain-tab">
      <section className="insp-card">
        <div className="insp-tab-head">
          <h2>{t("settings.proxyChain.topologyTitle")}</h2>
          <div className="insp-tab-actions">
            {testError !== null && (
              <span className="insp-inline-error" role="alert">
                {failureText(testError)}
              </span>
            )}
            {lastTested && (
              <span className="insp-muted">
                {t("settings.proxyChain.lastTested")}: {lastTested}
              </span>
            )}
            <button type="button" className="insp-secondary-btn" disabled={testing} onClick={() => void test()}>
              <i className={`fa-solid ${testing ? "fa-spinner fa-spin" : "fa-bolt"}`} aria-hidden="true" />
              {testing ? t("checker.status.loading") : t("settings.proxyChain.testBtn")}
            </button>
          </div>
        </div>
        <div className="insp-chain-diagram">
          <ChainHop icon="fa-solid fa-laptop" title={t("settings.proxyChain.nodeClient")} tag={t("settings.proxyChain.tagClient")} />
          <ChainHop
            icon="fa-solid fa-server"
            title={relay}
            tag={t("settings.proxyChain.nodeMain")}
            latency={latency.main}
            noAnswer={t("settings.proxyChain.noAnswer")}
          />
          <ChainHop
            icon={exitHop.icon}
            title={exitHop.title}
            tag={stored.mode === "none" ? t("settings.proxyChain.directOut") : t("settings.proxyChain.nodeDetour")}
            latency={stored.mode === "none" ? null : latency.chain}
            noAnswer={t("settings.proxyChain.noAnswer")}
          />
          <ChainHop icon="fa-solid fa-globe" title={t("settings.proxyChain.nodeTarget")} tag={t("settings.proxyChain.tagInternet")} last />
        </div>
      </section>
      <section className="insp-card">
        <h2>{t("settings.proxyChain.configTitle")}</h2>
        <div className="insp-chain-modes" role="radiogroup">
          {modes.map((mode) => (
            <label className={`insp-mode-card${form.mode === mode.id ? " is-active" : ""}`} key={mode.id}>
              <input
                type="radio"
                name="proxyChainMode"
                value={mode.id}
                checked={form.mode === mode.id}
                onChange={() => update({ mode: mode.id })}
              />
              <span>
                <strong>{mode.title}</strong>
                <small>{mode.desc}</small>
              </span>
            </label>
          ))}
        </div>
        {form.mode === "custom" && (
          <div className="insp-chain-form">
            <label>
              {t("settings.proxyChain.custom.protocol")}
              <select value={form.protocol} onChange={(e) => update({ protocol: e.target.value })} name="protocol">
                {PROTOCOLS.map(([value, label]) => (
                  <option value={value} key={value}>
                    {label}
                  </option>
                ))}
              </select>
            </label>
            <label className={serverError ? "has-error" : ""}>
              {t("settings.proxyChain.custom.server")}
              <input
                name="server"
                value={form.server}
                placeholder={t("settings.proxyChain.custom.server.placeholder")}
                onChange={(e) => update({ server: e.target.value })}
                aria-invalid={serverError !== null}
              />
              {serverError && (
                <span className="insp-inline-error" role="alert">
                  {t(`settings.proxyChain.custom.server.${serverError}`)}
                </span>
              )}
            </label>
            <label className={portError ? "has-error" : ""}>
              {t("settings.proxyChain.custom.port")}
              {/* Plain text: a number field would hand over "" for "abc", which reads as the default port. */}
              <input
                name="port"
                inputMode="numeric"
                value={form.port}
                onChange={(e) => update({ port: e.target.value })}
                aria-invalid={portError}
              />
              {portError && (
                <span className="insp-inline-error" role="alert">
                  {t("settings.proxyChain.custom.port.invalid")}
                </span>
              )}
            </label>
            {form.protocol !== "shadowsocks" ? (
              <label>
                {t("settings.proxyChain.custom.username")}
                <input
                  name="username"
                  value={form.username}
                  placeholder={t("settings.proxyChain.custom.username.placeholder")}
                  onChange={(e) => update({ username: e.target.value })}
                />
              </label>
            ) : (
              <label>
                {t("settings.proxyChain.custom.method")}
                <select name="method" value={form.method} onChange={(e) => update({ method: e.target.value })}>
                  {METHODS.map((method) => (
                    <option value={method} key={method}>
                      {method}
                    </option>
                  ))}
                </select>
              </label>
            )}
            <label>
              {t("settings.proxyChain.custom.password")}
              <input
                name="password"
                type="password"
                value={form.password}
                placeholder={t("settings.proxyChain.custom.password.placeholder")}
                onChange={(e) => update({ password: e.target.value })}
              />
            </label>
          </div>
        )}
        <div className="insp-chain-footer">
          {saveError !== null && (
            <span className="insp-inline-error" role="alert">
              {failureText(saveError)}
            </span>
          )}
          {saved && <span className="insp-inline-ok">{t("settings.proxyChain.saved")}</span>}
          <button type="button" className="insp-primary-btn" disabled={saving} onClick={() => void save()}>
            {saving ? t("settings.loading.text") : t("settings.proxyChain.saveBtn")}
          </button>
        </div>
      </section>
    </div>
  );
}

type HopLatency = number | "failed" | null;

function ChainHop(props: { icon: string; title: string; tag: string; latency?: HopLatency; noAnswer?: string; last?: boolean }) {
  return (
    <>
      <div className="insp-chain-hop">
        <i className={props.icon} aria-hidden="true" />
        <strong title={props.title}>{props.title}</strong>
        <small>{props.tag}</small>
        {typeof props.latency === "number" && <em>{props.latency}ms</em>}
        {props.latency === "failed" && <em className="is-failed">{props.noAnswer}</em>}
      </div>
      {!props.last && <i className="fa-solid fa-chevron-right insp-chain-arrow" aria-hidden="true" />}
    </>
  );
}
