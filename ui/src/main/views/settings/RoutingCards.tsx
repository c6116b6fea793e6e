// Routing cards: proxy mode, usage region, the filtering switches, the
// summaries of the inspector-edited bypass and chain, and custom rule files.

import type { ReactNode } from "react";
import type { TranslateFn } from "../../../shared/i18n";
import { ActionResult, type ResultLine } from "./DiagnosticsCards";
import { ButtonBox, CardDescription, CardTitle, ChoiceGrid, OnOffButtons, SettingsToggleCard, type ChoiceOption } from "./SettingsCards";
import type { Settings } from "./settingsModel";

export const PROXY_MODE_OPTIONS: readonly ChoiceOption<"tun" | "system-proxy">[] = [
  { value: "tun", labelKey: "settings.proxyMode.option.tun", icon: "fa-solid fa-globe" },
  { value: "system-proxy", labelKey: "settings.proxyMode.option.system-proxy", icon: "fa-solid fa-network-wired" },
];

export const USAGE_REGION_OPTIONS = [
  { value: "mainland-china", labelKey: "settings.usageRegion.option.mainland-china", flag: "cn" },
  { value: "russia", labelKey: "settings.usageRegion.option.russia", flag: "ru" },
  { value: "iran", labelKey: "settings.usageRegion.option.iran", flag: "ir" },
  { value: "other", labelKey: "settings.usageRegion.option.other", flag: "un" },
] as const;

/** Built-in protected applications of the process bypass. */
const BUILT_IN_BYPASS_COUNT = 22;

export interface CardContext {
  t: TranslateFn;
  working: Settings;
  edit: (change: Partial<Settings>) => void;
}

export function proxyChainBadge(t: TranslateFn, s: Settings): string {
  if (s.proxyChainMode === "warp") return t("settings.proxyChain.status.warp");
  if (s.proxyChainMode === "custom") {
    return t("settings.proxyChain.status.custom", {
      protocol: (s.proxyChainCustomProtocol || "socks5").toUpperCase(),
      server: s.proxyChainCustomServer || "127.0.0.1",
      port: s.proxyChainCustomPort || 1080,
    });
  }
  return t("settings.proxyChain.status.none");
}

export function proxyChainEntryText(t: TranslateFn, s: Settings): string {
  if (s.proxyChainMode === "warp") return t("settings.proxyChain.status.warp");
  if (s.proxyChainMode === "custom") {
    return `${(s.proxyChainCustomProtocol || "socks5").toUpperCase()}://${s.proxyChainCustomServer || "..."}:${s.proxyChainCustomPort || 1080}`;
  }
  return t("settings.proxyChain.status.none");
}

function EntryBox({ icon, text, onOpen }: { icon: string; text: string; onOpen: () => void }) {
  return (
    <ButtonBox className="settings-process-bypass-entry-box" onOpen={onOpen}>
      <i className={icon} aria-hidden="true" />
      <span className="settings-entry-text">{text}</span>
      <i className="fa-solid fa-chevron-right" aria-hidden="true" />
    </ButtonBox>
  );
}

export function RoutingCards({
  t, working, edit, isWindows, flagFor, openInspector, editRuleFile, ruleFileResult,
}: CardContext & {
  isWindows: boolean;
  flagFor: (code: string) => ReactNode;
  openInspector: (tab: "process" | "chain") => void;
  editRuleFile: (type: "direct" | "proxy" | "block") => void;
  /** The last rule file that could not be opened, shown on this card. */
  ruleFileResult: ResultLine | null;
}) {
  const bypassCount = BUILT_IN_BYPASS_COUNT + working.processBypassCustomList.length;
  const bypassBadge = working.processBypassEnabled ? t("settings.processBypass.badge", { count: bypassCount }) : t("settings.processBypass.badgeDisabled");
  const chainEnabled = Boolean(working.proxyChainMode) && working.proxyChainMode !== "none";
  return (
    <>
      <article className="settings-card" aria-label={t("settings.proxyMode.aria")}>
        <CardTitle icon="fa-solid fa-shield-halved" title={t("settings.proxyMode.title")} />
        <ChoiceGrid t={t} options={PROXY_MODE_OPTIONS} value={working.proxyMode} ariaKey="settings.proxyMode.option.aria" onChange={(proxyMode) => edit({ proxyMode })} />
        <CardDescription text={t("settings.proxyMode.description")} />
      </article>

      <article className="settings-card" aria-label={t("settings.usageRegion.aria")}>
        <CardTitle icon="fa-solid fa-earth-asia" title={t("settings.usageRegion.title")} />
        <ChoiceGrid
          t={t}
          options={USAGE_REGION_OPTIONS.map((o) => ({ value: o.value, labelKey: o.labelKey, leading: flagFor(o.flag) }))}
          value={working.usageRegion}
          ariaKey="settings.usageRegion.option.aria"
          onChange={(usageRegion) => edit({ usageRegion })}
        />
        <CardDescription text={t("settings.usageRegion.description")} />
      </article>

      <SettingsToggleCard t={t} icon="fa-solid fa-rectangle-ad" title={t("settings.adBlock.title")} ariaLabel={t("settings.adBlock.aria")}
        description={t("settings.adBlock.description")} enabled={working.adBlockPrimaryEnabled} onChange={(v) => edit({ adBlockPrimaryEnabled: v })} />
      <SettingsToggleCard t={t} icon="fa-solid fa-user-shield" title={t("settings.privacy.title")} ariaLabel={t("settings.privacy.aria")}
        description={t("settings.privacy.description")} enabled={working.privacyProtectionEnabled} onChange={(v) => edit({ privacyProtectionEnabled: v })} />
      {isWindows ? (
        <SettingsToggleCard t={t} icon="fa-solid fa-shield-halved" title={t("settings.strictRoute.title")} ariaLabel={t("settings.strictRoute.aria")}
          description={t("settings.strictRoute.description")} enabled={working.strictRouteEnabled} onChange={(v) => edit({ strictRouteEnabled: v })} />
      ) : null}
      <SettingsToggleCard t={t} icon="fa-solid fa-shuffle" title={t("settings.hy2PortHopping.title")} ariaLabel={t("settings.hy2PortHopping.aria")}
        description={t("settings.hy2PortHopping.description")} enabled={working.hy2PortHoppingEnabled} onChange={(v) => edit({ hy2PortHoppingEnabled: v })} />
      <SettingsToggleCard t={t} icon="fa-solid fa-shield-halved" title={t("settings.tlsFragment.title")} ariaLabel={t("settings.tlsFragment.aria")}
        description={t("settings.tlsFragment.description")} enabled={working.tlsFragmentEnabled} onChange={(v) => edit({ tlsFragmentEnabled: v })} />

      {isWindows ? (
        <article className="settings-card" aria-label={t("settings.processBypass.aria")}>
          <CardTitle
            icon="fa-solid fa-shapes"
            title={t("settings.processBypass.title")}
            extra={<span className={`settings-bypass-status-badge${working.processBypassEnabled ? " is-enabled" : ""}`}>{bypassBadge}</span>}
          />
          <CardDescription text={t("settings.processBypass.description")} />
          <EntryBox
            icon="fa-solid fa-list"
            text={working.processBypassEnabled ? `${bypassBadge} (${t("settings.dns.custom")}: ${working.processBypassCustomList.length})` : t("settings.processBypass.badgeDisabled")}
            onOpen={() => openInspector("process")}
          />
        </article>
      ) : null}

      <article className="settings-card" aria-label={t("settings.proxyChain.aria")}>
        <CardTitle
          icon="fa-solid fa-link"
          title={t("settings.proxyChain.title")}
          extra={<span className={`settings-bypass-status-badge${chainEnabled ? " is-enabled" : ""}`}>{proxyChainBadge(t, working)}</span>}
        />
        <CardDescription text={t("settings.proxyChain.desc")} />
        <EntryBox icon="fa-solid fa-sliders" text={proxyChainEntryText(t, working)} onOpen={() => openInspector("chain")} />
      </article>

      <article className="settings-card" aria-label={t("settings.customRules.aria")}>
        <CardTitle icon="fa-solid fa-sliders" title={t("settings.customRules.title")} />
        <OnOffButtons t={t} title={t("settings.customRules.title")} enabled={working.customRulesEnabled} onChange={(v) => edit({ customRulesEnabled: v })} />
        <CardDescription text={t("settings.customRules.description")} />
        {working.customRulesEnabled ? (
          <div className="settings-custom-rules-actions">
            {(["direct", "proxy", "block"] as const).map((type) => (
              <button key={type} type="button" className="settings-custom-rules-button" onClick={() => editRuleFile(type)}>
                <i className="fa-solid fa-pen-to-square" aria-hidden="true" />
                <span>{t(`settings.customRules.edit${type[0].toUpperCase()}${type.slice(1)}`)}</span>
              </button>
            ))}
          </div>
        ) : null}
        {working.customRulesEnabled ? <ActionResult line={ruleFileResult} /> : null}
      </article>
    </>
  );
}
