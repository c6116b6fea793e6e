// DNS, local proxy port and LAN sharing cards, with the DNS dialog.

import { useEffect, useRef, useState } from "react";
import type { TranslateFn } from "../../../shared/i18n";
import { appApi } from "../../appApi";
import { copyTextToClipboard } from "../../../shared/clipboard";
import { ButtonBox, CardDescription, CardTitle, OnOffButtons } from "./SettingsCards";
import {
  DIRECT_DNS_PRESETS, PROXY_DNS_PRESETS, dnsCandidate, dnsChoiceFor, isValidMixedPort, isValidDnsAddress, parsePortInput,
  type DnsChoice, type DnsPreset, type Settings,
} from "./settingsModel";

export interface LanAddress {
  name: string;
  ip: string;
}

/** The address list of a good "app:getLanIpAddresses" reply. */
export function lanAddressesFromReply(data: unknown): LanAddress[] {
  const d = (data ?? {}) as { items?: unknown; addresses?: unknown };
  if (Array.isArray(d.items) && d.items.length > 0) {
    return d.items
      .filter((i): i is { name?: unknown; ip?: unknown } => typeof i === "object" && i !== null)
      .map((i) => ({ name: typeof i.name === "string" ? i.name : "LAN", ip: typeof i.ip === "string" ? i.ip : "" }))
      .filter((i) => i.ip !== "");
  }
  if (Array.isArray(d.addresses)) return d.addresses.filter((a): a is string => typeof a === "string").map((ip) => ({ name: "LAN", ip }));
  return [];
}

function presetLabel(t: TranslateFn, preset: DnsPreset): string {
  const label = t(preset.labelKey);
  return preset.value ? `${label} (${preset.value})` : label;
}

function DnsSide({
  t, name, icon, titleKey, presets, choice, invalid, onChoose, onType,
}: {
  t: TranslateFn;
  name: string;
  icon: string;
  titleKey: string;
  presets: readonly DnsPreset[];
  choice: DnsChoice;
  invalid: boolean;
  onChoose: (index: number) => void;
  onType: (text: string) => void;
}) {
  const customIndex = presets.length - 1;
  return (
    <fieldset className="dns-dialog-section">
      <legend className="dns-dialog-section-title">
        <i className={icon} aria-hidden="true" />
        <span>{t(titleKey)}</span>
      </legend>
      {presets.map((preset, index) => (
        <label key={index} className="dns-option-row">
          <input type="radio" name={name} checked={choice.index === index} onChange={() => onChoose(index)} />
          <span>{presetLabel(t, preset)}</span>
        </label>
      ))}
      {choice.index === customIndex ? (
        <>
          <input
            type="text"
            className={`dns-custom-text-input${invalid ? " has-error" : ""}`}
            placeholder={t("settings.dns.custom_hint")}
            value={choice.customText}
            aria-label={`${t(titleKey)} ${t("settings.dns.custom")}`}
            aria-invalid={invalid}
            onChange={(e) => onType(e.target.value)}
          />
          {invalid ? (
            <p className="dns-input-error-msg" role="alert">
              <i className="fa-solid fa-triangle-exclamation" aria-hidden="true" />
              <span>{t("settings.dns.invalid_address")}</span>
            </p>
          ) : null}
        </>
      ) : null}
    </fieldset>
  );
}

interface DnsDialogState {
  proxy: DnsChoice;
  direct: DnsChoice;
  proxyInvalid: boolean;
  directInvalid: boolean;
}

export function DnsDialog({ t, state, setState, onConfirm, onClose }: {
  t: TranslateFn;
  state: DnsDialogState;
  setState: (next: DnsDialogState) => void;
  onConfirm: () => void;
  onClose: () => void;
}) {
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") onClose();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [onClose]);
  return (
    <div className="dialog-overlay confirm-dialog-mask" onClick={onClose}>
      <section
        className="dialog-box confirm-dialog confirm-dialog--dismissable dns-dialog"
        role="dialog"
        aria-modal="true"
        aria-label={t("settings.dns.title")}
        onClick={(e) => e.stopPropagation()}
      >
        <button type="button" className="dialog-close" aria-label={t("notice.dismiss.aria")} title={t("notice.dismiss.aria")} onClick={onClose}>
          <i className="fa-solid fa-xmark" aria-hidden="true" />
        </button>
        <h2 className="dialog-title">{t("settings.dns.title")}</h2>
        <div className="dns-dialog-scrollable-body">
          <DnsSide t={t} name="proxyDnsOption" icon="fa-solid fa-globe" titleKey="settings.dns.proxy" presets={PROXY_DNS_PRESETS}
            choice={state.proxy} invalid={state.proxyInvalid}
            onChoose={(index) => setState({ ...state, proxy: { ...state.proxy, index } })}
            onType={(customText) => setState({ ...state, proxy: { ...state.proxy, customText }, proxyInvalid: false })} />
          <hr className="dns-dialog-divider" />
          <DnsSide t={t} name="directDnsOption" icon="fa-solid fa-house" titleKey="settings.dns.direct" presets={DIRECT_DNS_PRESETS}
            choice={state.direct} invalid={state.directInvalid}
            onChoose={(index) => setState({ ...state, direct: { ...state.direct, index } })}
            onType={(customText) => setState({ ...state, direct: { ...state.direct, customText }, directInvalid: false })} />
        </div>
        <div className="dialog-actions">
          <button type="button" className="dialog-button dialog-button--neutral" onClick={onClose}>{t("dialog.cancel")}</button>
          <button type="button" className="dialog-button confirm-dialog-button--confirm-accent" onClick={onConfirm}>{t("dialog.confirm")}</button>
        </div>
      </section>
    </div>
  );
}

export function NetworkCards({ t, working, edit, savedPort, activePort }: {
  t: TranslateFn;
  working: Settings;
  edit: (change: Partial<Settings>) => void;
  savedPort: number;
  activePort: number | null;
}) {
  const [dns, setDns] = useState<DnsDialogState | null>(null);
  const [lan, setLan] = useState<{ items: LanAddress[]; loading: boolean }>({ items: [], loading: false });
  const [copiedIp, setCopiedIp] = useState<string | null>(null);
  const copyTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  const moved = activePort !== null && activePort !== savedPort;
  const shownPort = moved ? activePort : working.mixedPort;

  useEffect(() => {
    if (!working.allowLan) return undefined;
    let current = true;
    setLan((s) => ({ ...s, loading: true }));
    (async () => {
      try {
        const reply = await appApi().getLanIpAddresses();
        if (current && reply.ok) setLan({ items: lanAddressesFromReply(reply.data), loading: false });
        else if (current) setLan((s) => ({ ...s, loading: false }));
      } catch {
        if (current) setLan((s) => ({ ...s, loading: false }));
      }
    })();
    return () => {
      current = false;
    };
  }, [working.allowLan]);

  useEffect(() => () => {
    if (copyTimer.current) clearTimeout(copyTimer.current);
  }, []);

  const openDns = () => setDns({
    proxy: dnsChoiceFor(PROXY_DNS_PRESETS, working.customProxyDns),
    direct: dnsChoiceFor(DIRECT_DNS_PRESETS, working.customDirectDns),
    proxyInvalid: false,
    directInvalid: false,
  });

  const confirmDns = () => {
    if (!dns) return;
    const proxy = dnsCandidate(PROXY_DNS_PRESETS, dns.proxy);
    const direct = dnsCandidate(DIRECT_DNS_PRESETS, dns.direct);
    const proxyInvalid = !isValidDnsAddress(proxy);
    const directInvalid = !isValidDnsAddress(direct);
    if (proxyInvalid || directInvalid) {
      setDns({ ...dns, proxyInvalid, directInvalid });
      return;
    }
    edit({ customProxyDns: proxy, customDirectDns: direct });
    setDns(null);
  };

  const copyAddress = async (ip: string) => {
    if (!(await copyTextToClipboard(`${ip}:${shownPort}`))) return;
    setCopiedIp(ip);
    if (copyTimer.current) clearTimeout(copyTimer.current);
    copyTimer.current = setTimeout(() => setCopiedIp(null), 1500);
  };

  const dnsValue = (value: string) => value || t("settings.dns.preset.default");
  const portInvalid = !isValidMixedPort(working.mixedPort);

  return (
    <>
      <article className="settings-card" aria-label={t("settings.dns.title")}>
        <CardTitle icon="fa-solid fa-network-wired" title={t("settings.dns.title")} />
        <CardDescription text={t("settings.dns.desc")} />
        <ButtonBox className="settings-dns-detail-box" onOpen={openDns}>
          <div className="settings-dns-detail-row">
            <span className="settings-dns-detail-label">{t("settings.dns.proxy")}</span>
            <span className="settings-dns-detail-value">{dnsValue(working.customProxyDns)}</span>
          </div>
          <hr className="settings-dns-detail-divider" />
          <div className="settings-dns-detail-row">
            <span className="settings-dns-detail-label">{t("settings.dns.direct")}</span>
            <span className="settings-dns-detail-value">{dnsValue(working.customDirectDns)}</span>
          </div>
        </ButtonBox>
      </article>

      <article className="settings-card" aria-label={t("settings.mixedPort.title")}>
        <CardTitle
          icon="fa-solid fa-server"
          title={t("settings.mixedPort.title")}
          extra={moved ? (
            <span className="settings-lan-fallback-badge" title={t("settings.mixedPort.fallbackNotice", { port: activePort })}>
              <i className="fa-solid fa-triangle-exclamation" aria-hidden="true" />
              <span>{t("settings.mixedPort.activePortBadge", { port: activePort })}</span>
            </span>
          ) : null}
        />
        <CardDescription text={t("settings.mixedPort.desc")} />
        <label className="settings-port-row">
          <span>{t("settings.mixedPort.title")}</span>
          <input
            type="number"
            className="settings-port-input"
            min={1024}
            max={65535}
            inputMode="numeric"
            value={working.mixedPort === 0 ? "" : String(working.mixedPort)}
            aria-invalid={portInvalid}
            onChange={(e) => edit({ mixedPort: parsePortInput(e.target.value) })}
          />
        </label>
        {moved && working.proxyMode === "system-proxy" ? (
          <div className="settings-lan-warning-box" role="note">
            <i className="fa-solid fa-triangle-exclamation" aria-hidden="true" />
            <span>{t("settings.mixedPort.fallbackAlert", { requestedPort: savedPort, activePort })}</span>
          </div>
        ) : null}
        {portInvalid ? <p className="settings-input-error-msg" role="alert">{t("settings.mixedPort.invalid")}</p> : null}
      </article>

      <article className="settings-card" aria-label={t("settings.allowLan.aria")}>
        <CardTitle icon="fa-solid fa-share-nodes" title={t("settings.allowLan.title")} />
        <OnOffButtons t={t} title={t("settings.allowLan.title")} enabled={working.allowLan} onChange={(allowLan) => edit({ allowLan })} />
        <CardDescription text={t("settings.allowLan.description")} />
        {working.allowLan ? (
          <div className="settings-lan-panel">
            <p className="settings-lan-warning">
              <i className="fa-solid fa-triangle-exclamation" aria-hidden="true" />
              <span>{t("settings.allowLan.warning")}</span>
            </p>
            {lan.loading ? (
              <p className="settings-lan-status" role="status">
                <span className="loading-spinner" aria-hidden="true" />
                <span>{t("settings.allowLan.loading")}</span>
              </p>
            ) : lan.items.length > 0 ? (
              <div className="settings-lan-addresses">
                {lan.items.map((item) => (
                  <div key={`${item.name}-${item.ip}`} className="settings-lan-address-card">
                    <div className="settings-lan-address-header">
                      <span className="settings-lan-name-badge" title={item.name}>{item.name}</span>
                      {moved ? (
                        <span className="settings-lan-port-badge" title={t("settings.mixedPort.fallbackNotice", { port: activePort })}>
                          {t("settings.mixedPort.fallbackNoticeShort", { port: activePort })}
                        </span>
                      ) : null}
                    </div>
                    <div className="settings-lan-address-body">
                      <code className="settings-lan-address">{`${item.ip}:${shownPort}`}</code>
                      <button
                        type="button"
                        className="settings-lan-copy-button"
                        aria-label={t("settings.allowLan.copyAddress")}
                        title={copiedIp === item.ip ? t("settings.allowLan.copySuccess") : t("settings.allowLan.copyAddress")}
                        onClick={() => void copyAddress(item.ip)}
                      >
                        <i className={copiedIp === item.ip ? "fa-solid fa-check" : "fa-regular fa-copy"} aria-hidden="true" />
                        <span>{copiedIp === item.ip ? t("settings.allowLan.copySuccess") : t("settings.allowLan.copyBtn")}</span>
                      </button>
                    </div>
                  </div>
                ))}
              </div>
            ) : (
              <p className="settings-lan-status">{t("settings.allowLan.noAddress")}</p>
            )}
          </div>
        ) : null}
      </article>

      {dns ? <DnsDialog t={t} state={dns} setState={setDns} onConfirm={confirmDns} onClose={() => setDns(null)} /> : null}
    </>
  );
}
