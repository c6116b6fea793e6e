import { useCallback, useEffect, useRef, useState } from "react";
import { useMountedRef } from "../shared/mounted";
import { describeExportFailure, useI18n } from "../shared";

type Health = "unknown" | "healthy" | "not_ready";

export function DiagnosticsTab() {
  const { t } = useI18n();
  const [loading, setLoading] = useState(false);
  const [exporting, setExporting] = useState(false);
  const [status, setStatus] = useState("unknown");
  const [health, setHealth] = useState<Health>("unknown");
  const [addresses, setAddresses] = useState<string[]>([]);
  const [banner, setBanner] = useState<{ ok: boolean; text: string } | null>(null);
  const mounted = useMountedRef();
  const bannerTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  const refresh = useCallback(async () => {
    const app = window.app;
    if (!app) return;
    setLoading(true);
    try {
      const vpn = await app.vpn.getStatus();
      if (!mounted.current) return;
      if (vpn?.ok) {
        const state = (vpn.data as { state?: string })?.state || "unknown";
        setStatus(state);
        setHealth(state === "connected" ? "healthy" : "not_ready");
      } else {
        setHealth("unknown");
      }
      const lan = await app.getLanIpAddresses();
      if (!mounted.current) return;
      const list = lan?.ok ? (lan.data as { addresses?: unknown })?.addresses : null;
      if (Array.isArray(list)) setAddresses(list.filter((item): item is string => typeof item === "string"));
    } catch {
      if (mounted.current) setHealth("unknown");
    } finally {
      if (mounted.current) setLoading(false);
    }
  }, []);

  useEffect(() => {
    void refresh();
    return () => {
      if (bannerTimer.current) clearTimeout(bannerTimer.current);
    };
  }, [refresh]);

  // A success goes away by itself; a failure stays until the user closes it or exports again.
  const show = (ok: boolean, text: string) => {
    if (bannerTimer.current) clearTimeout(bannerTimer.current);
    bannerTimer.current = null;
    setBanner({ ok, text });
    if (ok) bannerTimer.current = setTimeout(() => mounted.current && setBanner(null), 5000);
  };

  const exportArchive = async () => {
    if (exporting || !window.app) return;
    setExporting(true);
    setBanner(null);
    try {
      const reply = await window.app.exportDiagnosticLogs();
      if (!mounted.current) return;
      const path = reply?.ok ? (reply.data as { path?: unknown })?.path : null;
      if (typeof path === "string" && path) show(true, `${t("diagnostics.exportSuccess")}: ${path}`);
      else if (reply?.ok || !reply?.error) show(false, t("diagnostics.exportFailed"));
      else show(false, t("settings.diagnostics.exportFailedWithReason", { reason: describeExportFailure(reply.error, t) }));
    } catch {
      if (mounted.current) show(false, t("diagnostics.exportFailed"));
    } finally {
      if (mounted.current) setExporting(false);
    }
  };

  const vpnText =
    status === "connected"
      ? t("diagnostics.status.connected")
      : status === "connecting"
        ? t("diagnostics.status.connecting")
        : t("diagnostics.status.disconnected");
  const cards = [
    {
      id: "kernel",
      icon: "fa-microchip",
      label: t("diagnostics.layer.singbox"),
      value: health === "healthy" ? t("diagnostics.status.running") : t("diagnostics.status.notReady"),
      lit: health === "healthy",
    },
    { id: "vpn", icon: "fa-shield-halved", label: t("diagnostics.layer.vpn"), value: vpnText, lit: status === "connected" },
    { id: "network", icon: "fa-network-wired", label: t("diagnostics.layer.network"), value: addresses[0] ?? "127.0.0.1", lit: true },
  ];

  return (
    <div className="insp-tab insp-diagnostics-tab">
      <div className="insp-tab-head">
        <h2>{t("diagnostics.title")}</h2>
        <div className="insp-tab-actions">
          <button type="button" className="insp-secondary-btn" disabled={loading} onClick={() => void refresh()}>
            <i className={`fa-solid fa-rotate${loading ? " fa-spin" : ""}`} aria-hidden="true" />
            {t("diagnostics.refresh")}
          </button>
          <button type="button" className="insp-primary-btn" disabled={exporting} onClick={() => void exportArchive()}>
            <i className="fa-solid fa-file-zipper" aria-hidden="true" />
            {exporting ? t("diagnostics.exporting") : t("diagnostics.exportBtn")}
          </button>
        </div>
      </div>
      {banner && (
        <div className={`insp-banner ${banner.ok ? "is-ok" : "is-error"}`} role={banner.ok ? "status" : "alert"}>
          <span className="insp-banner-text">{banner.text}</span>
          {!banner.ok && (
            <button type="button" className="insp-banner-close" aria-label={t("notice.dismiss.aria")} title={t("notice.dismiss.aria")} onClick={() => setBanner(null)}>
              <i className="fa-solid fa-xmark" aria-hidden="true" />
            </button>
          )}
        </div>
      )}
      <div className="insp-diag-cards">
        {cards.map((card) => (
          <div className="insp-diag-card" key={card.id} data-card={card.id}>
            <i className={`fa-solid ${card.icon}`} aria-hidden="true" />
            <span className="insp-diag-label">{card.label}</span>
            <span className="insp-diag-value">
              <span className={`insp-dot${card.lit ? " is-lit" : ""}`} />
              {card.value}
            </span>
          </div>
        ))}
      </div>
    </div>
  );
}
