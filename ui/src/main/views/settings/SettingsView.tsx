// The settings screen: a working copy of the settings record, edited by the
// cards and written back as the changed keys when the user leaves.

import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { useMountedRef } from "../../../shared/mounted";
import { detectPlatform } from "../../../shared/bridge";
import { BRAND_CONFIG } from "../../../shared/brand";
import { describeExportFailure } from "../../../shared/exportFailure";
import { describeIpcError, useI18n, type TranslateFn } from "../../../shared/i18n";
import { THEME_COLOR_KEYS, applyThemeColor, resolveThemeColor } from "../../../shared/theme";
import { appApi, fireAndForget, isObject } from "../../appApi";
import { ConfirmDialog } from "../../components/Dialogs";
import { useLinkOpener } from "../../components/LinkFailureDialog";
import { CountryFlag } from "../../components/NodeRow";
import { DebugCard, DiagnosticsCard, RepairCard, type ResultLine } from "./DiagnosticsCards";
import { onBeforeWindowClose, type CloseVerdict } from "../../windowClose";
import { decideLeave } from "./leaveFlow";
import { NetworkCards } from "./NetworkCards";
import { RoutingCards } from "./RoutingCards";
import { CardDescription, CardTitle, ChoiceGrid, SettingsToggleCard, type ChoiceOption } from "./SettingsCards";
import {
  BUILD_TIMESTAMP, DEFAULT_SETTINGS, INSPECTOR_SETTINGS_KEYS, emitSettingsChanged, formatBuildTimestamp, normalizeSettingsForSave,
  withDefaults, type Settings,
} from "./settingsModel";
import { TopbarAction, ViewHeader } from "../ViewHeader";
import "../secondaryViews.css";
import "./settings.css";

export const THEME_OPTIONS: readonly ChoiceOption<"light" | "dark" | "system">[] = [
  { value: "light", labelKey: "settings.theme.option.light", icon: "fa-solid fa-sun" },
  { value: "dark", labelKey: "settings.theme.option.dark", icon: "fa-solid fa-moon" },
  { value: "system", labelKey: "settings.theme.option.system", icon: "fa-solid fa-desktop" },
];

export const LANGUAGE_OPTIONS: readonly ChoiceOption<"" | "zh-CN" | "en-US" | "ru-RU">[] = [
  { value: "", labelKey: "settings.language.option.system" },
  { value: "zh-CN", labelKey: "settings.language.option.zh-CN" },
  { value: "en-US", labelKey: "settings.language.option.en-US" },
  { value: "ru-RU", labelKey: "settings.language.option.ru-RU" },
];

export const DISCORD_PRESENCE_AVAILABLE = BRAND_CONFIG.discordApplicationId.trim() !== "";

const SAVED_RETURN_DELAY_MS = 650;

function applyAppearance(s: Pick<Settings, "themeColor" | "theme">) {
  applyThemeColor(resolveThemeColor(s.themeColor) ?? BRAND_CONFIG.themePrimaryColor, s.theme);
}

function activePortOf(status: unknown): number | null {
  const s = status as { state?: unknown; activeMixedPort?: unknown } | null;
  return s && s.state === "connected" && typeof s.activeMixedPort === "number" ? s.activeMixedPort : null;
}

/** A rule file the desktop could not open: where it is, so the user can open it another way. */
export function describeRuleFileFailure(error: unknown, t: TranslateFn): string {
  const details = isObject(error) ? error.details : null;
  const path = isObject(details) ? details.path : null;
  if (typeof path === "string" && path !== "") return t("settings.customRules.openFailed", { path });
  return describeIpcError(error, { t });
}

export interface SettingsViewProps {
  onBack: () => void;
}

export function SettingsView({ onBack }: SettingsViewProps) {
  const { t, locale, setLocale } = useI18n();
  const links = useLinkOpener("settings");
  const isWindows = detectPlatform().isWindows;

  const [working, setWorkingState] = useState<Settings>(() => withDefaults(DEFAULT_SETTINGS));
  const [baseline, setBaselineState] = useState<Settings>(() => withDefaults(DEFAULT_SETTINGS));
  const workingRef = useRef(working);
  const baselineRef = useRef(baseline);
  const setWorking = (next: Settings) => {
    workingRef.current = next;
    setWorkingState(next);
  };
  const setBaseline = (next: Settings) => {
    baselineRef.current = next;
    setBaselineState(next);
  };

  const [loading, setLoading] = useState(true);
  const [saving, setSaving] = useState(false);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [saveError, setSaveError] = useState<string | null>(null);
  const [saveSuccess, setSaveSuccess] = useState<string | null>(null);
  const [resetOpen, setResetOpen] = useState(false);
  const [firewall, setFirewall] = useState<{ changes: Partial<Settings>; port: number } | null>(null);
  const [activePort, setActivePort] = useState<number | null>(null);
  const [debugRevealed, setDebugRevealed] = useState(false);
  const [debugSaving, setDebugSaving] = useState(false);
  const [exportRunning, setExportRunning] = useState(false);
  const [exportResult, setExportResult] = useState<ResultLine | null>(null);
  const [repairRunning, setRepairRunning] = useState(false);
  const [repairResult, setRepairResult] = useState<ResultLine | null>(null);
  const [configRunning, setConfigRunning] = useState(false);
  const [configPath, setConfigPath] = useState<string | null>(null);
  const [debugFailure, setDebugFailure] = useState<string | null>(null);
  const [ruleFileResult, setRuleFileResult] = useState<ResultLine | null>(null);
  // The failure line sits above the cards: it is brought into view when it appears.
  const saveErrorLine = useRef<HTMLParagraphElement | null>(null);
  useEffect(() => {
    if (saveError !== null) saveErrorLine.current?.scrollIntoView?.({ block: "nearest" });
  }, [saveError]);

  const mounted = useMountedRef();
  const returnTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  // The leave or save under way, as what it means for a closing window. One at a time: a
  // second press while it waits for an answer does nothing, and a close follows its outcome.
  const pending = useRef<Promise<CloseVerdict> | null>(null);
  const busy = useRef({ loading: true, saving: false, debugSaving: false });
  busy.current = { loading, saving, debugSaving };

  const clearFeedback = () => {
    setSaveError(null);
    setSaveSuccess(null);
  };

  const applyRecord = useCallback((raw: unknown) => {
    const record = withDefaults(raw);
    setBaseline(record);
    setWorking(record);
    setLocale(record.language);
    applyAppearance(record);
    setSaveError(null);
    setSaveSuccess(null);
    return record;
  }, [setLocale]);

  const load = useCallback(async () => {
    setLoading(true);
    setLoadError(null);
    setSaveError(null);
    try {
      const reply = await appApi().settings.get();
      if (!mounted.current) return;
      if (reply.ok) applyRecord(reply.data);
      else setLoadError(describeIpcError(reply.error, { t }));
    } catch {
      if (mounted.current) setLoadError(t("settings.loadError.message"));
    } finally {
      if (mounted.current) setLoading(false);
    }
  }, [applyRecord, t]);

  useEffect(() => {
    void load();
    let unsubscribeSettings = () => {};
    let unsubscribeStatus = () => {};
    try {
      const app = appApi();
      unsubscribeSettings = app.settings.onChange((payload) => {
        if (!payload || typeof payload.settings !== "object" || payload.settings === null) return;
        const incoming = normalizeSettingsForSave(withDefaults(payload.settings));
        const pick = (target: Settings) => {
          const next = { ...target } as Record<string, unknown>;
          for (const key of INSPECTOR_SETTINGS_KEYS) next[key] = incoming[key];
          return next as unknown as Settings;
        };
        setBaseline(pick(baselineRef.current));
        setWorking(pick(workingRef.current));
      });
      unsubscribeStatus = app.vpn.onStatus((status) => setActivePort(activePortOf(status)));
      app.vpn.getStatus().then((reply) => {
        if (mounted.current && reply.ok) setActivePort(activePortOf(reply.data));
      }, () => {});
    } catch {
      // without the bridge the load shows its own failure
    }
    const onKey = (event: KeyboardEvent) => {
      if (event.ctrlKey && event.altKey && event.shiftKey && event.code === "KeyD") {
        event.preventDefault();
        setDebugRevealed(true);
      }
    };
    window.addEventListener("keydown", onKey);
    return () => {
      unsubscribeSettings();
      unsubscribeStatus();
      window.removeEventListener("keydown", onKey);
      if (returnTimer.current) clearTimeout(returnTimer.current);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const edit = (change: Partial<Settings>) => {
    if ("language" in change) setLocale(change.language);
    clearFeedback();
    const merged = { ...workingRef.current, ...change };
    setWorking(merged);
    if ("theme" in change || "themeColor" in change) applyAppearance(merged);
  };

  // Makes `run` the screen's pending operation until it ends, whatever its outcome.
  const track = (run: Promise<CloseVerdict>): Promise<CloseVerdict> => {
    pending.current = run;
    const done = () => {
      if (pending.current === run) pending.current = null;
    };
    run.then(done, done);
    return run;
  };

  // Answers whether the core stored the changes. After a save for the back button the screen
  // returns by itself; a save before the window closes leaves that to the close.
  const save = async (changes: Partial<Settings>, returnAfter = true): Promise<boolean> => {
    setSaving(true);
    clearFeedback();
    try {
      const reply = await appApi().settings.set(changes as Record<string, unknown>);
      if (!mounted.current) return reply.ok;
      if (!reply.ok) {
        setSaveError(describeIpcError(reply.error, { t }));
        // Some refusals come after the record was stored (a failed engine restart): the next
        // leave compares with what the core holds now. The working copy keeps every edit.
        await reloadBaseline();
        if (mounted.current) setSaving(false);
        return false;
      }
      const record = applyRecord(reply.data);
      emitSettingsChanged(record);
      setSaveSuccess(t("settings.saveSuccess.message"));
      if (returnAfter) {
        returnTimer.current = setTimeout(() => {
          returnTimer.current = null;
          onBack();
        }, SAVED_RETURN_DELAY_MS);
      } else {
        setSaving(false);
      }
      return true;
    } catch {
      if (!mounted.current) return false;
      setSaveError(t("settings.saveError.message"));
      setSaving(false);
      return false;
    }
  };

  const reloadBaseline = async () => {
    try {
      const reply = await appApi().settings.get();
      if (mounted.current && reply.ok) setBaseline(withDefaults(reply.data));
    } catch {
      // the baseline stays as it was
    }
  };

  // The back button and a closing window run the same checks and the same save. "stay": the
  // screen stays and says why (a refused port, the firewall question, a failed save).
  const runLeave = async (purpose: "back" | "close"): Promise<CloseVerdict> => {
    const decision = await decideLeave({
      loadFailed: loadError !== null,
      baseline: baselineRef.current,
      working: workingRef.current,
      getLanFirewallStatus: (payload) => appApi().getLanFirewallStatus(payload),
    });
    if (!mounted.current) return "close";
    switch (decision.kind) {
      case "back":
        if (purpose === "back") onBack();
        return "close";
      case "invalidPort":
        setSaveError(t("settings.mixedPort.invalid"));
        return "stay";
      case "confirmFirewall":
        setFirewall({ changes: decision.changes, port: decision.port });
        return "stay";
      case "save":
        return (await save(decision.changes, purpose === "back")) ? "close" : "stay";
    }
  };

  const leave = async () => {
    if (pending.current || busy.current.loading || busy.current.saving) return;
    await track(runLeave("back"));
  };

  // Closing the window (into the tray) from this screen saves like the back button does. Still
  // loading: nothing edited yet. A leave or a save under way: the close follows its outcome.
  const beforeClose = (): Promise<CloseVerdict> => {
    if (busy.current.loading) return Promise.resolve("close");
    return pending.current ?? track(runLeave("close"));
  };
  // Registered again with every render, so the close runs with the screen as it is drawn.
  useEffect(() => onBeforeWindowClose(beforeClose));

  const restoreDefaults = () => {
    if (busy.current.saving) return;
    applyDefaults();
    setResetOpen(false);
  };

  const applyDefaults = () => {
    const defaults = withDefaults(DEFAULT_SETTINGS);
    setWorking(defaults);
    setLocale(defaults.language);
    applyAppearance(defaults);
    clearFeedback();
  };

  const switchDebug = async (enabled: boolean) => {
    const b = busy.current;
    if (b.debugSaving || b.loading || b.saving) return;
    setDebugSaving(true);
    clearFeedback();
    setDebugFailure(null);
    try {
      const reply = await appApi().settings.set({ diagnosticDebugEnabled: enabled });
      if (!mounted.current) return;
      if (reply.ok) {
        // The saved record replaces the working copy: other unsaved edits are discarded.
        emitSettingsChanged(applyRecord(reply.data));
      } else {
        setDebugFailure(describeIpcError(reply.error, { t }));
      }
    } catch {
      if (mounted.current) setDebugFailure(t("settings.saveError.message"));
    } finally {
      if (mounted.current) setDebugSaving(false);
    }
  };

  const exportDiagnostics = async () => {
    const b = busy.current;
    if (b.saving || b.loading || exportRunning) return;
    setExportRunning(true);
    setExportResult(null);
    try {
      const reply = await appApi().exportDiagnosticLogs();
      if (!mounted.current) return;
      const path = reply.ok ? (reply.data as { path?: unknown } | null)?.path : null;
      if (typeof path === "string" && path !== "") setExportResult({ success: true, message: t("settings.diagnostics.exportSuccess", { path }) });
      else if (!reply.ok && reply.error) setExportResult({ success: false, message: t("settings.diagnostics.exportFailedWithReason", { reason: describeExportFailure(reply.error, t) }) });
      else setExportResult({ success: false, message: t("settings.diagnostics.exportFailed") });
    } catch (error) {
      console.error("Export diagnostic logs failed:", error);
      if (mounted.current) setExportResult({ success: false, message: t("settings.diagnostics.exportFailedWithReason", { reason: describeIpcError(error, { t }) }) });
    } finally {
      if (mounted.current) setExportRunning(false);
    }
  };

  const repair = async () => {
    const b = busy.current;
    if (b.saving || b.loading || repairRunning) return;
    setRepairRunning(true);
    setRepairResult(null);
    try {
      const reply = await appApi().performOneKeyRepair();
      if (!mounted.current) return;
      if (reply.ok) setRepairResult({ success: true, message: t("app.error.repairSuccess") });
      else if (reply.error?.code === "REPAIR_IN_PROGRESS") setRepairResult({ success: false, message: t("app.error.repairInProgress") });
      else setRepairResult({ success: false, message: t("app.error.repairFailed") });
    } catch (error) {
      console.error("Manual repair failed:", error);
      const text = describeIpcError(error, { t });
      if (mounted.current) {
        setRepairResult({ success: false, message: text.includes("REPAIR_IN_PROGRESS") ? t("app.error.repairInProgress") : `${t("app.error.repairFailed")} (${text})` });
      }
    } finally {
      if (mounted.current) setRepairRunning(false);
    }
  };

  const exportConfig = async () => {
    if (configRunning || busy.current.loading) return;
    setConfigRunning(true);
    setDebugFailure(null);
    setConfigPath(null);
    const failed = (error: unknown) =>
      setDebugFailure(t("settings.developerDiagnostics.exportConfigFailedWithReason", { reason: describeExportFailure(error, t) }));
    try {
      const reply = await appApi().exportLiveConfig();
      if (!mounted.current) return;
      const path = reply.ok ? (reply.data as { path?: unknown } | null)?.path : null;
      if (reply.ok) setConfigPath(typeof path === "string" ? path : "");
      else failed(reply.error);
    } catch (error) {
      if (mounted.current) failed(error);
    } finally {
      if (mounted.current) setConfigRunning(false);
    }
  };

  const editRuleFile = async (type: "direct" | "proxy" | "block") => {
    setRuleFileResult(null);
    try {
      const reply = await appApi().editCustomRuleFile({ type });
      if (!mounted.current || reply.ok) return;
      console.warn("[settings] Custom rule file not opened", reply.error);
      setRuleFileResult({ success: false, message: describeRuleFileFailure(reply.error, t) });
    } catch (error) {
      if (mounted.current) setRuleFileResult({ success: false, message: describeIpcError(error, { t }) });
    }
  };

  let body: ReactNode;
  if (loading) {
    body = (
      <section className="settings-status" role="status" aria-live="polite" aria-label={t("settings.loading.aria")}>
        <span className="loading-spinner" aria-hidden="true" />
        <span>{t("settings.loading.text")}</span>
      </section>
    );
  } else if (loadError !== null) {
    body = (
      <section className="settings-status settings-status--error" role="status" aria-live="polite">
        <i className="fa-solid fa-triangle-exclamation" aria-hidden="true" />
        <h2 className="settings-status-title">{t("settings.loadError.title")}</h2>
        <p className="settings-status-text">{loadError}</p>
        <button type="button" className="settings-custom-rules-button" onClick={() => void load()}>{t("settings.loadError.retry")}</button>
      </section>
    );
  } else {
    const themeColorGridLabel = t("settings.themeColor.gridAria");
    body = (
      <section className="settings-section">
        {saveError ? (
          <p ref={saveErrorLine} className="settings-card-description settings-save-feedback" role="alert">
            <i className="fa-solid fa-triangle-exclamation" aria-hidden="true" />
            <span>{saveError}</span>
          </p>
        ) : null}
        {saveSuccess ? (
          <p className="settings-card-description settings-save-feedback settings-save-feedback--success" role="status">
            <i className="fa-solid fa-circle-check" aria-hidden="true" />
            <span>{saveSuccess}</span>
          </p>
        ) : null}
        <div className="settings-list" aria-label={t("settings.list.aria")}>
          <RoutingCards
            t={t}
            working={working}
            edit={edit}
            isWindows={isWindows}
            flagFor={(code) => <CountryFlag country={code} className="settings-option-flag" />}
            openInspector={(tab) => fireAndForget(() => appApi().openInspectorWindow({ tab }))}
            editRuleFile={(type) => void editRuleFile(type)}
            ruleFileResult={ruleFileResult}
          />
          <NetworkCards t={t} working={working} edit={edit} savedPort={baseline.mixedPort} activePort={activePort} />

          <SettingsToggleCard t={t} icon="fa-solid fa-bolt" title={t("settings.autoConnect.title")} ariaLabel={t("settings.autoConnect.aria")}
            description={t("settings.autoConnect.description")} enabled={working.autoConnect} onChange={(autoConnect) => edit({ autoConnect })} />
          <SettingsToggleCard t={t} icon="fa-solid fa-power-off" title={t("settings.launchOnStartup.title")} ariaLabel={t("settings.launchOnStartup.aria")}
            description={t("settings.launchOnStartup.description")} enabled={working.launchOnStartup} onChange={(launchOnStartup) => edit({ launchOnStartup })} />
          {DISCORD_PRESENCE_AVAILABLE ? (
            <SettingsToggleCard t={t} icon="fa-brands fa-discord" title={t("settings.discordPresence.title")} ariaLabel={t("settings.discordPresence.aria")}
              description={t("settings.discordPresence.description")} enabled={working.discordPresenceEnabled}
              onChange={(discordPresenceEnabled) => edit({ discordPresenceEnabled })} />
          ) : null}
          <article className="settings-card" aria-label={t("settings.theme.aria")}>
            <CardTitle icon="fa-solid fa-circle-half-stroke" title={t("settings.theme.title")} />
            <ChoiceGrid t={t} options={THEME_OPTIONS} value={working.theme} columns="three" ariaKey="settings.theme.option.aria" onChange={(theme) => edit({ theme })} />
          </article>
          <article className="settings-card" aria-label={t("settings.themeColor.aria")}>
            <CardTitle icon="fa-solid fa-palette" title={t("settings.themeColor.title")} />
            <div className="settings-color-grid" role="group" aria-label={themeColorGridLabel}>
              {THEME_COLOR_KEYS.map((key) => {
                const active = working.themeColor === key;
                return (
                  <button
                    key={key}
                    type="button"
                    className={`settings-color-swatch${active ? " settings-color-swatch--active" : ""}`}
                    style={{ ["--settings-color-swatch" as string]: resolveThemeColor(key) }}
                    aria-pressed={active}
                    aria-label={t("settings.themeColor.option.aria", { color: t(`settings.themeColor.option.${key}`) })}
                    onClick={() => edit({ themeColor: key })}
                  >
                    <span className="settings-color-swatch-fill" aria-hidden="true" />
                    {active ? <i className="fa-solid fa-check" aria-hidden="true" /> : null}
                  </button>
                );
              })}
            </div>
          </article>
          <article className="settings-card" aria-label={t("settings.language.aria")}>
            <CardTitle icon="fa-solid fa-language" title={t("settings.language.title")} />
            <ChoiceGrid t={t} options={LANGUAGE_OPTIONS} value={working.language} ariaKey="settings.language.option.aria" onChange={(language) => edit({ language })} />
            <CardDescription text={t("settings.language.description")} />
          </article>

          {isWindows ? <RepairCard t={t} running={repairRunning} result={repairResult} disabled={saving || loading} onRepair={() => void repair()} /> : null}
          <DiagnosticsCard
            t={t}
            running={exportRunning}
            result={exportResult}
            disabled={saving || loading}
            onOpenInspector={() => fireAndForget(() => appApi().openConnectionsWindow())}
            onExport={() => void exportDiagnostics()}
            onSubmitTicket={() => void links.openSignedIn("supporttickets.php")}
          />
          {debugRevealed ? (
            <DebugCard
              t={t}
              debugEnabled={working.diagnosticDebugEnabled}
              switchDisabled={debugSaving || saving || loading}
              onSwitch={(enabled) => void switchDebug(enabled)}
              exportRunning={configRunning}
              exportDisabled={loading}
              exportedPath={configPath}
              failure={debugFailure}
              onExportConfig={() => void exportConfig()}
            />
          ) : null}
        </div>
        <p className="settings-build-info">{t("settings.buildInfo", { datetime: formatBuildTimestamp(BUILD_TIMESTAMP, locale) })}</p>
      </section>
    );
  }

  return (
    <div className="settings-screen">
      <main className="app-topbar-shell settings-shell" aria-label={t("settings.page.aria")}>
        <ViewHeader
          className="settings-header"
          title={t("settings.title")}
          backLabel={t("settings.back.aria")}
          onBack={() => void leave()}
          backDisabled={loading || saving}
          backBusy={saving}
          action={
            <TopbarAction
              label={t("settings.reset.aria")}
              icon={<i className="app-topbar-icon fa-solid fa-rotate-left" aria-hidden="true" />}
              disabled={loading || saving || loadError !== null}
              onClick={() => setResetOpen(true)}
            />
          }
        />
        {body}
      </main>
      <ConfirmDialog
        open={resetOpen}
        title={t("settings.reset.dialog.title")}
        description={<>{t("settings.reset.dialog.desc1")}<br />{t("settings.reset.dialog.desc2")}</>}
        cancelText={t("settings.reset.dialog.cancel")}
        confirmText={t("settings.reset.dialog.confirm")}
        onCancel={() => setResetOpen(false)}
        onConfirm={restoreDefaults}
      />
      <ConfirmDialog
        open={firewall !== null}
        title={t("settings.allowLan.firewall.title")}
        description={t("settings.allowLan.firewall.prompt", { port: firewall?.port ?? "" })}
        cancelText={t("dialog.cancel")}
        confirmText={t("dialog.confirm")}
        onCancel={() => {
          setFirewall(null);
          setSaveError(t("settings.allowLan.firewall.cancelled"));
        }}
        onConfirm={() => {
          const asked = firewall;
          setFirewall(null);
          if (asked) void track(save(asked.changes).then((stored) => (stored ? "close" : "stay")));
        }}
      />
      {links.dialog}
    </div>
  );
}
