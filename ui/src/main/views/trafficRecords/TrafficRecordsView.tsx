// Daily traffic chart and recent usage of the selected package.

import { useEffect, useLayoutEffect, useMemo, useRef, useState, type CSSProperties, type PointerEvent as ReactPointerEvent } from "react";
import { formatBytes } from "../../../shared/format";
import { useI18n, type TranslateFn } from "../../../shared/i18n";
import { LoadingSpinner } from "../../components/LoadingSpinner";
import {
  DAILY_CHART_HEIGHT, DAILY_CHART_INSET_TOP, DAILY_CHART_INSET_X, DAILY_CHART_MIN_WIDTH, buildTrafficRecords, chartLinePath,
  columnWidthCh, dailyChartContentWidth, dailyChartHitWidth, formatRateMultiplier, isTrafficDataFresh, layoutDailyChartPoints,
  type DailyPoint, type RecentRow,
} from "./trafficModel";
import { TopbarAction, ViewHeader } from "../ViewHeader";
import "../secondaryViews.css";

const bytesText = (n: number) => {
  const { value, unit } = formatBytes(n);
  return `${value} ${unit}`;
};

const DRAG_THRESHOLD_PX = 2;

export function DailyTrafficChart({ points }: { points: DailyPoint[] }) {
  const { t } = useI18n();
  const scroller = useRef<HTMLDivElement | null>(null);
  const [containerWidth, setContainerWidth] = useState(DAILY_CHART_MIN_WIDTH);
  const [active, setActive] = useState(points.length - 1);
  const [dragging, setDragging] = useState(false);
  const drag = useRef<{ x: number; scroll: number; moved: boolean; id: number } | null>(null);

  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el) return undefined;
    const measure = () => setContainerWidth(Math.max(0, Math.floor(el.clientWidth)));
    measure();
    if (typeof ResizeObserver === "undefined") return undefined;
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    return () => observer.disconnect();
  }, []);

  useEffect(() => setActive(points.length - 1), [points]);

  const width = dailyChartContentWidth(points.length, containerWidth);
  const layout = useMemo(() => layoutDailyChartPoints(points, width), [points, width]);
  const hitWidth = dailyChartHitWidth(layout, width);

  useLayoutEffect(() => {
    const el = scroller.current;
    if (el) el.scrollLeft = el.scrollWidth;
  }, [width, points]);

  const onPointerDown = (e: ReactPointerEvent<HTMLDivElement>) => {
    if (e.pointerType === "mouse" && e.button !== 0) return;
    const el = scroller.current;
    if (!el) return;
    el.setPointerCapture?.(e.pointerId);
    drag.current = { x: e.clientX, scroll: el.scrollLeft, moved: false, id: e.pointerId };
    setDragging(true);
  };
  const onPointerMove = (e: ReactPointerEvent<HTMLDivElement>) => {
    const d = drag.current;
    const el = scroller.current;
    if (!d || !el) return;
    const dx = e.clientX - d.x;
    if (Math.abs(dx) > DRAG_THRESHOLD_PX) d.moved = true;
    if (d.moved) e.preventDefault();
    el.scrollLeft = d.scroll - dx;
  };
  const endDrag = () => {
    drag.current = null;
    setDragging(false);
  };

  // Hit areas stay inside the drawing, so the edge points do not widen it.
  const hitStyle = (x: number) => {
    const left = Math.max(0, x - hitWidth / 2);
    return { left, width: Math.min(width, x + hitWidth / 2) - left, height: DAILY_CHART_HEIGHT };
  };
  const plotBottom = DAILY_CHART_HEIGHT - 22;
  const grid = [DAILY_CHART_INSET_TOP, (DAILY_CHART_INSET_TOP + plotBottom) / 2, plotBottom];
  const activePoint = points[active];

  return (
    <div className="daily-traffic-chart">
      <div
        ref={scroller}
        className={`daily-traffic-chart-scroll${dragging ? " daily-traffic-chart-scroll--dragging" : ""}`}
        onPointerDown={onPointerDown}
        onPointerMove={onPointerMove}
        onPointerUp={endDrag}
        onPointerCancel={endDrag}
        onLostPointerCapture={endDrag}
        onDragStart={(e) => e.preventDefault()}
      >
        <div className="daily-traffic-chart-content" style={{ width }}>
          <svg className="daily-traffic-chart-svg" width={width} height={DAILY_CHART_HEIGHT} viewBox={`0 0 ${width} ${DAILY_CHART_HEIGHT}`} aria-hidden="true">
            {grid.map((y) => (
              <line key={y} className="daily-traffic-chart-grid" x1={DAILY_CHART_INSET_X} x2={width - DAILY_CHART_INSET_X} y1={y} y2={y} />
            ))}
            <path className="daily-traffic-chart-line" d={chartLinePath(layout)} />
            {layout.map((p, i) => (
              <circle key={i} className={`daily-traffic-chart-dot${i === active ? " daily-traffic-chart-dot--active" : ""}`} cx={p.x} cy={p.y} r={i === active ? 4.5 : 3} />
            ))}
          </svg>
          <div className="daily-traffic-chart-hits">
            {layout.map((p, i) => (
              <button
                key={i}
                type="button"
                className="daily-traffic-chart-hit"
                style={hitStyle(p.x)}
                aria-label={[points[i].dayLabel, t("trafficRecords.table.download"), bytesText(points[i].downloadBytes), t("trafficRecords.table.upload"), bytesText(points[i].uploadBytes)].join(" ")}
                onPointerEnter={() => setActive(i)}
                onFocus={() => setActive(i)}
              />
            ))}
          </div>
          <div className="daily-traffic-chart-axis">
            {layout.map((p, i) => (
              <span key={i} className={`daily-traffic-chart-axis-label${i === active ? " daily-traffic-chart-axis-label--active" : ""}`} style={{ left: p.x }}>
                {points[i].dayLabel}
              </span>
            ))}
          </div>
        </div>
      </div>
      <div className="daily-traffic-chart-detail">
        {activePoint ? (
          <>
            <span><i className="fa-solid fa-arrow-down" aria-hidden="true" /> {t("trafficRecords.table.download")} {bytesText(activePoint.downloadBytes)}</span>
            <span><i className="fa-solid fa-arrow-up" aria-hidden="true" /> {t("trafficRecords.table.upload")} {bytesText(activePoint.uploadBytes)}</span>
          </>
        ) : null}
      </div>
    </div>
  );
}

export function RecentUsageTable({ rows }: { rows: RecentRow[] }) {
  const { t } = useI18n();
  const placeholder = t("common.valuePlaceholder");
  const cells = rows.map((r) => ({
    time: r.timeLabel || placeholder,
    node: r.nodeName || t("trafficRecords.table.unknownNode"),
    download: bytesText(r.downloadBytes),
    upload: bytesText(r.uploadBytes),
    rate: formatRateMultiplier(r.countRate),
  }));
  const head = {
    time: t("trafficRecords.table.time"), node: t("trafficRecords.table.node"), download: t("trafficRecords.table.download"),
    upload: t("trafficRecords.table.upload"), rate: t("trafficRecords.table.rate"),
  };
  const widths = {
    "--traffic-records-time-width": `${columnWidthCh([head.time, ...cells.map((c) => c.time)], 5, 16)}ch`,
    "--traffic-records-download-width": `${columnWidthCh([head.download, ...cells.map((c) => c.download)], 5, 12)}ch`,
    "--traffic-records-upload-width": `${columnWidthCh([head.upload, ...cells.map((c) => c.upload)], 5, 12)}ch`,
    "--traffic-records-rate-width": `${columnWidthCh([head.rate, ...cells.map((c) => c.rate)], 4, 9)}ch`,
  } as CSSProperties;
  return (
    <div className="recent-usage">
      <div className="recent-usage-scroll">
        <table className="recent-usage-table" style={widths}>
          <colgroup>
            <col className="recent-usage-col-time" />
            <col />
            <col className="recent-usage-col-download" />
            <col className="recent-usage-col-upload" />
            <col className="recent-usage-col-rate" />
          </colgroup>
          <thead>
            <tr><th>{head.time}</th><th>{head.node}</th><th>{head.download}</th><th>{head.upload}</th><th>{head.rate}</th></tr>
          </thead>
          <tbody>
            {cells.map((c, i) => (
              <tr key={i}>
                <td>{c.time}</td>
                <td><div className="recent-usage-node">{c.node}</div></td>
                <td>{c.download}</td>
                <td>{c.upload}</td>
                <td>{c.rate}</td>
              </tr>
            ))}
          </tbody>
        </table>
      </div>
      <p className="view-note"><i className="fa-solid fa-circle-info" aria-hidden="true" /><span>{t("trafficRecords.recent.note")}</span></p>
    </div>
  );
}

function StatusBlock({ icon, title, hint, spinner }: { icon?: string; title: string; hint: string; spinner?: boolean }) {
  return (
    <div className="view-status" role="status" aria-live="polite">
      {spinner ? <LoadingSpinner /> : <i className={`fa-solid ${icon} view-status-icon`} aria-hidden="true" />}
      <h2 className="view-status-title">{title}</h2>
      <p className="view-status-text">{hint}</p>
    </div>
  );
}

export interface TrafficRecordsViewProps {
  selectedPackage: Record<string, unknown> | null;
  serverTimezone: string | null;
  responseAt: number | null;
  isRefreshing: boolean;
  /** Asks for fresh data; what it returns settles once that refresh has ended. */
  onRefresh: () => Promise<unknown> | void;
  onBack: () => void;
}

export function TrafficRecordsView({ selectedPackage, serverTimezone, responseAt, isRefreshing, onRefresh, onBack }: TrafficRecordsViewProps) {
  const { t } = useI18n();
  const [loading, setLoading] = useState(() => !isTrafficDataFresh(responseAt, Date.now()));
  const wasRefreshing = useRef(isRefreshing);

  // The loading ends with the refresh it waits on: when that refresh's end settles, or when a
  // shown refresh ends. A refresh that starts and ends between two renders is never shown,
  // so the settling is what a quick answer ends it by.
  useEffect(() => {
    if (!loading) return undefined;
    let open = true;
    const done = onRefresh();
    if (done) {
      void done
        .catch(() => undefined)
        .then(() => {
          if (open) setLoading(false);
        });
    }
    return () => {
      open = false;
    };
    // Only the opening asks for a refresh.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => {
    if (wasRefreshing.current && !isRefreshing) setLoading(false);
    wasRefreshing.current = isRefreshing;
  }, [isRefreshing]);

  const records = useMemo(() => buildTrafficRecords(selectedPackage, serverTimezone), [selectedPackage, serverTimezone]);

  let body;
  if (!selectedPackage) body = <StatusBlock icon="fa-box-open" title={t("trafficRecords.noProduct.title")} hint={t("trafficRecords.noProduct.hint")} />;
  else if (loading) body = <StatusBlock spinner title={t("trafficRecords.loading.title")} hint={t("trafficRecords.loading.hint")} />;
  else body = <TrafficCards t={t} daily={records.daily} recent={records.recent} />;

  return (
    <main className="app-topbar-shell secondary-view traffic-records-view" aria-label={t("trafficRecords.page.aria")}>
      <ViewHeader
        title={t("trafficRecords.title")}
        backLabel={t("trafficRecords.back.aria")}
        onBack={onBack}
        action={
          <TopbarAction
            label={t(isRefreshing ? "trafficRecords.refresh.loadingAria" : "trafficRecords.refresh.aria")}
            icon={isRefreshing ? <LoadingSpinner className="app-topbar-icon" /> : <i className="app-topbar-icon fa-solid fa-rotate" aria-hidden="true" />}
            disabled={isRefreshing}
            onClick={onRefresh}
          />
        }
      />
      <section className="traffic-records-content view-scroll" aria-label={t("trafficRecords.content.aria")}>
        {body}
      </section>
    </main>
  );
}

function TrafficCards({ t, daily, recent }: { t: TranslateFn; daily: DailyPoint[]; recent: RecentRow[] }) {
  return (
    <>
      <article className="view-card">
        <h2 className="view-card-title"><i className="fa-solid fa-chart-line" aria-hidden="true" /><span>{t("trafficRecords.daily.title")}</span></h2>
        {daily.length > 0 ? <DailyTrafficChart points={daily} />
          : <StatusBlock icon="fa-chart-simple" title={t("trafficRecords.daily.empty.title")} hint={t("trafficRecords.daily.empty.hint")} />}
      </article>
      <article className="view-card">
        <h2 className="view-card-title"><i className="fa-solid fa-clock-rotate-left" aria-hidden="true" /><span>{t("trafficRecords.recent.title")}</span></h2>
        {recent.length > 0 ? <RecentUsageTable rows={recent} />
          : <StatusBlock icon="fa-clock" title={t("trafficRecords.recent.empty.title")} hint={t("trafficRecords.recent.empty.hint")} />}
      </article>
    </>
  );
}
