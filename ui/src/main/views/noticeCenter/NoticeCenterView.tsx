// Unpaid invoices, the current announcement and the client's update state.

import { useEffect, useRef, useState } from "react";
import { useMountedRef } from "../../../shared/mounted";
import { describeIpcError, useI18n } from "../../../shared/i18n";
import { classifyVersionControl, type VersionControlData } from "../../dialogs/versionControl";
import { LoadingSpinner } from "../../components/LoadingSpinner";
import { announcementNeedsCount, announcementText, changelogEntries, counterValue, type AnnouncementRecord } from "./noticeModel";
import { TopbarAction, ViewHeader } from "../ViewHeader";
import "../secondaryViews.css";

export interface NoticeCenterViewProps {
  rawAnnouncement: AnnouncementRecord | null;
  rawVersionControl: (VersionControlData & { changelogs?: unknown }) | null;
  numDueInvoices: unknown;
  onBack: () => void;
  onRefresh: () => Promise<unknown> | void;
  onMarkAnnouncementShown: (id: unknown) => void;
  onDownloadUpdate: () => void;
  isDownloadOpening: boolean;
  onViewInvoices: () => void;
  /** The failure of the last version check, or null. */
  versionCheckError?: { error: unknown } | null;
  /** This client's own version, shown when no version document arrived. */
  clientVersion: string;
}

export function NoticeCenterView(props: NoticeCenterViewProps) {
  const { rawAnnouncement, rawVersionControl, numDueInvoices, onMarkAnnouncementShown } = props;
  const { t, locale } = useI18n();
  const [refreshing, setRefreshing] = useState(false);
  const refreshingRef = useRef(false);
  const mounted = useMountedRef();

  useEffect(() => {
    if (announcementNeedsCount(rawAnnouncement)) onMarkAnnouncementShown(rawAnnouncement?.id);
    // Counted when shown and whenever the record changes.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [rawAnnouncement]);

  const refresh = async () => {
    if (refreshingRef.current) return;
    refreshingRef.current = true;
    setRefreshing(true);
    try {
      await props.onRefresh();
    } catch {
      // the hook keeps the previous records
    } finally {
      refreshingRef.current = false;
      if (mounted.current) setRefreshing(false);
    }
  };

  const dueCount = typeof numDueInvoices === "number" && Number.isFinite(numDueInvoices) && numDueInvoices > 0 ? numDueInvoices : null;
  const text = announcementText(rawAnnouncement, locale);
  const update = classifyVersionControl(rawVersionControl);
  const changelog = update ? changelogEntries(rawVersionControl?.changelogs, locale) : null;
  const currentVersion = (typeof rawVersionControl?.currentVersion === "string" && rawVersionControl.currentVersion) || props.clientVersion;
  // Without a version document the check failed: say so rather than "already the latest".
  const checkFailed = !rawVersionControl && props.versionCheckError ? describeIpcError(props.versionCheckError.error, { t }) : null;

  return (
    <main className="app-topbar-shell secondary-view notice-center-view" aria-label={t("home.notice.aria")}>
      <ViewHeader
        title={t("noticeCenter.page.title")}
        backLabel={t("common.back")}
        onBack={props.onBack}
        backDisabled={refreshing}
        action={
          <TopbarAction
            label={t("checker.refresh.aria")}
            icon={<i className={`app-topbar-icon fa-solid fa-rotate${refreshing ? " fa-spin" : ""}`} aria-hidden="true" />}
            disabled={refreshing}
            onClick={() => void refresh()}
          />
        }
      />
      <section className="notice-center-content view-scroll">
        {dueCount !== null ? (
          <article className="view-card notice-center-card notice-center-card--invoice" aria-label={t("billing.notice.title")}>
            <h2 className="view-card-title"><i className="fa-solid fa-file-invoice" aria-hidden="true" /><span>{t("billing.notice.title")}</span></h2>
            <p className="view-card-text">{t("billing.notice.cardMessage", { count: dueCount })}</p>
            <button type="button" className="view-button view-button--accent" onClick={props.onViewInvoices}>
              <i className="fa-solid fa-credit-card" aria-hidden="true" />
              <span>{t("billing.notice.action")}</span>
            </button>
          </article>
        ) : null}

        <article className="view-card notice-center-card" aria-label={t("noticeCenter.card.announcement")}>
          <h2 className="view-card-title"><i className="fa-solid fa-bullhorn" aria-hidden="true" /><span>{t("noticeCenter.card.announcement")}</span></h2>
          {text !== null ? (
            <>
              {/* Service text: shown as text, never as markup. */}
              <p className="view-card-text notice-center-announcement">{text}</p>
              <p className="notice-center-counter">
                <i className="fa-solid fa-eye" aria-hidden="true" />
                <span>{`${counterValue(rawAnnouncement?.shownTimes)} / ${counterValue(rawAnnouncement?.notifyTimes)}`}</span>
              </p>
            </>
          ) : (
            <p className="view-card-text view-card-text--muted">
              <i className="fa-solid fa-bell-slash" aria-hidden="true" />
              <span>{t("noticeCenter.card.noAnnouncement")}</span>
            </p>
          )}
        </article>

        <article className="view-card notice-center-card" aria-label={t("noticeCenter.card.update")}>
          <h2 className="view-card-title"><i className="fa-solid fa-cloud-arrow-down" aria-hidden="true" /><span>{t("noticeCenter.card.update")}</span></h2>
          {update ? (
            <>
              <p className="view-card-text notice-center-update-title">{t("noticeCenter.card.updateAvailable")}</p>
              <p className="view-card-text view-card-text--muted">
                <span>{t("noticeCenter.card.latestVersion", { version: update.latestVersion })}</span>
                <span className="notice-center-divider" aria-hidden="true">|</span>
                <span>{t("noticeCenter.card.currentVersion", { version: update.currentVersion })}</span>
              </p>
              {changelog ? (
                <div className="notice-center-changelog">
                  <p className="view-card-text">{t("noticeCenter.card.changelogs")}</p>
                  <ul>{changelog.map((entry, i) => <li key={i}>{entry}</li>)}</ul>
                </div>
              ) : null}
              <button type="button" className="view-button view-button--accent" disabled={props.isDownloadOpening} onClick={props.onDownloadUpdate}>
                {props.isDownloadOpening ? <><LoadingSpinner /><span>{t("common.processing")}</span></> : <span>{t("noticeCenter.card.download")}</span>}
              </button>
            </>
          ) : (
            <>
              {checkFailed ? (
                <p className="view-card-text notice-center-check-failed">
                  <i className="fa-solid fa-triangle-exclamation" aria-hidden="true" />
                  <span>{t("noticeCenter.card.checkFailed", { error: checkFailed })}</span>
                </p>
              ) : (
                <p className="view-card-text">
                  <i className="fa-solid fa-circle-check notice-center-ok" aria-hidden="true" />
                  <span>{t("noticeCenter.card.noUpdate")}</span>
                </p>
              )}
              <p className="view-card-text view-card-text--muted">{t("noticeCenter.card.currentVersion", { version: currentVersion })}</p>
            </>
          )}
        </article>
      </section>
    </main>
  );
}
