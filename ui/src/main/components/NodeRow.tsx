import { useEffect, useLayoutEffect, useRef, useState, type Ref } from "react";
import { BRAND_CONFIG } from "../../shared/brand";
import { useI18n } from "../../shared/i18n";
import type { NodeDisplay } from "../../shared/selection";
import { flagCode, LATENCY_ICONS, latencyBadge, tagPictureUrls, type NodeLatencyEntry } from "./nodeCardLogic";

// Flag pictures: the addresses are known up front; each picture is fetched by the web view on
// first use and kept for the life of the page (a code without a flag has none).
const FLAG_URLS = import.meta.glob<string>("/node_modules/flag-icons/flags/4x3/*.svg", {
  query: "?url",
  import: "default",
  eager: true,
});

function flagUrl(code: string): string | null {
  return FLAG_URLS[`/node_modules/flag-icons/flags/4x3/${code}.svg`] ?? null;
}

export function CountryFlag({ country, className }: { country: string | null | undefined; className?: string }) {
  const code = flagCode(country);
  const url = code ? flagUrl(code) : null;
  return (
    <span className={`country-flag${className ? ` ${className}` : ""}`} aria-hidden="true">
      {url ? <img src={url} alt="" loading="lazy" decoding="async" /> : <span className="country-flag-placeholder" />}
    </span>
  );
}

export function NodeTagPictures({ tag }: { tag: string }) {
  const { t } = useI18n();
  const stripRef = useRef<HTMLDivElement>(null);
  const drag = useRef<{ x: number; left: number; moved: boolean; id: number } | null>(null);
  const swallowClick = useRef(false);
  // Pictures the web view could not load are left out; the strip shows what remains.
  const [failed, setFailed] = useState<ReadonlySet<string>>(() => new Set());
  const pictures = tagPictureUrls(tag, BRAND_CONFIG.tagPictureDownloadPrefix).filter((p) => !failed.has(p.url));

  useEffect(() => {
    const strip = stripRef.current;
    if (!strip) return;
    const onWheel = (event: WheelEvent) => {
      if (Math.abs(event.deltaY) > Math.abs(event.deltaX)) {
        strip.scrollLeft += event.deltaY;
        event.preventDefault();
        event.stopPropagation();
      }
    };
    strip.addEventListener("wheel", onWheel, { passive: false });
    return () => strip.removeEventListener("wheel", onWheel);
  }, [pictures.length]);

  if (pictures.length === 0) return <span className="node-tag-none">{t("node.tagIcon.none")}</span>;
  return (
    <div
      ref={stripRef}
      className="node-tag-strip"
      onPointerDown={(event) => {
        drag.current = { x: event.clientX, left: stripRef.current!.scrollLeft, moved: false, id: event.pointerId };
        stripRef.current?.setPointerCapture?.(event.pointerId);
      }}
      onPointerMove={(event) => {
        const d = drag.current;
        if (!d) return;
        const dx = event.clientX - d.x;
        if (Math.abs(dx) > 3) d.moved = true;
        stripRef.current!.scrollLeft = d.left - dx;
      }}
      onPointerUp={() => {
        swallowClick.current = Boolean(drag.current?.moved);
        drag.current = null;
      }}
      onClickCapture={(event) => {
        if (swallowClick.current) {
          swallowClick.current = false;
          event.preventDefault();
          event.stopPropagation();
        }
      }}
    >
      {pictures.map((p) => (
        <img
          key={p.url}
          className="node-tag-picture"
          src={p.url}
          alt={p.label}
          loading="lazy"
          decoding="async"
          draggable={false}
          onError={() => setFailed((current) => new Set(current).add(p.url))}
        />
      ))}
    </div>
  );
}

function DynamicRules({ node, title }: { node: NodeDisplay; title: string }) {
  const { t } = useI18n();
  const viewportRef = useRef<HTMLDivElement>(null);
  const [split, setSplit] = useState(false);
  const rules = node.dynamicRateRules;
  useLayoutEffect(() => {
    setSplit(false);
  }, [node, rules]);
  useLayoutEffect(() => {
    const el = viewportRef.current;
    if (!el || split) return;
    if (el.scrollHeight - el.clientHeight > 1 && rules.length >= 2) setSplit(true);
  }, [split, rules]);
  const half = Math.ceil(rules.length / 2);
  const parts = split ? [rules.slice(0, half), rules.slice(half)] : [rules];
  return (
    <>
      <div className="node-dynamic-title">{title}</div>
      <div ref={viewportRef} className={`node-dynamic-tables${split ? " node-dynamic-tables--split" : ""}`}>
        {parts.map((part, i) => (
          <table key={i} className="node-dynamic-table">
            <thead>
              <tr>
                <th>{t("node.dynamic.table.period")}</th>
                <th className="node-dynamic-rate">{t("node.dynamic.table.rate")}</th>
              </tr>
            </thead>
            <tbody>
              {part.map((rule, j) => (
                <tr key={j}>
                  <td>{rule.period}</td>
                  <td className="node-dynamic-rate">{rule.rateText}</td>
                </tr>
              ))}
            </tbody>
          </table>
        ))}
      </div>
    </>
  );
}

export interface NodeRowProps {
  node: NodeDisplay;
  latencyEntry: NodeLatencyEntry | null | undefined;
  ariaLabel: string;
  onClick: () => void;
  isActive?: boolean;
  className?: string;
  showRateLimit?: boolean;
  buttonRef?: Ref<HTMLButtonElement>;
}

export function NodeRow({ node, latencyEntry, ariaLabel, onClick, isActive = false, className, showRateLimit = true, buttonRef }: NodeRowProps) {
  const { t } = useI18n();
  const [maskVisible, setMaskVisible] = useState(false);
  const hoverTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const badge = latencyBadge(latencyEntry, t("common.valuePlaceholder"));
  const hasRules = node.rateSource === "dynamic" && node.dynamicRateRules.length > 0;

  useEffect(() => {
    setMaskVisible(false);
    if (hoverTimer.current) clearTimeout(hoverTimer.current);
  }, [node, node.rateSource, node.dynamicRateRules]);
  useEffect(() => () => {
    if (hoverTimer.current) clearTimeout(hoverTimer.current);
  }, []);

  const speed = `${node.speedLimit ?? t("common.valuePlaceholder")} ${t("common.mbpsSuffix")}`;
  const security = node.tls ? node.tls.toUpperCase() : node.encryption ? node.encryption.toUpperCase() : null;
  const classes = ["node-row", "selectable-card", isActive && "selectable-card--active", className].filter(Boolean).join(" ");
  return (
    <button ref={buttonRef} type="button" className={classes} aria-label={ariaLabel} onClick={onClick}>
      <CountryFlag country={node.countryCode} className="node-row-flag" />
      <span className="node-row-main">
        <span className="node-row-head">
          <span className="node-row-name">{node.name}</span>
          {badge && (
            <span className={`node-latency node-latency--${badge.cls}`}>
              <i className={`fa-solid ${LATENCY_ICONS[badge.cls]}`} aria-hidden="true" />
              {badge.text}
            </span>
          )}
        </span>
        <span className="node-row-badges">
          {node.nodeTypeLabel && <span className="node-badge">{node.nodeTypeLabel}</span>}
          {security && <span className="node-badge">{security}</span>}
          {node.network && <span className="node-badge">{node.network.toUpperCase()}</span>}
          {node.id.trim() && <span className="node-badge node-badge--id">{node.id.trim()}</span>}
        </span>
        <NodeTagPictures tag={node.tag} />
        {showRateLimit && (
          <span className="node-row-rate">
            {node.rateSource === "dynamic" ? (
              <>
                <span
                  className="node-dynamic-name"
                  onMouseEnter={() => {
                    if (!hasRules) return;
                    hoverTimer.current = setTimeout(() => setMaskVisible(true), 500);
                  }}
                  onMouseLeave={() => {
                    if (hoverTimer.current) clearTimeout(hoverTimer.current);
                    setMaskVisible(false);
                  }}
                >
                  {node.rateText}
                </span>
                {t("node.rateLimit.limitOnly", { speed })}
              </>
            ) : (
              t("node.rateLimit.full", { rate: node.rateText, speed })
            )}
          </span>
        )}
      </span>
      {hasRules && (
        <span className={`node-dynamic-rule-mask${maskVisible ? " node-dynamic-rule-mask--visible" : ""}`} aria-hidden={!maskVisible}>
          <DynamicRules node={node} title={node.rateText} />
        </span>
      )}
    </button>
  );
}
