import { useCallback, useEffect, useRef, useState } from "react";
import { useMountedRef } from "../shared/mounted";
import {
  siApple,
  siBilibili,
  siClaude,
  siDiscord,
  siGithub,
  siGoogle,
  siGooglegemini,
  siHbomax,
  siNetflix,
  siPerplexity,
  siSpotify,
  siSteam,
  siTelegram,
  siTiktok,
  siWikipedia,
  siX,
  siYoutube,
  type SimpleIcon,
} from "simple-icons";
import grokLogo from "@lobehub/icons-static-svg/icons/grok.svg";
import copilotLogo from "@lobehub/icons-static-svg/icons/copilot-color.svg";
import deepseekLogo from "@lobehub/icons-static-svg/icons/deepseek-color.svg";
import { describeIpcError, useI18n } from "../shared";
import disneyLogo from "./assets/disney-plus.svg";
import primeLogo from "./assets/prime-video.svg";
import bahamutLogo from "./assets/bahamut-anime.svg";
import {
  PENDING_BADGE,
  SERVICE_NAME_KEYS,
  STATUS_BADGES,
  countUnlocked,
  groupOf,
  itemDetail,
  placeholderItems,
  regionBadge,
  unlockedPercent,
  type MediaUnlockItem,
} from "./mediaUnlock";

type Logo =
  | { kind: "fa"; icon: string }
  | { kind: "si"; icon: SimpleIcon; color?: string }
  | { kind: "image"; src: string; invertDark?: boolean; whiteDark?: boolean; wordmark?: boolean };

const HEADING = "var(--sparkle-text-title)";
const LOGOS: Record<string, Logo> = {
  chatgpt_web: { kind: "fa", icon: "fa-brands fa-openai" },
  chatgpt_ios: { kind: "fa", icon: "fa-brands fa-openai" },
  claude: { kind: "si", icon: siClaude, color: "#D97757" },
  gemini: { kind: "si", icon: siGooglegemini, color: "#8E75B2" },
  deepseek: { kind: "image", src: deepseekLogo },
  grok: { kind: "image", src: grokLogo, invertDark: true },
  copilot: { kind: "image", src: copilotLogo },
  perplexity: { kind: "si", icon: siPerplexity, color: "#1FB8CD" },
  google_search: { kind: "si", icon: siGoogle, color: "#4285F4" },
  twitter: { kind: "si", icon: siX, color: HEADING },
  telegram: { kind: "si", icon: siTelegram, color: "#26A5E4" },
  discord: { kind: "si", icon: siDiscord, color: "#5865F2" },
  apple: { kind: "si", icon: siApple, color: HEADING },
  github: { kind: "si", icon: siGithub, color: HEADING },
  wikipedia: { kind: "si", icon: siWikipedia, color: HEADING },
  youtube: { kind: "si", icon: siYoutube, color: "#FF0000" },
  netflix: { kind: "si", icon: siNetflix, color: "#E50914" },
  disney: { kind: "image", src: disneyLogo, whiteDark: true, wordmark: true },
  max: { kind: "si", icon: siHbomax, color: HEADING },
  prime_video: { kind: "image", src: primeLogo, whiteDark: true, wordmark: true },
  spotify: { kind: "si", icon: siSpotify, color: "#1ED760" },
  tiktok: { kind: "si", icon: siTiktok, color: HEADING },
  steam: { kind: "si", icon: siSteam, color: HEADING },
  bahamut: { kind: "image", src: bahamutLogo, wordmark: true },
  bilibili_cn: { kind: "si", icon: siBilibili, color: "#00A1D6" },
  bilibili_hkmotw: { kind: "si", icon: siBilibili, color: "#00A1D6" },
};

function ServiceLogo({ id }: { id: string }) {
  const logo = LOGOS[id];
  if (!logo) return <i className="fa-solid fa-globe insp-media-logo" aria-hidden="true" />;
  if (logo.kind === "fa") return <i className={`${logo.icon} insp-media-logo`} aria-hidden="true" />;
  if (logo.kind === "si")
    return (
      <svg className="insp-media-logo" viewBox="0 0 24 24" width="18" height="18" aria-hidden="true">
        <path d={logo.icon.path} fill={logo.color ?? `#${logo.icon.hex}`} />
      </svg>
    );
  const classes = ["insp-media-logo", logo.wordmark ? "is-wordmark" : "", logo.invertDark ? "invert-dark" : "", logo.whiteDark ? "white-dark" : ""];
  return <img className={classes.filter(Boolean).join(" ")} src={logo.src} alt="" />;
}

const GROUPS = [
  { id: "ai", title: "diagnostics.mediaUnlock.categoryAi", always: true },
  { id: "social", title: "diagnostics.mediaUnlock.categorySocial", always: false },
  { id: "media", title: "diagnostics.mediaUnlock.categoryMedia", always: true },
  { id: "regional", title: "diagnostics.mediaUnlock.categoryRegional", always: false },
] as const;

export function MediaUnlockTab() {
  const { t } = useI18n();
  const [items, setItems] = useState<MediaUnlockItem[]>(placeholderItems);
  const [checking, setChecking] = useState(false);
  const [proxied, setProxied] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const mounted = useMountedRef();
  const errorTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const running = useRef(false);

  const clearError = () => {
    if (errorTimer.current) clearTimeout(errorTimer.current);
    errorTimer.current = null;
    setError(null);
  };
  const showError = (text: string) => {
    if (errorTimer.current) clearTimeout(errorTimer.current);
    setError(text);
    errorTimer.current = setTimeout(() => mounted.current && setError(null), 4000);
  };

  const readProxied = async (): Promise<boolean> => {
    try {
      const reply = await window.app?.vpn.getStatus();
      const connected = !!reply?.ok && (reply.data as { state?: string })?.state === "connected";
      if (mounted.current) setProxied(connected);
      return connected;
    } catch {
      if (mounted.current) setProxied(false);
      return false;
    }
  };

  const runCheck = useCallback(async () => {
    if (running.current || !window.app) return;
    running.current = true;
    clearError();
    await readProxied();
    if (!mounted.current) return;
    setChecking(true);
    try {
      const reply = await window.app.checker.checkMediaUnlock();
      if (!mounted.current) return;
      const data = reply?.ok ? (reply.data as { items?: unknown; isProxy?: unknown }) : null;
      if (data && Array.isArray(data.items)) {
        setItems(data.items as MediaUnlockItem[]);
        if (typeof data.isProxy === "boolean") setProxied(data.isProxy);
      } else {
        showError(reply?.error ? describeIpcError(reply.error, { t }) : t("diagnostics.mediaUnlock.status.failed"));
      }
    } catch {
      if (mounted.current) showError(t("diagnostics.mediaUnlock.status.failed"));
    } finally {
      running.current = false;
      if (mounted.current) setChecking(false);
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [t]);

  useEffect(() => {
    if (window.app)
      void readProxied().then((connected) => {
        if (connected && mounted.current) void runCheck();
      });
    return () => {
      if (errorTimer.current) clearTimeout(errorTimer.current);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const unlocked = countUnlocked(items);
  const grouped = (group: string) => items.filter((item) => groupOf(item.category) === group);

  const renderGroup = (group: (typeof GROUPS)[number]) => {
    const list = grouped(group.id);
    if (!group.always && list.length === 0) return null;
    return (
      <section className="insp-media-group" key={group.id} data-group={group.id}>
        <h3>{t(group.title)}</h3>
        {list.map((item) => {
          const { text: detail, raw } = itemDetail(item, t);
          const badge = regionBadge(item.region);
          const status = STATUS_BADGES[item.status] ?? PENDING_BADGE;
          const nameKey = SERVICE_NAME_KEYS[item.id];
          return (
            <div className="insp-media-row" key={item.id} data-id={item.id} title={raw ?? (detail || undefined)}>
              <span className="insp-media-logo-box">
                <ServiceLogo id={item.id} />
              </span>
              <span className="insp-media-name">
                <strong>{nameKey ? t(nameKey) : item.name}</strong>
                {detail && <small data-raw={raw ?? undefined}>{detail}</small>}
              </span>
              {badge && <span className="insp-region-badge">{badge}</span>}
              <span className={`insp-status-badge status-${status.key}`}>
                <i className={`fa-solid ${status.icon}`} aria-hidden="true" />
                {t(`diagnostics.mediaUnlock.status.${status.key}`)}
              </span>
            </div>
          );
        })}
      </section>
    );
  };

  return (
    <div className="insp-tab insp-media-tab">
      <div className="insp-tab-head">
        <h2>{t("diagnostics.mediaUnlock.title")}</h2>
        <div className="insp-tab-actions">
          {error && <span className="insp-inline-error">{error}</span>}
          <button type="button" className="insp-primary-btn" disabled={checking} onClick={() => void runCheck()}>
            <i className={`fa-solid ${checking ? "fa-spinner fa-spin" : "fa-satellite-dish"}`} aria-hidden="true" />
            {checking ? t("diagnostics.mediaUnlock.checking") : t("diagnostics.mediaUnlock.checkBtn")}
          </button>
        </div>
      </div>
      {!proxied && (
        <div className="insp-warning" role="note">
          <i className="fa-solid fa-triangle-exclamation" aria-hidden="true" />
          {t("diagnostics.mediaUnlock.needVpn")}
        </div>
      )}
      <div className="insp-stat-cards">
        <div className="insp-stat-card">
          <span>{t("diagnostics.mediaUnlock.statTotal")}</span>
          <strong data-stat="total">{items.length}</strong>
        </div>
        <div className="insp-stat-card">
          <span>{t("diagnostics.mediaUnlock.statUnlocked")}</span>
          <strong data-stat="unlocked">
            {unlocked} / {items.length}
          </strong>
        </div>
        <div className="insp-stat-card">
          <span>{t("diagnostics.mediaUnlock.statStatus")}</span>
          <strong data-stat="status">{checking ? t("diagnostics.mediaUnlock.checking") : unlockedPercent(items)}</strong>
        </div>
      </div>
      <div className="insp-media-columns">
        <div>{GROUPS.slice(0, 2).map(renderGroup)}</div>
        <div>{GROUPS.slice(2).map(renderGroup)}</div>
      </div>
    </div>
  );
}
