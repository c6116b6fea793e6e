import { useCallback, useEffect, useRef, useState } from "react";
import type { TranslateFn } from "../../shared/i18n";
import { ActionDialog, NoticeDialog } from "../components/Dialogs";
import { LinkFailureDialog, useLinkOpener } from "../components/LinkFailureDialog";
import type { NoticeCenter } from "../hooks/useNoticeCenter";
import { describeUpdateFailure, formatDownloadSpeed } from "./updateDownload";
import { queueHead, type NoticeEntry } from "./versionControl";

export interface VpnDialogs {
  vpnErrorDetail: string | null;
  vpnErrorCode: string | null;
  onDismissVpnError: () => void;
  isSingboxDownloadDialogOpen: boolean;
}

export function AppDialogsLayer({ noticeCenter: nc, t, vpnDialogs }: { noticeCenter: NoticeCenter; t: TranslateFn; vpnDialogs: VpnDialogs }) {
  // A page that cannot be opened is told above the dialog that offered it, which stays.
  const links = useLinkOpener("notice");
  const openAutoAuth = (redirectPath: string) => void links.openSignedIn(redirectPath);
  // Connection error: opens whenever the detail changes to a text.
  const [errorOpen, setErrorOpen] = useState(false);
  useEffect(() => {
    setErrorOpen(vpnDialogs.vpnErrorDetail !== null);
  }, [vpnDialogs.vpnErrorDetail]);
  const closeError = () => {
    setErrorOpen(false);
    setTimeout(vpnDialogs.onDismissVpnError, 60);
  };

  const downloadOpen = nc.isVersionControlDownloading || nc.isUpdateInstalling || nc.versionControlDownloadError !== null;
  const requiredOpen = nc.isRequiredVersionControlNoticeOpen && !downloadOpen;
  const singboxOpen = vpnDialogs.isSingboxDownloadDialogOpen;
  const errorShown = errorOpen && vpnDialogs.vpnErrorDetail !== null;
  // One dialog at a time: the queued notices wait while a connection error is open.
  const head: NoticeEntry | null =
    singboxOpen || nc.isRequiredVersionControlNoticeOpen || downloadOpen || errorShown ? null : queueHead(nc.noticeQueue);

  // The announcement dialog shows while its announcement is the head. When a notice that comes
  // first joins the queue (the due invoices of the start-up refresh), the announcement steps
  // back, still queued, and returns once that notice is dismissed. The same announcement worded
  // anew (the language came after it) replaces the open one.
  // An announcement being closed stays queued until its dialog has faded out.
  const [closingAnnouncement, setClosingAnnouncement] = useState<string | null>(null);
  const openAnnouncement = head?.kind === "client-announcement" && head.key !== closingAnnouncement ? head : null;
  const announcementTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => {
    if (announcementTimer.current) clearTimeout(announcementTimer.current);
  }, []);

  const closeAnnouncement = useCallback(() => {
    const entry = openAnnouncement;
    if (!entry) return;
    const stillHead = head?.key === entry.key;
    if (stillHead) void nc.markAnnouncementShown(entry.notice.id);
    setClosingAnnouncement(entry.key);
    announcementTimer.current = setTimeout(() => {
      setClosingAnnouncement(null);
      nc.dismissNotice(entry.key);
    }, 120);
  }, [head, nc, openAnnouncement]);

  const dismissHead = useCallback(() => {
    if (!head) return;
    if (head.kind === "version-control-optional") nc.dismissVersionControlNotice();
    else if (head.kind === "client-announcement") closeAnnouncement();
    else nc.dismissNotice(head.key);
  }, [closeAnnouncement, head, nc]);

  useEffect(() => {
    if (!head) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") dismissHead();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [dismissHead, head]);

  const downloadDialog = () => {
    if (nc.isUpdateInstalling)
      return (
        <ActionDialog
          open
          className="update-download-dialog"
          title={t("versionControl.notice.installing.title")}
          description={t("versionControl.notice.installing.message")}
          actionText={t("versionControl.notice.installing.inProgress")}
          isActionInFlight
          onAction={() => undefined}
        />
      );
    if (nc.versionControlDownloadError !== null)
      return (
        <ActionDialog
          open
          className="update-download-dialog"
          title={t("versionControl.notice.downloading.title")}
          description={
            <>
              <p className="update-download-error">{`${t("versionControl.notice.downloading.error")} (${describeUpdateFailure(nc.versionControlDownloadError, t)})`}</p>
              <p className="update-download-help">{t("versionControl.notice.downloading.helpTip")}</p>
            </>
          }
          actionText={t("versionControl.notice.downloading.retry")}
          onAction={() => void nc.openVersionControlDownload()}
          isActionInFlight={nc.isVersionControlDownloadOpening}
          secondaryActionText={t("common.cancel")}
          onSecondaryAction={() => void nc.cancelUpdateDownload()}
          thirdActionText={t("versionControl.notice.downloading.helpCenter")}
          onThirdAction={() => void nc.openHelpCenter()}
          isThirdActionInFlight={nc.isWebsiteOpening}
        />
      );
    const progress = Math.max(0, Math.min(100, nc.versionControlDownloadProgress));
    return (
      <ActionDialog
        open
        className="update-download-dialog"
        title={t("versionControl.notice.downloading.title")}
        description={
          <>
            <p>{t("versionControl.notice.downloading.progress")}</p>
            <div className="update-progress" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={Math.round(progress)}>
              <div className="update-progress-fill" style={{ width: `${progress}%` }} />
            </div>
            <div className="update-progress-meta">
              <span className="update-progress-speed">{formatDownloadSpeed(nc.versionControlDownloadSpeed)}</span>
              <span className="update-progress-percent">{`${Math.round(progress)}%`}</span>
            </div>
          </>
        }
        actionText={t("versionControl.notice.downloading.inProgress")}
        isActionInFlight
        onAction={() => undefined}
        secondaryActionText={t("common.cancel")}
        onSecondaryAction={() => void nc.cancelUpdateDownload()}
        thirdActionText={
          nc.hasBackupDownloadLine
            ? t(nc.currentDownloadLine === "primary" ? "versionControl.notice.downloading.switchBackup" : "versionControl.notice.downloading.switchPrimary")
            : undefined
        }
        onThirdAction={nc.hasBackupDownloadLine ? nc.switchUpdateDownloadLine : undefined}
        fourthActionText={t(nc.isWebsiteOpening ? "versionControl.notice.downloading.openingWebsite" : "versionControl.notice.downloading.websiteDownload")}
        onFourthAction={() => void nc.openHelpCenter()}
        isFourthActionInFlight={nc.isWebsiteOpening}
      />
    );
  };

  return (
    <div className="app-dialogs-layer">
      {/* The ticket's own failure takes its place; closed, the connection error is back. */}
      <ActionDialog
        open={errorShown && links.failure === null}
        title={t("app.error.vpnActionFailed")}
        description={<pre className="vpn-error-detail">{vpnDialogs.vpnErrorDetail}</pre>}
        actionText={t("common.confirm")}
        onAction={closeError}
        secondaryActionText={t("app.error.submitTicket")}
        onSecondaryAction={() => openAutoAuth("supporttickets.php")}
        showCloseButton
        onClose={closeError}
      />
      <NoticeDialog open={singboxOpen} title={t("singbox.downloadDialog.title")} description={t("singbox.downloadDialog.message")} />
      <ActionDialog
        open={requiredOpen}
        title={t("versionControl.notice.required.title")}
        description={t("versionControl.notice.required.message")}
        actionText={t("versionControl.notice.download")}
        isActionInFlight={nc.isVersionControlDownloadOpening}
        onAction={() => void nc.openVersionControlDownload()}
      />
      <ActionDialog
        open={head?.kind === "due-invoices"}
        title={t("billing.notice.title")}
        description={t("billing.notice.message", { count: head?.kind === "due-invoices" ? head.count : 0 })}
        actionText={t("billing.notice.action")}
        onAction={() => {
          nc.dismissNotice("due-invoices");
          openAutoAuth("clientarea.php?action=invoices");
        }}
        showCloseButton
        onClose={() => nc.dismissNotice("due-invoices")}
      />
      <ActionDialog
        open={head?.kind === "version-control-optional"}
        title={t("versionControl.notice.optional.title")}
        description={t("versionControl.notice.optional.message")}
        actionText={t("versionControl.notice.download")}
        isActionInFlight={nc.isVersionControlDownloadOpening}
        onAction={() => void nc.openVersionControlDownload()}
        secondaryActionText={t("common.cancel")}
        onSecondaryAction={nc.dismissVersionControlNotice}
        showCloseButton
        onClose={nc.dismissVersionControlNotice}
      />
      {downloadOpen && downloadDialog()}
      <ActionDialog
        open={openAnnouncement !== null}
        title={t("announcement.notice.title")}
        description={openAnnouncement ? <p className="announcement-text">{openAnnouncement.notice.message}</p> : null}
        actionText={t("common.confirm")}
        onAction={closeAnnouncement}
        showCloseButton
        onClose={closeAnnouncement}
      />
      <ActionDialog
        open={head?.kind === "runtime-config-changed"}
        title={t("singbox.runtimeConfigChanged.title")}
        description={t("singbox.runtimeConfigChanged.message")}
        actionText={t("common.confirm")}
        onAction={() => nc.dismissNotice("runtime-config-changed")}
        showCloseButton
        onClose={() => nc.dismissNotice("runtime-config-changed")}
      />
      {links.dialog}
      <LinkFailureDialog failure={nc.linkFailure} onClose={nc.dismissLinkFailure} />
    </div>
  );
}
