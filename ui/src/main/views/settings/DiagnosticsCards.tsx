// Diagnostics cards: Windows network repair, the diagnostics archive, and the
// hidden debug card with the anonymised configuration export.

import type { TranslateFn } from "../../../shared/i18n";
import { CardDescription, CardTitle } from "./SettingsCards";

export interface ResultLine {
  success: boolean;
  message: string;
}

/** The outcome of a card's action, shown in the card where the user acted. */
export function ActionResult({ line }: { line: ResultLine | null }) {
  if (!line) return null;
  return (
    <p className={`settings-action-result settings-action-result--${line.success ? "success" : "error"}`} role={line.success ? "status" : "alert"}>
      <i className={line.success ? "fa-solid fa-circle-check" : "fa-solid fa-circle-xmark"} aria-hidden="true" />
      <span>{line.message}</span>
    </p>
  );
}

export function RepairCard({ t, running, result, disabled, onRepair }: {
  t: TranslateFn; running: boolean; result: ResultLine | null; disabled: boolean; onRepair: () => void;
}) {
  return (
    <article className="settings-card" aria-label={t("app.error.oneKeyRepair")}>
      <CardTitle icon="fa-solid fa-screwdriver-wrench" title={t("app.error.oneKeyRepair")} />
      <CardDescription text={t("settings.repair.description")} />
      <button type="button" className="settings-custom-rules-button settings-full-button" disabled={running || disabled} onClick={onRepair}>
        {running ? <span className="loading-spinner" aria-hidden="true" /> : <i className="fa-solid fa-wrench" aria-hidden="true" />}
        <span>{running ? t("app.error.repairing") : t("app.error.oneKeyRepair")}</span>
      </button>
      <ActionResult line={result} />
    </article>
  );
}

export function DiagnosticsCard({ t, running, result, disabled, onOpenInspector, onExport, onSubmitTicket }: {
  t: TranslateFn;
  running: boolean;
  result: ResultLine | null;
  disabled: boolean;
  onOpenInspector: () => void;
  onExport: () => void;
  onSubmitTicket: () => void;
}) {
  return (
    <article className="settings-card" aria-label={t("settings.diagnostics.aria")}>
      <CardTitle icon="fa-solid fa-file-zipper" title={t("settings.diagnostics.title")} />
      <div className="settings-diagnostics-column">
        <CardDescription text={t("settings.diagnostics.description")} />
        <button type="button" className="settings-custom-rules-button settings-full-button" onClick={onOpenInspector}>
          <i className="fa-solid fa-network-wired" aria-hidden="true" />
          <span>{t("settings.diagnostics.openInspector")}</span>
        </button>
        <button type="button" className="settings-custom-rules-button settings-full-button settings-diagnostics-export" disabled={running || disabled} onClick={onExport}>
          {running ? <span className="loading-spinner" aria-hidden="true" /> : <i className="fa-solid fa-file-export" aria-hidden="true" />}
          <span>{running ? t("settings.diagnostics.exporting") : t("settings.diagnostics.exportBtn")}</span>
        </button>
        <ActionResult line={result} />
        {result?.success ? (
          <button type="button" className="settings-custom-rules-button settings-full-button" onClick={onSubmitTicket}>
            <i className="fa-solid fa-headset" aria-hidden="true" />
            <span>{t("settings.diagnostics.submitTicket")}</span>
          </button>
        ) : null}
      </div>
    </article>
  );
}

export function DebugCard({ t, debugEnabled, switchDisabled, onSwitch, exportRunning, exportDisabled, exportedPath, failure, onExportConfig }: {
  t: TranslateFn;
  debugEnabled: boolean;
  switchDisabled: boolean;
  onSwitch: (enabled: boolean) => void;
  exportRunning: boolean;
  exportDisabled: boolean;
  exportedPath: string | null;
  /** Why the switch or the export just failed. */
  failure: string | null;
  onExportConfig: () => void;
}) {
  return (
    <article className="settings-card settings-debug-card" aria-label={t("settings.developerDiagnostics.title")}>
      <CardTitle icon="fa-solid fa-bug" title={t("settings.developerDiagnostics.title")} />
      <CardDescription icon="fa-solid fa-triangle-exclamation" text={t("settings.developerDiagnostics.description")} />
      <div className="settings-option-grid settings-option-grid--two">
        <button type="button" className={`settings-option-button${debugEnabled ? " settings-option-button--active" : ""}`}
          aria-pressed={debugEnabled} disabled={switchDisabled} onClick={() => onSwitch(true)}>
          <span>{t("settings.developerDiagnostics.enableDebug")}</span>
        </button>
        <button type="button" className={`settings-option-button${!debugEnabled ? " settings-option-button--active" : ""}`}
          aria-pressed={!debugEnabled} disabled={switchDisabled} onClick={() => onSwitch(false)}>
          <span>{t("settings.developerDiagnostics.useNormalLog")}</span>
        </button>
      </div>
      <div className="settings-debug-export">
        <h3 className="settings-debug-export-title">{t("settings.developerDiagnostics.exportConfigTitle")}</h3>
        <p className="settings-card-description">{t("settings.developerDiagnostics.exportConfigDesc")}</p>
        <button type="button" className="settings-custom-rules-button settings-full-button" disabled={exportRunning || exportDisabled} onClick={onExportConfig}>
          {exportRunning ? <span className="loading-spinner" aria-hidden="true" /> : <i className="fa-solid fa-file-code" aria-hidden="true" />}
          <span>{exportRunning ? t("settings.developerDiagnostics.exportingConfig") : t("settings.developerDiagnostics.exportConfigBtn")}</span>
        </button>
        {exportedPath ? (
          <p className="settings-action-result settings-action-result--success" role="status">
            <i className="fa-solid fa-circle-check" aria-hidden="true" />
            <span>{t("settings.developerDiagnostics.exportConfigSuccess", { path: exportedPath })}</span>
          </p>
        ) : null}
        <ActionResult line={failure === null ? null : { success: false, message: failure }} />
      </div>
    </article>
  );
}
