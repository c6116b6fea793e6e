import { memo, useEffect, useMemo, useState, type Dispatch } from "react";
import { Virtuoso } from "react-virtuoso";
import { getDomain } from "tldts";
import { useI18n } from "../shared";
import {
  INTERVAL_OPTIONS,
  SORT_OPTIONS,
  filterConnections,
  groupConnectionsByProcess,
  resolveProcessIdentity,
  sortConnections,
  type ConnectionsAction,
  type InspectorConnectionsState,
  type LiveConnection,
} from "./connectionsState";
import {
  formatByteRate,
  formatByteSize,
  formatEndpoint,
  formatOutboundLabel,
  formatRelativeTime,
  formatRuleLabel,
  type OutboundNameMap,
} from "./labels";
import { ProcessIcon } from "./ProcessIcon";
import { copyTextToClipboard } from "../shared/clipboard";

type Translate = ReturnType<typeof useI18n>["t"];

export function destinationOf(record: LiveConnection): string {
  const m = record.metadata ?? {};
  return m.host || m.sniffHost || formatEndpoint(m.destinationIp, m.destinationPort as string | number | null) || "";
}

function outboundTagOf(record: LiveConnection): string {
  const chains = Array.isArray(record.chains) ? record.chains : [];
  return record.outbound || chains[chains.length - 1] || chains[0] || "";
}

/** The copyable routing rules offered for a record's host and destination address. */
export function ruleSuggestions(host: string | null | undefined, destinationIp: string | null | undefined) {
  const rules: Array<{ kind: "suffix" | "domain" | "cidr"; text: string }> = [];
  const name = (host ?? "").trim();
  if (name) {
    const domain = getDomain(name, { allowPrivateDomains: true }) || name;
    rules.push({ kind: "suffix", text: `DOMAIN-SUFFIX,${domain}` });
    if (domain !== name) rules.push({ kind: "domain", text: `DOMAIN,${name}` });
  }
  const ip = (destinationIp ?? "").trim();
  if (ip) rules.push({ kind: "cidr", text: `IP-CIDR,${ip}/${ip.includes(":") ? 128 : 32}` });
  return rules;
}

function CopyButton({ text, label, tooltip, t }: { text: string; label: string; tooltip: string; t: Translate }) {
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    if (!copied) return;
    const timer = setTimeout(() => setCopied(false), 1500);
    return () => clearTimeout(timer);
  }, [copied]);
  return (
    <button
      type="button"
      className="insp-rule-btn"
      title={tooltip}
      onClick={() => void copyTextToClipboard(text).then((ok) => ok && setCopied(true))}
    >
      {copied ? t("connections.modal.copied") : label}
    </button>
  );
}

interface CardProps {
  record: LiveConnection;
  closed: boolean;
  hideProcess?: boolean;
  outboundNames: OutboundNameMap;
  now: number;
  onOpen: (record: LiveConnection) => void;
  onClose: (id: string) => void;
  onRemove: (id: string) => void;
}

const ConnectionCard = memo(function ConnectionCard(props: CardProps) {
  const { t } = useI18n();
  const { record, closed } = props;
  const m = record.metadata ?? {};
  const identity = resolveProcessIdentity(m.process, m.processPath, m.sourceIp);
  const network = typeof m.network === "string" && m.network ? m.network : "";
  const tag = outboundTagOf(record);
  const rule = formatRuleLabel(record.rule, record.rulePayload, t);
  const rates = record.uploadRateBytes > 0 || record.downloadRateBytes > 0;
  return (
    <div
      className={`insp-conn-card${closed ? " is-closed" : ""}`}
      data-id={record.id}
      data-host={destinationOf(record)}
      onClick={() => props.onOpen(record)}
    >
      {!props.hideProcess && <ProcessIcon processName={identity.iconKey} processPath={m.processPath ?? ""} size={48} />}
      <div className="insp-conn-main">
        <div className="insp-conn-title">
          {!props.hideProcess && (
            <>
              <span className="insp-conn-process" title={m.processPath || identity.displayName}>
                {identity.displayName}
              </span>
              <span className="insp-conn-arrow">→</span>
            </>
          )}
          <span className="insp-conn-dest">{destinationOf(record) || t("connections.item.unknownDest")}</span>
        </div>
        <div className="insp-conn-chips">
          <span className="insp-chip is-network" title={network || "tcp"}>
            {(network || "tcp").toUpperCase()}
          </span>
          <span className="insp-chip is-outbound" title={`${t("connections.modal.sourcePrefix")}${tag}`}>
            {formatOutboundLabel(tag, props.outboundNames, t)}
          </span>
          <span className="insp-chip" title={t("connections.item.totalTraffic")}>
            ↑ {formatByteSize(record.uploadBytes)} ↓ {formatByteSize(record.downloadBytes)}
          </span>
          {rates && (
            <span className="insp-chip is-rate" title={t("connections.item.realtimeSpeed")}>
              ↑ {formatByteRate(record.uploadRateBytes)} ↓ {formatByteRate(record.downloadRateBytes)}
            </span>
          )}
          {rule.display && (
            <span className="insp-chip is-rule" title={rule.tooltip}>
              {rule.display}
            </span>
          )}
        </div>
      </div>
      <div className="insp-conn-side">
        <span className="insp-conn-time">{formatRelativeTime(record.startedAt, t, props.now)}</span>
        {closed ? (
          <button
            type="button"
            className="insp-icon-btn"
            data-action="delete-record"
            title={t("connections.item.deleteHistory")}
            onClick={(e) => {
              e.stopPropagation();
              props.onRemove(record.id);
            }}
          >
            <i className="fa-solid fa-trash-can" aria-hidden="true" />
          </button>
        ) : (
          <button
            type="button"
            className="insp-icon-btn is-danger"
            data-action="close-connection"
            title={t("connections.item.disconnect")}
            onClick={(e) => {
              e.stopPropagation();
              props.onClose(record.id);
            }}
          >
            <i className="fa-solid fa-xmark" aria-hidden="true" />
          </button>
        )}
      </div>
    </div>
  );
});

function DetailModal(props: {
  record: LiveConnection;
  outboundNames: OutboundNameMap;
  onDismiss: () => void;
  onCloseConnection: (id: string) => void;
}) {
  const { t, locale } = useI18n();
  const [raw, setRaw] = useState(false);
  const { record } = props;
  const m = record.metadata ?? {};
  const identity = resolveProcessIdentity(m.process, m.processPath, m.sourceIp);
  const host = m.host || m.sniffHost || "";
  const rule = formatRuleLabel(record.rule, record.rulePayload, t);
  const chains = Array.isArray(record.chains) ? record.chains : [];
  const started = record.startedAt ? new Date(record.startedAt) : null;
  const dash = "—";
  const suggestions = ruleSuggestions(host, m.destinationIp);
  const button = (kind: "suffix" | "domain" | "cidr") => {
    const rule = suggestions.find((item) => item.kind === kind);
    if (!rule) return null;
    const tooltip =
      kind === "suffix"
        ? t("connections.modal.copyDomainSuffix")
        : kind === "domain"
          ? t("connections.modal.copyDomainFull")
          : t("connections.modal.copyIpCidr");
    return <CopyButton key={kind} text={rule.text} label={`+ ${rule.text}`} tooltip={tooltip} t={t} />;
  };
  const rows: Array<[string, React.ReactNode] | null> = [
    [t("connections.modal.host"), <>{host || dash} {button("suffix")} {button("domain")}</>],
    [t("connections.modal.destIpPort"), <>{formatEndpoint(m.destinationIp, m.destinationPort as string) || dash} {button("cidr")}</>],
    [t("connections.modal.srcIpPort"), formatEndpoint(m.sourceIp, m.sourcePort as string) || dash],
    [t("connections.modal.process"), identity.displayName || dash],
    m.processPath ? [t("connections.modal.processPath"), m.processPath] : null,
    [
      t("connections.modal.protocol"),
      `${(typeof m.network === "string" && m.network ? m.network : "tcp").toUpperCase()}${m.type ? ` (${m.type})` : ""}`,
    ],
    [t("connections.modal.rule"), rule.display ? `${rule.display}${rule.tooltip !== rule.display ? ` [${rule.tooltip}]` : ""}` : dash],
    [
      t("connections.modal.chains"),
      <>
        <strong>{formatOutboundLabel(outboundTagOf(record), props.outboundNames, t)}</strong>
        {chains.length > 0 && ` [${chains.join(" → ")}]`}
      </>,
    ],
    [t("connections.modal.startedAt"), started && !Number.isNaN(started.getTime()) ? started.toLocaleString(locale) : dash],
    [
      t("connections.modal.upload"),
      `${formatByteSize(record.uploadBytes)}${record.uploadRateBytes > 0 ? ` (${formatByteRate(record.uploadRateBytes)})` : ""}`,
    ],
    [
      t("connections.modal.download"),
      `${formatByteSize(record.downloadBytes)}${record.downloadRateBytes > 0 ? ` (${formatByteRate(record.downloadRateBytes)})` : ""}`,
    ],
  ];
  const json = JSON.stringify(record, null, 2);
  return (
    <div className="insp-overlay" onClick={props.onDismiss}>
      <div className="insp-dialog insp-detail" role="dialog" aria-modal="true" onClick={(e) => e.stopPropagation()}>
        <div className="insp-dialog-head">
          <ProcessIcon processName={identity.iconKey} processPath={m.processPath ?? ""} size={24} />
          <h3>{t("connections.modal.title")}</h3>
          <span className="insp-muted">#{record.id}</span>
          <div className="insp-segment">
            <button type="button" className={!raw ? "is-active" : ""} onClick={() => setRaw(false)}>
              {t("connections.modal.structured")}
            </button>
            <button type="button" className={raw ? "is-active" : ""} onClick={() => setRaw(true)}>
              {t("connections.modal.rawJson")}
            </button>
          </div>
          <button type="button" className="insp-icon-btn" aria-label="×" onClick={props.onDismiss}>
            <i className="fa-solid fa-xmark" aria-hidden="true" />
          </button>
        </div>
        <div className="insp-dialog-body">
          {raw ? (
            <pre className="insp-raw-json">{json}</pre>
          ) : (
            <dl className="insp-detail-rows">
              {rows.filter(Boolean).map((row) => (
                <div key={row![0]}>
                  <dt>{row![0]}</dt>
                  <dd>{row![1]}</dd>
                </div>
              ))}
            </dl>
          )}
        </div>
        <div className="insp-dialog-foot">
          {raw && <CopyButton text={json} label={t("connections.modal.copyJson")} tooltip={t("connections.modal.copyJson")} t={t} />}
          <button
            type="button"
            className="insp-danger-btn"
            onClick={() => {
              props.onCloseConnection(record.id);
              props.onDismiss();
            }}
          >
            {t("connections.modal.disconnect")}
          </button>
          <button type="button" className="insp-secondary-btn" onClick={props.onDismiss}>
            {t("common.close")}
          </button>
        </div>
      </div>
    </div>
  );
}

export function ConnectionsTab(props: {
  state: InspectorConnectionsState;
  dispatch: Dispatch<ConnectionsAction>;
  outboundNames: OutboundNameMap;
  now: number;
  onClose: (id: string) => void;
}) {
  const { t } = useI18n();
  const { state, dispatch } = props;
  const [selected, setSelected] = useState<LiveConnection | null>(null);
  const [expanded, setExpanded] = useState<Set<string>>(() => new Set());
  const closed = state.tab === "closed";
  const source = closed ? state.closedHistory : state.visibleSnapshot;
  const list = useMemo(
    () => sortConnections(filterConnections(source, state.filterText), state.sortOption),
    [source, state.filterText, state.sortOption],
  );
  const groups = useMemo(() => (state.groupByProcess ? groupConnectionsByProcess(list) : []), [list, state.groupByProcess]);
  const remove = (id: string) => dispatch({ type: "REMOVE_CLOSED", payload: { id } });
  const card = (record: LiveConnection, hideProcess = false) => (
    <ConnectionCard
      key={record.id}
      record={record}
      closed={closed}
      hideProcess={hideProcess}
      outboundNames={props.outboundNames}
      now={props.now}
      onOpen={setSelected}
      onClose={props.onClose}
      onRemove={remove}
    />
  );
  const allOpen = groups.length > 0 && expanded.size === groups.length;
  const toggle = (key: string) =>
    setExpanded((current) => {
      const next = new Set(current);
      if (next.has(key)) next.delete(key);
      else next.add(key);
      return next;
    });

  const empty = state.filterText.trim()
    ? t("connections.empty.matching")
    : closed
      ? t("connections.empty.closed")
      : t("connections.empty.active");

  return (
    <div className="insp-connections">
      <div className="insp-toolbar">
        <div className="insp-segment">
          <button
            type="button"
            data-list="active"
            className={!closed ? "is-active" : ""}
            onClick={() => dispatch({ type: "SET_TAB", payload: "active" })}
          >
            {t("connections.tab.activeShort")} <span className="insp-badge">{state.liveSnapshot.length}</span>
          </button>
          <button
            type="button"
            data-list="closed"
            className={closed ? "is-active" : ""}
            onClick={() => dispatch({ type: "SET_TAB", payload: "closed" })}
          >
            {t("connections.tab.closedShort")} <span className="insp-badge">{state.closedHistory.length}</span>
          </button>
        </div>
        <label className="insp-filter">
          <i className="fa-solid fa-magnifying-glass" aria-hidden="true" />
          <input
            type="search"
            name="filter"
            value={state.filterText}
            placeholder={t("connections.search.filter")}
            onChange={(e) => dispatch({ type: "SET_FILTER", payload: e.target.value })}
          />
        </label>
        <button
          type="button"
          className="insp-secondary-btn"
          data-action="group"
          title={t("connections.view.groupTooltip")}
          onClick={() => dispatch({ type: "SET_GROUP_BY_PROCESS", payload: !state.groupByProcess })}
        >
          <i className={`fa-solid ${state.groupByProcess ? "fa-layer-group" : "fa-list"}`} aria-hidden="true" />
          <span className="insp-btn-label">
            {state.groupByProcess ? t("connections.view.group") : t("connections.view.list")}
          </span>
        </button>
        <select
          name="sort"
          value={state.sortOption}
          onChange={(e) => dispatch({ type: "SET_SORT", payload: e.target.value })}
        >
          {SORT_OPTIONS.map((option) => (
            <option key={option} value={option}>
              {t(`connections.sort.${option}`)}
            </option>
          ))}
        </select>
        <select
          name="interval"
          title={t("connections.interval.tooltip")}
          value={state.intervalMs}
          onChange={(e) => dispatch({ type: "SET_INTERVAL", payload: Number(e.target.value) })}
        >
          {INTERVAL_OPTIONS.map((ms) => (
            <option key={ms} value={ms}>
              {ms}ms
            </option>
          ))}
        </select>
      </div>
      <div className="insp-list" data-testid="connection-list" data-count={list.length}>
        {list.length === 0 ? (
          <div className="insp-empty">{empty}</div>
        ) : state.groupByProcess ? (
          <div className="insp-groups">
            <div className="insp-group-stats">
              <span>{t("connections.group.stats", { groups: groups.length, conns: list.length })}</span>
              <button
                type="button"
                className="insp-secondary-btn"
                data-action="expand-all"
                onClick={() => setExpanded(allOpen ? new Set() : new Set(groups.map((g) => g.processKey)))}
              >
                {allOpen ? t("connections.group.collapseAll") : t("connections.group.expandAll")}
              </button>
            </div>
            {groups.map((group) => {
              const open = expanded.has(group.processKey);
              const groupRates = group.totalUploadRateBytes > 0 || group.totalDownloadRateBytes > 0;
              return (
                <div className="insp-group" key={group.processKey}>
                  <div
                    className="insp-group-head"
                    role="button"
                    tabIndex={0}
                    aria-expanded={open}
                    onClick={() => toggle(group.processKey)}
                    onKeyDown={(e) => {
                      if (e.key === "Enter" || e.key === " ") {
                        e.preventDefault();
                        toggle(group.processKey);
                      }
                    }}
                  >
                    <ProcessIcon processName={group.processName} processPath={group.processPath ?? ""} size={44} />
                    <div className="insp-group-main">
                      <strong title={group.processPath || group.processName}>{group.processName}</strong>
                      <small>
                        ↑ {formatByteSize(group.totalUploadBytes)} ↓ {formatByteSize(group.totalDownloadBytes)}
                        {groupRates &&
                          `  ↑ ${formatByteRate(group.totalUploadRateBytes)} ↓ ${formatByteRate(group.totalDownloadRateBytes)}`}
                      </small>
                    </div>
                    <span className="insp-badge">{group.connections.length}</span>
                    <button
                      type="button"
                      className="insp-icon-btn"
                      title={closed ? t("connections.action.clearHistory") : t("connections.action.closeAll")}
                      onClick={(e) => {
                        e.stopPropagation();
                        for (const record of group.connections) {
                          if (closed) remove(record.id);
                          else props.onClose(record.id);
                        }
                      }}
                    >
                      <i className={`fa-solid ${closed ? "fa-broom" : "fa-power-off"}`} aria-hidden="true" />
                    </button>
                    <i className={`fa-solid fa-chevron-down insp-chevron${open ? " is-open" : ""}`} aria-hidden="true" />
                  </div>
                  {open && <div className="insp-group-body">{group.connections.map((record) => card(record, true))}</div>}
                </div>
              );
            })}
          </div>
        ) : (
          <Virtuoso
            className="insp-virtual-list"
            data={list}
            computeItemKey={(_, record) => record.id}
            itemContent={(_, record) => card(record)}
          />
        )}
      </div>
      {selected && (
        <DetailModal
          record={selected}
          outboundNames={props.outboundNames}
          onDismiss={() => setSelected(null)}
          onCloseConnection={props.onClose}
        />
      )}
    </div>
  );
}
