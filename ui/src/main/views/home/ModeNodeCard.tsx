import { useI18n } from "../../../shared/i18n";

export type ModeCardVariant = "direct" | "smart" | "emptyNode" | "noProduct";

const ICONS: Record<ModeCardVariant, string> = {
  direct: "fa-ghost",
  smart: "fa-robot",
  emptyNode: "fa-toilet-paper",
  noProduct: "fa-frog",
};

export function ModeNodeCard({ variant }: { variant: ModeCardVariant }) {
  const { t } = useI18n();
  const key = `home.modeCard.${variant}`;
  return (
    <div className={`mode-node-card mode-node-card--${variant}`} role="group" aria-label={t(`${key}.aria`)}>
      <span className="mode-node-card-icon" aria-hidden="true">
        <i className={`fa-solid ${ICONS[variant]}`} />
      </span>
      <span className="mode-node-card-body">
        <span className="mode-node-card-title">{t(`${key}.title`)}</span>
        <span className="mode-node-card-line">{t(`${key}.line1`)}</span>
        <span className="mode-node-card-line">{t(`${key}.line2`)}</span>
        <span className="mode-node-card-line">{t(`${key}.line3`)}</span>
      </span>
    </div>
  );
}
