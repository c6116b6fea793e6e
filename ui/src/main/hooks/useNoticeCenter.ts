import { useCallback, useEffect, useReducer, useRef, useState, type MutableRefObject } from "react";
import { BRAND_CONFIG } from "../../shared/brand";
import { listen } from "../../shared/bridge";
import { describeIpcError, useI18n } from "../../shared/i18n";
import { appApi, isObject } from "../appApi";
import { openPageAddress, type LinkFailure } from "../components/LinkFailureDialog";
import { CLIENT_VERSION } from "../version";
import { nextTaskId, planDownloadOpening } from "../dialogs/updateDownload";
import {
  classifyVersionControl,
  INITIAL_NOTICE_STATE,
  normalizeAnnouncement,
  noticeReducer,
  visibleQueue,
  type VersionControlData,
} from "../dialogs/versionControl";

export const NOTICE_RETRY_MS = 5000;
export const DUE_INVOICE_DATE_KEY = "last_due_invoice_notice_date";

const text = (value: unknown) => (typeof value === "string" ? value : "");

/** Today's local date in the browser's date-string form ("Thu Dec 17 2026"). */
export function localDateText(now = new Date()): string {
  return now.toDateString();
}

export type DownloadLine = "primary" | "backup";

export function useNoticeCenter({ isMountedRef }: { isMountedRef: MutableRefObject<boolean> }) {
  const { t, locale } = useI18n();
  const tRef = useRef(t);
  tRef.current = t;
  const [state, dispatch] = useReducer(noticeReducer, INITIAL_NOTICE_STATE);
  const [rawVersionControl, setRawVersionControl] = useState<VersionControlData | null>(null);
  const [rawAnnouncement, setRawAnnouncement] = useState<Record<string, unknown> | null>(null);
  // Why the last version check failed (null when it succeeded or none ran yet).
  // The failed version check as the core answered it; the notice center words it in the language
  // it shows at that moment.
  const [versionCheckError, setVersionCheckError] = useState<{ error: unknown } | null>(null);

  const rawVersionRef = useRef<VersionControlData | null>(null);
  const rawAnnouncementRef = useRef<Record<string, unknown> | null>(null);
  const versionNoticeRef = useRef(state.versionControlNotice);
  versionNoticeRef.current = state.versionControlNotice;
  const localeRef = useRef(locale);
  localeRef.current = locale;

  const lastResultRef = useRef(true);
  const lastCheckCompleteRef = useRef(false);
  const inFlightRef = useRef<Promise<boolean> | null>(null);
  const queuedAnnouncementKeyRef = useRef<string | null>(null);
  const dismissedAnnouncementIdRef = useRef<string | null>(null);
  const markedIdsRef = useRef(new Set<string>());
  const markingIdsRef = useRef(new Set<string>());

  const handleStartupVersionControlDetected = useCallback(
    (data: VersionControlData): boolean => {
      if (!isMountedRef.current) return false;
      rawVersionRef.current = data;
      setRawVersionControl(data);
      const notice = classifyVersionControl(data);
      dispatch({ type: "version-control-detected", notice });
      return notice?.kind !== "required";
    },
    [isMountedRef],
  );

  const applyAnnouncement = useCallback((data: Record<string, unknown>) => {
    const id = String(data.id ?? "");
    if (dismissedAnnouncementIdRef.current !== null && id === dismissedAnnouncementIdRef.current) return;
    dismissedAnnouncementIdRef.current = null;
    const notice = normalizeAnnouncement(data, localeRef.current);
    dispatch({ type: "client-announcement-detected", notice, previousKey: queuedAnnouncementKeyRef.current });
    queuedAnnouncementKeyRef.current = notice ? `client-announcement:${notice.id}` : null;
  }, []);

  const handleStartupClientAnnouncementDetected = useCallback(
    (data: Record<string, unknown>) => {
      if (!isMountedRef.current) return;
      rawAnnouncementRef.current = data;
      setRawAnnouncement(data);
      applyAnnouncement(data);
    },
    [applyAnnouncement, isMountedRef],
  );

  // The queued announcement text follows the interface language.
  const firstLocaleRef = useRef(true);
  useEffect(() => {
    if (firstLocaleRef.current) {
      firstLocaleRef.current = false;
      return;
    }
    if (rawAnnouncementRef.current) applyAnnouncement(rawAnnouncementRef.current);
  }, [locale, applyAnnouncement]);

  const runCheck = useCallback(async (): Promise<boolean> => {
    let result = lastResultRef.current;
    let versionOk = false;
    let announcementOk = false;
    try {
      const reply = await appApi().getVersionControl();
      if (reply.ok && isObject(reply.data)) {
        versionOk = true;
        result = handleStartupVersionControlDetected(reply.data);
        if (isMountedRef.current) setVersionCheckError(null);
      } else {
        console.warn("[notice] Version check failed", reply.ok ? "no data" : reply.error);
        if (isMountedRef.current) setVersionCheckError({ error: reply.ok ? null : reply.error });
      }
    } catch (error) {
      console.warn("[notice] Version check failed", error);
      if (isMountedRef.current) setVersionCheckError({ error });
    }
    try {
      const reply = await appApi().getClientAnnouncement();
      if (reply.ok) {
        announcementOk = true;
        if (isObject(reply.data)) handleStartupClientAnnouncementDetected(reply.data);
      } else console.warn("[notice] Announcement check failed", reply.error);
    } catch (error) {
      console.warn("[notice] Announcement check failed", error);
    }
    lastResultRef.current = result;
    lastCheckCompleteRef.current = versionOk && announcementOk;
    return result;
  }, [handleStartupClientAnnouncementDetected, handleStartupVersionControlDetected, isMountedRef]);

  const checkLatestNotices = useCallback(
    (force = false): Promise<boolean> => {
      if (!force && lastCheckCompleteRef.current) return Promise.resolve(lastResultRef.current);
      if (inFlightRef.current) return inFlightRef.current;
      const check = runCheck().finally(() => {
        inFlightRef.current = null;
      });
      inFlightRef.current = check;
      return check;
    },
    [runCheck],
  );

  const refreshLatestNotices = useCallback(() => checkLatestNotices(true), [checkLatestNotices]);

  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | null = null;
    let alive = true;
    void checkLatestNotices().then(() => {
      if (alive && !lastCheckCompleteRef.current) timer = setTimeout(() => void checkLatestNotices(), NOTICE_RETRY_MS);
    });
    return () => {
      alive = false;
      if (timer) clearTimeout(timer);
    };
  }, [checkLatestNotices]);

  const handleDueInvoicesDetected = useCallback((count: number) => {
    const today = localDateText();
    try {
      if (window.localStorage.getItem(DUE_INVOICE_DATE_KEY) === today) return;
      window.localStorage.setItem(DUE_INVOICE_DATE_KEY, today);
    } catch (error) {
      console.warn("Failed to access localStorage:", error);
    }
    dispatch({ type: "due-invoices-detected", count });
  }, []);

  const handleRuntimeConfigChanged = useCallback(() => dispatch({ type: "runtime-config-changed" }), []);

  const dismissNotice = useCallback((key: string) => {
    if (key.startsWith("client-announcement:")) {
      dismissedAnnouncementIdRef.current = key.slice("client-announcement:".length);
      if (queuedAnnouncementKeyRef.current === key) queuedAnnouncementKeyRef.current = null;
    }
    dispatch({ type: "dismiss-notice", key });
  }, []);

  const dismissVersionControlNotice = useCallback(() => dispatch({ type: "dismiss-version-control-notice" }), []);

  const markAnnouncementShown = useCallback(
    async (rawId: unknown) => {
      const id = String(rawId ?? "").trim();
      if (!id || markedIdsRef.current.has(id) || markingIdsRef.current.has(id)) return;
      markingIdsRef.current.add(id);
      try {
        const reply = await appApi().markClientAnnouncementShown({ id });
        if (reply.ok) {
          markedIdsRef.current.add(id);
          const shown = isObject(reply.data) ? reply.data.shownTimes : undefined;
          const raw = rawAnnouncementRef.current;
          if (isMountedRef.current && raw && String(raw.id ?? "") === id && typeof shown === "number") {
            const next = { ...raw, shownTimes: shown };
            rawAnnouncementRef.current = next;
            setRawAnnouncement(next);
          }
        } else console.warn("[notice] Marking the announcement shown failed", reply.error);
      } catch (error) {
        console.warn("[notice] Marking the announcement shown failed", error);
      } finally {
        markingIdsRef.current.delete(id);
      }
    },
    [isMountedRef],
  );

  // ---- installer download ----------------------------------------------------
  const [isVersionControlDownloading, setDownloading] = useState(false);
  const [isUpdateInstalling, setInstalling] = useState(false);
  const [versionControlDownloadProgress, setProgress] = useState(0);
  const [versionControlDownloadSpeed, setSpeed] = useState(0);
  const [versionControlDownloadError, setDownloadError] = useState<string | null>(null);
  const [currentDownloadLine, setLine] = useState<DownloadLine>("primary");
  const [isVersionControlDownloadOpening, setOpening] = useState(false);
  const [isWebsiteOpening, setWebsiteOpening] = useState(false);
  // A download or help page that could not be opened, shown until the user closes it.
  const [linkFailure, setLinkFailure] = useState<LinkFailure | null>(null);
  const showLinkFailure = useCallback(
    (failure: LinkFailure | null) => {
      if (failure && isMountedRef.current) setLinkFailure(failure);
    },
    [isMountedRef],
  );
  const dismissLinkFailure = useCallback(() => setLinkFailure(null), []);
  const currentTaskRef = useRef<number | null>(null);
  const lastTaskRef = useRef(Date.now());
  const openingRef = useRef(false);
  const websiteOpeningRef = useRef(false);
  const lineRef = useRef<DownloadLine>("primary");

  const downloadSource = useCallback(() => {
    const raw = rawVersionRef.current;
    const notice = versionNoticeRef.current;
    const pick = (key: "downloadUrl" | "backupUrl" | "deliveryMode") => text(raw?.[key]) || text(notice?.[key]);
    return { downloadUrl: pick("downloadUrl"), backupUrl: pick("backupUrl"), deliveryMode: pick("deliveryMode") };
  }, []);

  const startUpdateDownload = useCallback(
    async (downloadUrl: string | null, backupUrl: string | null, line: DownloadLine) => {
      if (!downloadUrl) return;
      const taskId = nextTaskId(lastTaskRef.current, Date.now());
      lastTaskRef.current = taskId;
      currentTaskRef.current = taskId;
      lineRef.current = line;
      setDownloading(true);
      setInstalling(false);
      setProgress(0);
      setSpeed(0);
      setDownloadError(null);
      setLine(line);
      let failure: string | null = null;
      try {
        const reply = await appApi().startUpdateDownload({ downloadUrl, backupUrl: backupUrl ?? "", taskId });
        if (reply.ok) {
          const answered = isObject(reply.data) ? reply.data.taskId : undefined;
          if (currentTaskRef.current === taskId && typeof answered === "number") {
            currentTaskRef.current = answered;
            lastTaskRef.current = Math.max(lastTaskRef.current, answered);
          }
        } else failure = describeIpcError(reply.error, { t: tRef.current });
      } catch (error) {
        failure = describeIpcError(error, { t: tRef.current });
      }
      if (failure !== null && isMountedRef.current && currentTaskRef.current === taskId) {
        setDownloading(false);
        setDownloadError(failure);
      }
    },
    [isMountedRef],
  );

  const openViaAutoAuth = useCallback(async (redirectPath: string, fallbackUrl: string) => {
    const api = appApi();
    try {
      const reply = await api.auth.getAutoAuth({ redirectPath });
      if (reply.ok) return;
    } catch {
      // falls back to the plain address
    }
    showLinkFailure(await openPageAddress(fallbackUrl, "update"));
  }, [showLinkFailure]);

  const openVersionControlDownload = useCallback(async () => {
    const source = downloadSource();
    if (!source.downloadUrl || openingRef.current) return;
    openingRef.current = true;
    setOpening(true);
    try {
      const plan = planDownloadOpening(source.downloadUrl, source.backupUrl, source.deliveryMode, BRAND_CONFIG.apiBaseUrl);
      if (plan.kind === "autoAuth") await openViaAutoAuth(plan.redirectPath, plan.fallbackUrl);
      else if (plan.kind === "external") showLinkFailure(await openPageAddress(plan.url, "update"));
      else if (plan.kind === "download") await startUpdateDownload(plan.downloadUrl, plan.backupUrl, "primary");
    } catch (error) {
      console.warn("[update] Opening the download failed", error);
    } finally {
      openingRef.current = false;
      if (isMountedRef.current) setOpening(false);
    }
  }, [downloadSource, isMountedRef, openViaAutoAuth, showLinkFailure, startUpdateDownload]);

  const cancelUpdateDownload = useCallback(async () => {
    const taskId = currentTaskRef.current;
    currentTaskRef.current = null;
    const issued = lastTaskRef.current;
    try {
      const reply = await appApi().cancelUpdateDownload(taskId === null ? {} : { taskId });
      if (!reply.ok) console.warn("[update] Cancel failed", reply.error);
    } catch (error) {
      console.warn("[update] Cancel failed", error);
    }
    if (isMountedRef.current && lastTaskRef.current === issued) {
      setDownloading(false);
      setInstalling(false);
      setDownloadError(null);
    }
  }, [isMountedRef]);

  const switchUpdateDownloadLine = useCallback(() => {
    const plan = planDownloadOpening(downloadSource().downloadUrl, downloadSource().backupUrl, "", BRAND_CONFIG.apiBaseUrl);
    if (plan.kind !== "download" || !plan.backupUrl) return;
    if (lineRef.current === "primary") void startUpdateDownload(plan.backupUrl, plan.downloadUrl, "backup");
    else void startUpdateDownload(plan.downloadUrl, plan.backupUrl, "primary");
  }, [downloadSource, startUpdateDownload]);

  const openHelpCenter = useCallback(async () => {
    if (websiteOpeningRef.current) return;
    websiteOpeningRef.current = true;
    setWebsiteOpening(true);
    const base = BRAND_CONFIG.apiBaseUrl.replace(/\/+$/, "");
    await openViaAutoAuth("index.php?rp=/knowledgebase", `${base}/index.php?rp=/knowledgebase`);
    setTimeout(() => {
      websiteOpeningRef.current = false;
      if (isMountedRef.current) setWebsiteOpening(false);
    }, 1500);
  }, [isMountedRef, openViaAutoAuth]);

  useEffect(() => {
    const unlisteners: Array<Promise<() => Promise<void>>> = [];
    const forCurrentTask = (payload: unknown) =>
      isMountedRef.current && isObject(payload) && payload.taskId === currentTaskRef.current && currentTaskRef.current !== null;
    const subscribe = (name: string, handler: (payload: Record<string, unknown>) => void) => {
      try {
        unlisteners.push(
          listen<unknown>(name, (event) => {
            if (forCurrentTask(event.payload)) handler(event.payload as Record<string, unknown>);
          }).catch(() => async () => undefined),
        );
      } catch {
        // no shell: nothing to follow
      }
    };
    subscribe("update-download-progress", (p) => {
      setProgress(typeof p.progress === "number" ? p.progress : 0);
      setSpeed(typeof p.speedBytesPerSec === "number" ? p.speedBytesPerSec : 0);
    });
    subscribe("update-download-complete", () => {
      setDownloading(false);
      setInstalling(true);
      setProgress(100);
      setSpeed(0);
      dispatch({ type: "dismiss-version-control-notice" });
    });
    subscribe("update-install-handed-off", () => setInstalling(false));
    subscribe("update-download-failed", (p) => {
      if (p.wasCanceled === true) return;
      setDownloading(false);
      setInstalling(false);
      setSpeed(0);
      setDownloadError(typeof p.reason === "string" ? p.reason : tRef.current("common.unknownError"));
    });
    return () => {
      for (const pending of unlisteners) void pending.then((fn) => fn()).catch(() => undefined);
    };
  }, [isMountedRef]);

  return {
    noticeQueue: visibleQueue(state),
    versionControlNotice: state.versionControlNotice,
    isRequiredVersionControlNoticeOpen: state.versionControlNotice?.kind === "required",
    rawVersionControl,
    rawAnnouncement,
    versionCheckError,
    /** This client's version, for views that show it when no version document arrived. */
    clientVersion: CLIENT_VERSION,
    checkLatestNotices,
    refreshLatestNotices,
    handleStartupVersionControlDetected,
    handleStartupClientAnnouncementDetected,
    handleDueInvoicesDetected,
    handleRuntimeConfigChanged,
    dismissNotice,
    dismissVersionControlNotice,
    markAnnouncementShown,
    openVersionControlDownload,
    isVersionControlDownloadOpening,
    startUpdateDownload,
    cancelUpdateDownload,
    switchUpdateDownloadLine,
    openHelpCenter,
    isWebsiteOpening,
    linkFailure,
    dismissLinkFailure,
    currentDownloadLine,
    isVersionControlDownloading,
    isUpdateInstalling,
    versionControlDownloadProgress,
    versionControlDownloadSpeed,
    versionControlDownloadError,
    hasBackupDownloadLine: Boolean(downloadSource().backupUrl),
  };
}

export type NoticeCenter = ReturnType<typeof useNoticeCenter>;
