import type { CSSProperties, Ref } from "react";
import {
  daysUntilDate,
  formatRemainingPercent,
  formatRemainingTraffic,
  packageDisplayName,
  packageDueDateText,
  packageRemainingPercent,
  packageServiceLabel,
  remainingPercentColor,
  trafficResetText,
} from "../../shared/format";
import { useI18n } from "../../shared/i18n";

export interface PackageCardProps {
  pkg: Record<string, unknown> | null;
  productCatalog: unknown;
  isActive?: boolean;
  className?: string;
  ariaLabel?: string;
  onClick?: () => void;
  buttonRef?: Ref<HTMLButtonElement>;
}

export function PackageCard({ pkg, productCatalog, isActive = false, className, ariaLabel, onClick, buttonRef }: PackageCardProps) {
  const { t, locale } = useI18n();
  const record = pkg ?? {};
  const percent = packageRemainingPercent(record);
  const angle = Math.max(0, Math.min(100, percent ?? 0)) * 3.6;
  const title = packageDisplayName(record, productCatalog, locale, t("product.unnamed"));
  const service = packageServiceLabel(record, t);
  const due = packageDueDateText(record, t);
  const days = daysUntilDate(record.next_due_date);
  const classes = [
    "product-card",
    "selectable-card",
    isActive && "selectable-card--active",
    onClick && "product-card--clickable",
    className,
  ]
    .filter(Boolean)
    .join(" ");
  const ringStyle = {
    "--product-card-remaining-angle": `${angle}deg`,
    "--product-card-remaining-color": remainingPercentColor(percent),
  } as CSSProperties;
  return (
    <button ref={buttonRef} type="button" className={classes} disabled={!onClick} aria-label={ariaLabel ?? t("product.select.aria", { name: title })} onClick={onClick}>
      <span className="product-card-usage">
        <span className="product-card-ring" style={ringStyle}>
          <span className="product-card-ring-text">{formatRemainingPercent(percent)}</span>
        </span>
        <span className="product-card-remaining">{formatRemainingTraffic(record, t("common.valuePlaceholder"), t("common.gbSuffix"))}</span>
      </span>
      <span className="product-card-main">
        <span className="product-card-title" role="heading" aria-level={3}>
          {title}
        </span>
        {service && (
          <span className="product-card-meta">
            <i className={`fa-solid ${service.kind === "remark" ? "fa-pen-to-square" : "fa-hashtag"}`} aria-hidden="true" />
            {service.text}
          </span>
        )}
        <span className="product-card-meta">
          <i className="fa-solid fa-clock-rotate-left" aria-hidden="true" />
          {trafficResetText(record, t)}
        </span>
        {due && (
          <span className={`product-card-meta ${days !== null && days <= 5 ? "product-card-due-red" : "product-card-due-green"}`}>
            <i className="fa-solid fa-calendar-days" aria-hidden="true" />
            {due}
          </span>
        )}
      </span>
    </button>
  );
}
