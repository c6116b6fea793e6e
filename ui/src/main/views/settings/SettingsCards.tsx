// Building blocks of the settings screen: the on/off card and choice buttons.

import type { ReactNode } from "react";
import type { TranslateFn } from "../../../shared/i18n";

export interface SettingsToggleCardProps {
  t: TranslateFn;
  title: string;
  icon: string;
  enabled: boolean;
  onChange: (enabled: boolean) => void;
  ariaLabel: string;
  description?: string;
  disabled?: boolean;
  headingExtra?: ReactNode;
  children?: ReactNode;
}

export function OnOffButtons({ t, title, enabled, onChange, disabled }: Pick<SettingsToggleCardProps, "t" | "title" | "enabled" | "onChange" | "disabled">) {
  return (
    <div className="settings-option-grid settings-option-grid--two">
      <button
        type="button"
        className={`settings-option-button${enabled ? " settings-option-button--active" : ""}`}
        aria-pressed={enabled}
        aria-label={t("settings.option.ariaOn", { title })}
        disabled={disabled}
        onClick={() => onChange(true)}
      >
        <i className="fa-solid fa-circle-check" aria-hidden="true" />
        <span>{t("settings.option.on")}</span>
      </button>
      <button
        type="button"
        className={`settings-option-button${!enabled ? " settings-option-button--active" : ""}`}
        aria-pressed={!enabled}
        aria-label={t("settings.option.ariaOff", { title })}
        disabled={disabled}
        onClick={() => onChange(false)}
      >
        <i className="fa-solid fa-circle-xmark" aria-hidden="true" />
        <span>{t("settings.option.off")}</span>
      </button>
    </div>
  );
}

export function CardTitle({ icon, title, extra }: { icon: string; title: string; extra?: ReactNode }) {
  return (
    <h2 className="settings-card-title">
      <i className={icon} aria-hidden="true" />
      <span className="settings-card-title-text">{title}</span>
      {extra}
    </h2>
  );
}

export function CardDescription({ text, icon = "fa-solid fa-circle-info" }: { text: string; icon?: string }) {
  return (
    <p className="settings-card-description">
      <i className={icon} aria-hidden="true" />
      <span>{text}</span>
    </p>
  );
}

export function SettingsToggleCard(props: SettingsToggleCardProps) {
  const { title, icon, ariaLabel, description, headingExtra, children } = props;
  return (
    <article className="settings-card" aria-label={ariaLabel}>
      <CardTitle icon={icon} title={title} extra={headingExtra} />
      <OnOffButtons {...props} />
      {description ? <CardDescription text={description} /> : null}
      {children}
    </article>
  );
}

export interface ChoiceOption<V extends string> {
  value: V;
  labelKey: string;
  icon?: string;
  leading?: ReactNode;
}

export function ChoiceGrid<V extends string>({
  t, options, value, onChange, ariaKey, columns = "two", disabled,
}: {
  t: TranslateFn;
  options: readonly ChoiceOption<V>[];
  value: string;
  onChange: (value: V) => void;
  ariaKey: string;
  columns?: "two" | "three";
  disabled?: boolean;
}) {
  return (
    <div className={`settings-option-grid settings-option-grid--${columns}`}>
      {options.map((option) => {
        const label = t(option.labelKey);
        const active = option.value === value;
        return (
          <button
            key={option.value || "system"}
            type="button"
            className={`settings-option-button${active ? " settings-option-button--active" : ""}`}
            aria-pressed={active}
            aria-label={t(ariaKey, { label })}
            disabled={disabled}
            onClick={() => onChange(option.value)}
          >
            {option.leading}
            {option.icon ? <i className={option.icon} aria-hidden="true" /> : null}
            <span>{label}</span>
          </button>
        );
      })}
    </div>
  );
}

/** A box that acts as a button (opens a dialog or another window) and holds richer content. */
export function ButtonBox({ className, onOpen, children }: { className: string; onOpen: () => void; children: ReactNode }) {
  return (
    <div
      className={className}
      role="button"
      tabIndex={0}
      onClick={onOpen}
      onKeyDown={(e) => {
        if (e.key === "Enter" || e.key === " ") {
          e.preventDefault();
          onOpen();
        }
      }}
    >
      {children}
    </div>
  );
}
