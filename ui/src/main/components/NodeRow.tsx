import { useCallback, useEffect, useLayoutEffect, useRef, useState, type Ref } from "react";
import { createPortal } from "react-dom";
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

/**
 * The rules overlay of a card. It sits in a fixed layer above the page so that no scrolling list or card
 * clips it: it covers the card; a table too tall for the card is split in two; one still too tall lets
 * the overlay grow past the card, downwards, or upwards when there is more room above.
 */
function DynamicRules({ card, node, title }: { card: HTMLElement; node: NodeDisplay; title: string }) {
  const { t } = useI18n();
  const maskRef = useRef<HTMLSpanElement>(null);
  const viewportRef = useRef<HTMLDivElement>(null);
  const [split, setSplit] = useState(false);
  const [grown, setGrown] = useState(false);
  const [above, setAbove] = useState(false);
  const [box, setBox] = useState(() => card.getBoundingClientRect());
  const rules = node.dynamicRateRules;
  useLayoutEffect(() => {
    setSplit(false);
    setGrown(false);
  }, [node, rules]);
  useEffect(() => {
    const follow = () => setBox(card.getBoundingClientRect());
    window.addEventListener("scroll", follow, true);
    window.addEventListener("resize", follow);
    return () => {
      window.removeEventListener("scroll", follow, true);
      window.removeEventListener("resize", follow);
    };
  }, [card]);
  useLayoutEffect(() => {
    const el = viewportRef.current;
    if (!el || el.scrollHeight - el.clientHeight <= 1) return;
    if (!split && rules.length >= 2) setSplit(true);
    else if (!grown) setGrown(true);
  }, [split, grown, rules, box]);
  useLayoutEffect(() => {
    // The whole height wanted, not the part the room below lets it show.
    const height = maskRef.current?.scrollHeight ?? 0;
    const roomBelow = window.innerHeight - box.top;
    setAbove(grown && height > roomBelow && box.bottom > roomBelow);
  }, [grown, split, box]);
  const half = Math.ceil(rules.length / 2);
  const parts = split ? [rules.slice(0, half), rules.slice(half)] : [rules];
  const place = above
    ? { bottom: window.innerHeight - box.bottom, maxHeight: box.bottom }
    : { top: box.top, maxHeight: window.innerHeight - box.top };
  const style = { left: box.left, width: box.width, ...(grown ? { minHeight: box.height } : { height: box.height }), ...place };
  return createPortal(
    <span
      ref={maskRef}
      className={`node-dynamic-rule-mask node-dynamic-rule-mask--visible${grown ? " node-dynamic-rule-mask--grown" : ""}`}
      style={style}
    >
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
    </span>,
    document.body,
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
  const cardRef = useRef<HTMLButtonElement | null>(null);
  const setCard = useCallback(
    (el: HTMLButtonElement | null) => {
      cardRef.current = el;
      if (typeof buttonRef === "function") buttonRef(el);
      else if (buttonRef) buttonRef.current = el;
    },
    [buttonRef],
  );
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
    <button ref={setCard} type="button" className={classes} aria-label={ariaLabel} onClick={onClick}>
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
      {hasRules && maskVisible && cardRef.current && <DynamicRules card={cardRef.current} node={node} title={node.rateText} />}
    </button>
  );
}
