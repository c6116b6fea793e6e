import { useRef, useState } from "react";
import { BRAND_CONFIG } from "../../../shared/brand";
import { formatBitRate, formatBytes } from "../../../shared/format";
import { useI18n } from "../../../shared/i18n";
import { PackageCard } from "../../components/PackageCard";
import { ROUTING_MODES, type NodeDisplay, type RoutingMode } from "../../../shared/selection";
import type { VpnState } from "../../../shared/bridge";
import { appApi, fireAndForget } from "../../appApi";
import { LinkFailureDialog, type LinkFailure } from "../../components/LinkFailureDialog";
import { LoadingSpinner } from "../../components/LoadingSpinner";
import { NodeRow } from "../../components/NodeRow";
import type { NodeLatencyEntry } from "../../components/nodeCardLogic";
import { classifyVersionControl, type VersionControlData } from "../../dialogs/versionControl";
import { ModeNodeCard } from "./ModeNodeCard";
import { formatDuration, type TrafficSample } from "./traffic";
import { TrafficChart } from "./TrafficChart";

const MODE_ICONS: Record<string, string> = {
  "mode.direct": "fa-lightbulb",
  "mode.split": "fa-fire",
  "mode.smart": "fa-brain",
  "mode.global": "fa-globe",
};

export interface HomeViewProps {
  selectedPackage: Record<string, unknown> | null;
  productCatalog: unknown[];
  node: NodeDisplay | null;
  nodeLatencyEntry: NodeLatencyEntry | null;
  selectedModeKey: string;
  vpnState: VpnState;
  activeMixedPort: number | null;
  connectedDurationSeconds: number;
  trafficUploadTotalBytes: number;
  trafficDownloadTotalBytes: number;
  trafficSamples: readonly TrafficSample[];
  isVpnActionInFlight: boolean;
  isSessionRefreshing: boolean;
  isSessionRefreshSucceeded: boolean;
  rawAnnouncement: Record<string, unknown> | null;
  rawVersionControl: VersionControlData | null;
  numDueInvoices: unknown;
  proxyMode: string;
  onToggleVpn: () => void;
  onRefreshSession: () => void;
  onSelectMode: (modeKey: RoutingMode) => void;
  onChangeProxyMode: (mode: "tun" | "system-proxy") => void;
  onOpenNodes: () => void;
  onOpenProducts: () => void;
  onOpenStore: () => void;
  onOpenSettings: () => void;
  onOpenUserCenter: () => void;
  onOpenNotice: () => void;
  onOpenChecker?: () => void;
  onOpenTrafficRecords?: () => void;
}

/** Whether the bell shows its dot. */
export function hasNoticeBadge(rawAnnouncement: Record<string, unknown> | null, rawVersionControl: VersionControlData | null, numDueInvoices: unknown): boolean {
  const shown = Number(rawAnnouncement?.shownTimes ?? 0);
  const notify = Number(rawAnnouncement?.notifyTimes ?? 0);
  if (rawAnnouncement && shown < notify) return true;
  if (classifyVersionControl(rawVersionControl)) return true;
  return typeof numDueInvoices === "number" && numDueInvoices > 0;
}

function TopButton({ label, icon, onClick, disabled, children }: { label: string; icon?: string; onClick: () => void; disabled?: boolean; children?: React.ReactNode }) {
  return (
    <button type="button" className="home-top-button" aria-label={label} title={label} onClick={onClick} disabled={disabled}>
      {children ?? <i className={`fa-solid ${icon}`} aria-hidden="true" />}
    </button>
  );
}

export function HomeView(props: HomeViewProps) {
  const { t } = useI18n();
  const [websiteOpening, setWebsiteOpening] = useState(false);
  const websiteOpeningRef = useRef(false);
  const [linkFailure, setLinkFailure] = useState<LinkFailure | null>(null);
  const state = props.vpnState;
  const statusKey = state === "connected" ? "home.status.connected" : state === "connecting" ? "home.status.connecting" : state === "error" ? "home.status.error" : "home.status.disconnected";
  const statusText = t(statusKey);
  const ringClass = state === "connected" ? "home-status-ring--connected" : state === "connecting" ? "home-status-ring--connecting" : "home-status-ring--disconnected";
  // A failed start left no session behind: no traffic to show, and the package stays in reach.
  const hasSession = state === "connected" || state === "connecting";

  const openWebsite = async () => {
    if (websiteOpeningRef.current) return;
    websiteOpeningRef.current = true;
    setWebsiteOpening(true);
    try {
      const reply = await appApi().auth.getAutoAuth({ redirectPath: "clientarea.php" });
      if (!reply.ok) throw new Error(reply.error?.message);
    } catch (error) {
      console.warn("[home] Signed-in billing link failed; opening the plain address", error);
      const base = BRAND_CONFIG.homePageUrl.replace(/\/+$/, "");
      try {
        const reply = await appApi().openExternal({ url: `${base}/clientarea.php` });
        if (!reply.ok) setLinkFailure({ error: reply.error, address: `${base}/clientarea.php` });
      } catch (openError) {
        setLinkFailure({ error: openError, address: `${base}/clientarea.php` });
      }
    } finally {
      websiteOpeningRef.current = false;
      setWebsiteOpening(false);
    }
  };

  const latest = props.trafficSamples[props.trafficSamples.length - 1];
  const upTotal = formatBytes(props.trafficUploadTotalBytes);
  const downTotal = formatBytes(props.trafficDownloadTotalBytes);
  const upRate = formatBitRate(latest?.uploadRateBytes ?? 0);
  const downRate = formatBitRate(latest?.downloadRateBytes ?? 0);
  const badge = hasNoticeBadge(props.rawAnnouncement, props.rawVersionControl, props.numDueInvoices);

  let card: React.ReactNode;
  if (!props.selectedPackage) card = <ModeNodeCard variant="noProduct" />;
  else if (props.selectedModeKey === "mode.direct") card = <ModeNodeCard variant="direct" />;
  else if (props.selectedModeKey === "mode.smart") card = <ModeNodeCard variant="smart" />;
  else if (!props.node) card = <ModeNodeCard variant="emptyNode" />;
  else
    card = (
      <NodeRow
        node={props.node}
        latencyEntry={props.nodeLatencyEntry}
        ariaLabel={t("home.node.selectorAria")}
        className="home-node-card"
        onClick={props.onOpenNodes}
      />
    );

  return (
    <div className="home-screen" role="region" aria-label={t("home.page.aria")}>
      <header className="home-topbar">
        <div className="home-topbar-group">
          <TopButton label={t("home.userCenter.aria")} icon="fa-user" onClick={props.onOpenUserCenter} />
          <TopButton label={t("home.officialWebsite.aria")} onClick={() => void openWebsite()} disabled={websiteOpening}>
            {websiteOpening ? <LoadingSpinner /> : <i className="fa-solid fa-house" aria-hidden="true" />}
          </TopButton>
          {props.onOpenChecker && <TopButton label={t("home.checker.aria")} icon="fa-stethoscope" onClick={props.onOpenChecker} />}
          {props.onOpenTrafficRecords && <TopButton label={t("home.trafficRecords.aria")} icon="fa-chart-column" onClick={props.onOpenTrafficRecords} />}
        </div>
        <div className="home-topbar-group">
          <TopButton label={t("home.refresh.aria")} onClick={props.onRefreshSession} disabled={props.isSessionRefreshing}>
            {props.isSessionRefreshing ? (
              <LoadingSpinner />
            ) : (
              <i className={`fa-solid ${props.isSessionRefreshSucceeded ? "fa-check" : "fa-rotate"}`} aria-hidden="true" />
            )}
          </TopButton>
          <TopButton label={t("home.notice.aria")} onClick={props.onOpenNotice}>
            <span className="home-notice-icon">
              <i className="fa-solid fa-bell" aria-hidden="true" />
              {badge && <span className="home-notice-dot" aria-hidden="true" />}
            </span>
          </TopButton>
          <TopButton label={t("home.controlCenter.aria")} icon="fa-gauge-high" onClick={() => fireAndForget(() => appApi().openConnectionsWindow())} />
          <TopButton label={t("home.settings.aria")} icon="fa-gear" onClick={props.onOpenSettings} />
        </div>
      </header>

      <main className="home-panel" aria-label={t("home.panel.aria")}>
        <button
          type="button"
          className={`home-status-ring ${ringClass}`}
          title={statusText}
          aria-label={t("home.status.buttonAria", { status: statusText })}
          aria-pressed={state === "connected"}
          disabled={props.isVpnActionInFlight}
          onClick={props.onToggleVpn}
        >
          <i className="fa-solid fa-paper-plane home-status-icon" aria-hidden="true" />
          <span className="home-status-text">{statusText}</span>
        </button>

        <div className="home-proxy-mode" role="group" aria-label={t("settings.proxyMode.aria")}>
          {(["tun", "system-proxy"] as const).map((mode) => (
            <button
              key={mode}
              type="button"
              className={`home-proxy-mode-option${props.proxyMode === mode ? " home-proxy-mode-option--active" : ""}`}
              aria-pressed={props.proxyMode === mode}
              title={t(`settings.proxyMode.option.${mode}.tooltip`)}
              onClick={() => props.onChangeProxyMode(mode)}
            >
              {t(`settings.proxyMode.option.${mode}`)}
            </button>
          ))}
        </div>

        {hasSession && (
          <section className="home-runtime-card" aria-label={t("home.runtime.card.aria")}>
            <div className="home-runtime-totals">
              <span className="home-runtime-total" aria-label={t("home.runtime.uploadTotal.aria")}>
                <i className="fa-solid fa-arrow-up" aria-hidden="true" /> {upTotal.value} <small>{upTotal.unit}</small>
              </span>
              <span className="home-runtime-duration" aria-label={t("home.runtime.connectedDuration.aria")}>
                {formatDuration(props.connectedDurationSeconds)}
              </span>
              <span className="home-runtime-total" aria-label={t("home.runtime.downloadTotal.aria")}>
                <i className="fa-solid fa-arrow-down" aria-hidden="true" /> {downTotal.value} <small>{downTotal.unit}</small>
              </span>
            </div>
            <div className="home-runtime-chart" aria-label={t("home.runtime.chart.aria")}>
              <TrafficChart samples={props.trafficSamples} label={t("home.runtime.chartImage.aria")} />
            </div>
            <div className="home-runtime-rates" aria-label={t("home.runtime.liveRate.aria")}>
              <span aria-label={t("home.runtime.uploadRate.aria")}>
                <i className="fa-solid fa-arrow-up" aria-hidden="true" /> {upRate.value} {upRate.unit}
              </span>
              {props.activeMixedPort !== null && (
                <span className="home-runtime-port">{t("home.runtime.port", { port: props.activeMixedPort })}</span>
              )}
              <span aria-label={t("home.runtime.downloadRate.aria")}>
                <i className="fa-solid fa-arrow-down" aria-hidden="true" /> {downRate.value} {downRate.unit}
              </span>
            </div>
          </section>
        )}

        <div className="home-modes" role="group" aria-label={t("home.mode.section.aria")}>
          {ROUTING_MODES.map((modeKey) => {
            const name = modeKey.slice("mode.".length);
            const label = t(`home.mode.${name}`);
            return (
              <button
                key={modeKey}
                type="button"
                className={`home-mode${props.selectedModeKey === modeKey ? " home-mode--active" : ""}`}
                title={t(`home.mode.${name}.tooltip`)}
                aria-label={t("home.mode.switchAria", { mode: label })}
                aria-pressed={props.selectedModeKey === modeKey}
                onClick={() => props.onSelectMode(modeKey)}
              >
                <i className={`fa-solid ${MODE_ICONS[modeKey]}`} aria-hidden="true" />
                <span className="home-mode-label">{label}</span>
              </button>
            );
          })}
        </div>

        <div className="home-node-area">{card}</div>

        {!hasSession &&
          (props.selectedPackage ? (
            <PackageCard
              pkg={props.selectedPackage}
              productCatalog={props.productCatalog}
              className="home-product-card"
              ariaLabel={t("home.product.selectorAria")}
              onClick={props.onOpenProducts}
            />
          ) : (
            <section className="home-product-guide" aria-label={t("home.productGuide.aria")}>
              <h2 className="home-product-guide-heading">{t("home.productGuide.heading")}</h2>
              <p className="home-product-guide-title">{t("home.productGuide.title")}</p>
              <button type="button" className="home-product-guide-button" aria-label={t("home.productGuide.buttonAria")} onClick={props.onOpenStore}>
                {t("home.productGuide.button")}
              </button>
            </section>
          ))}
      </main>
      <LinkFailureDialog failure={linkFailure} onClose={() => setLinkFailure(null)} />
    </div>
  );
}
