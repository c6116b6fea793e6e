// The connectivity test page: local addresses, page reachability and the exit
// address each service sees.

import { useEffect, useRef, useState, type ReactNode } from "react";
import { useI18n, type TranslateFn } from "../../../shared/i18n";
import { LoadingSpinner } from "../../components/LoadingSpinner";
import { CountryFlag } from "../../components/NodeRow";
import { browserPeerFactory, channelsFromBridge, initialCheckerState, runChecker, type CheckerState } from "./checkerRun";
import {
  fillProbeSamples, groupExitRoutes, probeLevel, summarizeProbes, type LocalAddressState, type ReachabilityRow, type ValueStatus,
} from "./checkerModel";
import { TopbarAction, ViewHeader } from "../ViewHeader";
import "../secondaryViews.css";
import "./checker.css";

function Flag({ code }: { code: string }) {
  return code ? <CountryFlag country={code} className="checker-flag" /> : null;
}

function StatusValue({ t, status, value, children }: { t: TranslateFn; status: ValueStatus; value: string; children?: ReactNode }) {
  if (status === "ready") return <span className="checker-value">{children ?? (value || t("common.valuePlaceholder"))}</span>;
  if (status === "loading") {
    return (
      <span className="checker-status-text checker-status-text--loading">
        <LoadingSpinner />
        <span>{t("checker.status.loading")}</span>
      </span>
    );
  }
  return <span className={`checker-status-text checker-status-text--${status}`}>{t(`checker.status.${status}`)}</span>;
}

function Logo({ name, logo }: { name: string; logo: string }) {
  const [failed, setFailed] = useState(false);
  if (logo && !failed) return <img className="checker-logo" src={logo} alt="" loading="lazy" referrerPolicy="no-referrer" onError={() => setFailed(true)} />;
  return <span className="checker-logo checker-logo--letter" aria-hidden="true">{(Array.from(name)[0] ?? "-").toUpperCase()}</span>;
}

function LocalCard({ t, title, record }: { t: TranslateFn; title: string; record: LocalAddressState }) {
  const row = (label: string, status: ValueStatus, value: string, children?: ReactNode) => (
    <div className="checker-field">
      <span className="checker-field-label">{label}</span>
      <StatusValue t={t} status={status} value={value}>{children}</StatusValue>
    </div>
  );
  return (
    <article className="view-card checker-card" aria-label={title}>
      <h3 className="checker-card-title">{title}</h3>
      {row(title, record.ipStatus, record.ip, record.ip ? <span className="checker-address">{record.ip}</span> : undefined)}
      {row(t("checker.local.asn"), record.asnStatus, record.asn)}
      {row(t("checker.local.isp"), record.ispStatus, record.isp)}
      {row(t("checker.local.country"), record.countryStatus, record.country, record.country ? <><Flag code={record.countryCode} /><span>{record.country}</span></> : undefined)}
      {row(t("checker.local.region"), record.regionStatus, record.region)}
    </article>
  );
}

function LoadingCard({ t }: { t: TranslateFn }) {
  return (
    <article className="view-card checker-card checker-card--loading">
      <StatusValue t={t} status="loading" value="" />
    </article>
  );
}

function ReachabilityCard({ t, row }: { t: TranslateFn; row: ReachabilityRow }) {
  const marks = fillProbeSamples(row.probes);
  const summary = summarizeProbes(row.probes);
  const metric = (label: string, content: ReactNode) => (
    <div className="checker-reachability-metric">
      <span className="checker-field-label">{label}</span>
      {content}
    </div>
  );
  const fallback = <StatusValue t={t} status={row.status} value="" />;
  return (
    <article className="view-card checker-card" aria-label={row.name}>
      <div className="checker-site">
        <Logo name={row.name} logo={row.logo} />
        <span className="checker-site-name">{row.name}</span>
      </div>
      <div className="checker-probe-dots" aria-hidden="true">
        {marks.map((s, i) => <span key={i} className={`checker-probe-dot checker-probe-dot--${s.level}`} />)}
      </div>
      <div className="checker-reachability-metrics">
        {metric(t("checker.reachability.average"), row.averageMs !== null
          ? <span className={`checker-average-value checker-average-value--${probeLevel(row.averageMs)}`}>{row.averageMs}ms</span> : fallback)}
        {metric(t("checker.reachability.successRate"), summary.successRatePercent !== null
          ? <span className={`checker-reachability-metric-value checker-reachability-metric-value--${summary.successRateLevel}`}>{summary.successRatePercent}%</span> : fallback)}
        {metric(t("checker.reachability.stability"), summary.stabilityState !== "unknown"
          ? <span className={`checker-reachability-metric-value checker-reachability-metric-value--${summary.stabilityLevel}`}>{t(`checker.reachability.stability.${summary.stabilityState}`)}</span> : fallback)}
      </div>
    </article>
  );
}

export function CheckerView({ onBack }: { onBack: () => void }) {
  const { t } = useI18n();
  const [run, setRun] = useState(1);
  const [state, setState] = useState<CheckerState>(initialCheckerState);
  const tRef = useRef(t);
  tRef.current = t;

  useEffect(() => {
    let cancelled = false;
    void runChecker({
      channels: channelsFromBridge(typeof window === "undefined" ? undefined : window.app),
      createPeer: browserPeerFactory(),
      update: (change) => setState((s) => change(s)),
      isCancelled: () => cancelled,
      unknownText: tRef.current("checker.status.unknown"),
    });
    return () => {
      cancelled = true;
    };
  }, [run]);

  const groups = groupExitRoutes(state.exits);
  const section = (icon: string, title: string, subtitle: string | null, content: ReactNode) => (
    <section className="checker-section">
      <h2 className="checker-section-title">
        <i className={`fa-solid ${icon}`} aria-hidden="true" />
        <span>{title}</span>
        {subtitle ? <small className="checker-section-subtitle">{subtitle}</small> : null}
      </h2>
      <div className="checker-grid">{content}</div>
    </section>
  );

  return (
    <main className="app-topbar-shell secondary-view checker-view" aria-label={t("checker.page.aria")}>
      <ViewHeader
        title={t("checker.title")}
        backLabel={t("checker.back.aria")}
        onBack={onBack}
        action={<TopbarAction label={t("checker.refresh.aria")} icon={<i className="app-topbar-icon fa-solid fa-rotate" aria-hidden="true" />} onClick={() => setRun((n) => n + 1)} />}
      />
      <div className="checker-content view-scroll" aria-label={t("checker.content.aria")}>
        {state.errorNotice ? (
          <p className="checker-error-notice" role="alert">
            <i className="fa-solid fa-triangle-exclamation" aria-hidden="true" />
            <span>{t(state.errorNotice === "tovanBridge" ? "checker.error.tovanBridge" : "checker.error.loadConfig")}</span>
          </p>
        ) : null}
        {section("fa-location-crosshairs", t("checker.local.title"), null, (
          state.stunUnavailable ? (
            // Said once for the section; the IPv6 card stays while the core's lookup runs or found an address.
            <>
              <article className="view-card checker-card checker-card--notice">
                <i className="fa-solid fa-circle-info" aria-hidden="true" />
                <span>{t("checker.local.stunUnavailable")}</span>
              </article>
              {state.ipv6.ipStatus === "unsupported" ? null : <LocalCard t={t} title={t("checker.local.ipv6")} record={state.ipv6} />}
            </>
          ) : (
            <>
              <LocalCard t={t} title={t("checker.local.ipv4")} record={state.ipv4} />
              <LocalCard t={t} title={t("checker.local.ipv6")} record={state.ipv6} />
            </>
          )
        ))}
        {section("fa-signal", t("checker.reachability.title"), t("checker.reachability.subtitle"),
          state.reachability.length === 0 ? <LoadingCard t={t} /> : state.reachability.map((row) => <ReachabilityCard key={row.id} t={t} row={row} />))}
        {section("fa-route", t("checker.results.title"), t("checker.results.subtitle"),
          state.exits.length === 0 ? <LoadingCard t={t} /> : groups.map((g) => (
            <article key={g.key} className="view-card checker-card" aria-label={g.ip}>
              <div className="checker-field">
                <span className="checker-field-label">{t("checker.table.ip")}</span>
                <span className="checker-value checker-address">{g.ip}</span>
              </div>
              <div className="checker-field">
                <span className="checker-field-label">{t("checker.table.country")}</span>
                <StatusValue t={t} status={g.countryStatus} value={g.country}>{g.country ? <><Flag code={g.countryCode} /><span>{g.country}</span></> : undefined}</StatusValue>
              </div>
              <div className="checker-field">
                <span className="checker-field-label">{t("checker.table.isp")}</span>
                <StatusValue t={t} status={g.ispStatus} value={g.isp} />
              </div>
              <div className="checker-field checker-field--services">
                <span className="checker-field-label">{t("checker.table.services")}</span>
                <span className="checker-services">
                  {g.rows.map((r) => <span key={r.id} title={r.name}><Logo name={r.name} logo={r.logo} /></span>)}
                </span>
              </div>
            </article>
          )))}
      </div>
    </main>
  );
}
