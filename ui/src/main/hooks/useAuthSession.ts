import { useCallback, useEffect, useLayoutEffect, useRef, useState, type MutableRefObject } from "react";
import { normalizeLoginData, normalizeSessionPackages, normalizeSessionSummary } from "../../shared/selection";
import { appApi, isObject } from "../appApi";
import {
  preloadedWithoutSession,
  readStartupSession,
  renderReportedFirstView,
  sendBootReport,
  takeBootReportSentAhead,
  takePreloadedStartup,
  type StartupSession,
} from "../bootReads";

export type AuthSessionState = "bootstrapping" | "anonymous" | "cached" | "verified" | "reauth-required";

export const REAUTH_ERROR_CODES: ReadonlySet<string> = new Set([
  "AUTH_REAUTH_REQUIRED",
  "AUTH_INVALID_CREDENTIALS",
  "AUTH_CLIENT_NOT_FOUND",
  "AUTH_INVALID_EMAIL",
  "AUTH_MISSING_REQUIRED_FIELDS",
]);

export function isReauthCode(code: unknown): boolean {
  return typeof code === "string" && REAUTH_ERROR_CODES.has(code);
}

/** The count of unpaid invoices in a user record: whole, at least 0. */
export function dueInvoiceCount(user: unknown): number {
  const value = isObject(user) ? user.numDueInvoices : undefined;
  return typeof value === "number" && Number.isFinite(value) ? Math.max(0, Math.trunc(value)) : 0;
}

export interface SelectionPayload {
  packages: unknown[];
  dynamicRateCases: Record<string, unknown>;
  serverTimezone: string | null;
  responseAt: number | null;
}

export interface RefreshOptions {
  checkRuntimeConfigChange?: boolean;
  forceReloadPackages?: boolean;
  showDueInvoiceNotice?: boolean;
}

export interface AuthSessionCallbacks {
  isMountedRef: MutableRefObject<boolean>;
  onApplyAuthenticatedSelectionState: (data: SelectionPayload) => void | Promise<void>;
  onStartupAutoConnect: () => Promise<unknown>;
  onResetApplicationState: () => void;
  onRuntimeConfigChanged: () => void;
  onDueInvoicesDetected: (count: number) => void;
  onCheckLatestNotices: () => Promise<boolean>;
}

type User = Record<string, unknown> | null;

export function useAuthSession(callbacks: AuthSessionCallbacks) {
  const cb = useRef(callbacks);
  cb.current = callbacks;
  const { isMountedRef } = callbacks;

  // When the start-up reads made before the first render (bootReads.ts) have
  // already answered without a stored session, the restore has nothing left to
  // wait for: the first render is already the login view.
  const [authState, setAuthState] = useState<AuthSessionState>(() => (preloadedWithoutSession() ? "anonymous" : "bootstrapping"));
  const [currentUser, setCurrentUser] = useState<User>(null);
  const [purchasableProducts, setPurchasableProducts] = useState<unknown[]>([]);
  const [isSessionRefreshing, setRefreshing] = useState(false);
  const [isSessionRefreshSucceeded, setRefreshSucceeded] = useState(false);
  // The code of the re-authentication failure that signed the user out, shown by the login view.
  const [signedOutReason, setSignedOutReason] = useState<string | null>(null);

  const authStateRef = useRef<AuthSessionState>(authState);
  const packagesHashRef = useRef<string | null>(null);
  // The running refresh's end (null when none runs): it settles once its answers are applied
  // or dropped, whatever the refresh's outcome.
  const runningRefreshRef = useRef<Promise<void> | null>(null);
  const flashTimerRef = useRef<ReturnType<typeof setTimeout> | null>(null);
  const startupRef = useRef({ restoredFromCache: false, shouldRunStartupTasks: false });
  const bootstrapDoneRef = useRef(false);
  const bootstrapReportRef = useRef<Promise<void> | null>(null);
  // Each sign-in or sign-out starts a new session generation; answers of an older one change nothing.
  const sessionGenRef = useRef(0);

  const setState = useCallback((next: AuthSessionState) => {
    authStateRef.current = next;
    setAuthState(next);
  }, []);

  const clearFlash = useCallback(() => {
    if (flashTimerRef.current) clearTimeout(flashTimerRef.current);
    flashTimerRef.current = null;
    setRefreshSucceeded(false);
  }, []);

  const applyPackages = useCallback(async (data: unknown): Promise<boolean> => {
    if (data === null || data === undefined) {
      packagesHashRef.current = null;
      await cb.current.onApplyAuthenticatedSelectionState({ packages: [], dynamicRateCases: {}, serverTimezone: null, responseAt: null });
      return false;
    }
    const pkgs = normalizeSessionPackages(data);
    packagesHashRef.current = pkgs.packagesHash;
    await cb.current.onApplyAuthenticatedSelectionState({
      packages: pkgs.packages,
      dynamicRateCases: pkgs.dynamicRateCases,
      serverTimezone: pkgs.serverTimezone,
      responseAt: pkgs.responseAt,
    });
    return true;
  }, []);

  const handleLogout = useCallback(async () => {
    const gen = ++sessionGenRef.current;
    try {
      const reply = await appApi().auth.logout();
      if (!reply.ok) console.warn("[auth] Logout cleanup failed", reply.error);
    } catch (error) {
      console.warn("[auth] Logout request failed", error);
    }
    if (!isMountedRef.current || gen !== sessionGenRef.current) return;
    if (flashTimerRef.current) clearTimeout(flashTimerRef.current);
    flashTimerRef.current = null;
    setCurrentUser(null);
    setPurchasableProducts([]);
    setRefreshing(false);
    setRefreshSucceeded(false);
    runningRefreshRef.current = null;
    packagesHashRef.current = null;
    setState("anonymous");
    cb.current.onResetApplicationState();
  }, [isMountedRef, setState]);

  const refreshSessionInBackground = useCallback(
    async (options: RefreshOptions = {}): Promise<boolean> => {
      if (runningRefreshRef.current) return false;
      let ended!: () => void;
      const running = new Promise<void>((resolve) => {
        ended = resolve;
      });
      runningRefreshRef.current = running;
      const gen = sessionGenRef.current;
      const current = () => isMountedRef.current && gen === sessionGenRef.current;
      clearFlash();
      setRefreshing(true);
      let outcome: "ok" | "reauth" | "failed" = "failed";
      let reauthCode: string | null = null;
      try {
        const api = appApi();
        const reply = options.checkRuntimeConfigChange === true
          ? await api.auth.refreshSessionSummary({ checkRuntimeConfigChange: true })
          : await api.auth.refreshSessionSummary();
        if (!current()) return false;
        if (reply.ok) {
          const summary = normalizeSessionSummary(reply.data);
          setCurrentUser(summary.user as User);
          setPurchasableProducts(summary.purchasableProducts);
          let packagesOk = true;
          if (options.forceReloadPackages === true || summary.packagesHash !== packagesHashRef.current) {
            const pkgReply = await api.auth.getSessionPackages();
            if (!current()) return false;
            if (pkgReply.ok) packagesOk = await applyPackages(pkgReply.data);
            else {
              packagesOk = false;
              if (isReauthCode(pkgReply.error?.code)) reauthCode = pkgReply.error!.code;
            }
            if (!current()) return false;
          } else {
            packagesHashRef.current = summary.packagesHash;
          }
          if (packagesOk) {
            outcome = "ok";
            setState("verified");
            if (isObject(reply.data) && reply.data.runtimeConfigChanged === true) cb.current.onRuntimeConfigChanged();
            if (options.showDueInvoiceNotice === true) {
              const due = dueInvoiceCount(summary.user);
              if (due > 0) cb.current.onDueInvoicesDetected(due);
            }
          } else if (reauthCode) outcome = "reauth";
        } else if (isReauthCode(reply.error?.code)) {
          outcome = "reauth";
          reauthCode = reply.error.code;
        }
      } catch (error) {
        console.warn("[auth] Background session refresh failed", error);
      } finally {
        // A sign-in or sign-out since the start clears the mark when it is done.
        if (gen === sessionGenRef.current && runningRefreshRef.current === running) runningRefreshRef.current = null;
        if (current()) setRefreshing(false);
        ended();
      }
      if (!current()) return false;
      if (outcome === "ok") {
        setRefreshSucceeded(true);
        flashTimerRef.current = setTimeout(() => {
          flashTimerRef.current = null;
          if (isMountedRef.current) setRefreshSucceeded(false);
        }, 2000);
        return true;
      }
      if (outcome === "reauth") {
        setSignedOutReason(reauthCode);
        setState("reauth-required");
        await handleLogout();
      }
      return false;
    },
    [applyPackages, clearFlash, handleLogout, isMountedRef, setState],
  );

  // For a view that waits on fresh data: starts a refresh, or when one is already running
  // waits for that one instead. Settles once the refresh has ended, so the caller need not
  // catch `isSessionRefreshing` going true and back (both can land in one render).
  const refreshOrJoinSession = useCallback(
    async (options: RefreshOptions = {}): Promise<void> => {
      const running = runningRefreshRef.current;
      if (running) await running;
      else await refreshSessionInBackground(options);
    },
    [refreshSessionInBackground],
  );

  const handleLoginSuccess = useCallback(
    async (summary: unknown) => {
      ++sessionGenRef.current;
      runningRefreshRef.current = null;
      const data = normalizeLoginData(summary);
      setCurrentUser(data.user as User);
      setPurchasableProducts(data.purchasableProducts);
      packagesHashRef.current = data.packagesHash;
      setSignedOutReason(null);
      await cb.current.onApplyAuthenticatedSelectionState({
        packages: data.packages,
        dynamicRateCases: data.dynamicRateCases,
        serverTimezone: data.serverTimezone,
        responseAt: data.responseAt,
      });
      if (isMountedRef.current) setState("verified");
    },
    [isMountedRef, setState],
  );

  // Start-up restore, once per page load. Its reads usually went out before the
  // first render (bootReads.ts); when they have already answered without a
  // session, it only records that (the state is "anonymous" from the start).
  useLayoutEffect(() => {
    let cancelled = false;
    const alive = () => !cancelled && isMountedRef.current;
    const finish = (reads: StartupSession, restoredFromCache: boolean) => {
      startupRef.current = { restoredFromCache, shouldRunStartupTasks: reads.shouldRunStartupTasks };
      if (alive() && authStateRef.current === "bootstrapping") setState("anonymous");
    };
    const preloaded = takePreloadedStartup();
    if (preloaded && !preloaded.session) {
      finish(preloaded, false);
    } else {
      void (async () => {
        const reads = preloaded ?? (await readStartupSession(alive));
        if (!reads || !alive()) return;
        let restoredFromCache = false;
        if (reads.session) {
          try {
            const summary = normalizeSessionSummary(reads.session.summary);
            setCurrentUser(summary.user as User);
            setPurchasableProducts(summary.purchasableProducts);
            restoredFromCache = await applyPackages(reads.session.packages);
            if (!alive()) return;
            if (authStateRef.current === "bootstrapping") {
              // The restored workspace is the first view: reported, then built in this task.
              // The start-up tasks its commit starts read the start-up record only after an
              // await, by when `finish` below has recorded it.
              renderReportedFirstView(() => setState("cached"));
            }
          } catch {
            // every start-up failure ends on the login view
          }
        }
        finish(reads, restoredFromCache);
      })();
    }
    return () => {
      cancelled = true;
    };
  }, [applyPackages, isMountedRef, setState]);

  // Bootstrap completion: once, the first time the state leaves "bootstrapping".
  // The report goes out as soon as the first view is committed, not after a paint:
  // the window is hidden until it arrives, and a hidden web view paints nothing.
  // When the report already went out just before the first view was built
  // (bootReads.ts), that report is the one waited for here.
  useLayoutEffect(() => {
    if (authState === "bootstrapping" || bootstrapReportRef.current) return;
    bootstrapReportRef.current = takeBootReportSentAhead() ?? sendBootReport();
  }, [authState]);

  // The start-up tasks that follow the report run after the first view's own effects.
  useEffect(() => {
    if (authState === "bootstrapping" || bootstrapDoneRef.current) return;
    bootstrapDoneRef.current = true;
    let cancelled = false;
    const alive = () => !cancelled && isMountedRef.current;
    void (async () => {
      await bootstrapReportRef.current;
      let mayContinue = true;
      try {
        mayContinue = await cb.current.onCheckLatestNotices();
      } catch {
        mayContinue = true;
      }
      if (!alive()) return;
      const { restoredFromCache, shouldRunStartupTasks } = startupRef.current;
      if (!restoredFromCache || !shouldRunStartupTasks) return;
      const refreshed = await refreshSessionInBackground({ showDueInvoiceNotice: true });
      if (!alive() || !refreshed || !mayContinue) return;
      try {
        const settings = await appApi().settings.get();
        if (!alive() || !settings.ok || !isObject(settings.data)) return;
        if (settings.data.autoConnect === true) await cb.current.onStartupAutoConnect();
      } catch {
        // a failed settings read ends the sequence
      }
    })();
    return () => {
      cancelled = true;
    };
    // The sequence runs once; later state changes must not restart it.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [authState === "bootstrapping"]);

  useEffect(
    () => () => {
      if (flashTimerRef.current) clearTimeout(flashTimerRef.current);
    },
    [],
  );

  const dismissSignedOutReason = useCallback(() => setSignedOutReason(null), []);

  return {
    authState,
    currentUser,
    purchasableProducts,
    isAuthenticated: authState === "cached" || authState === "verified",
    isBootstrapping: authState === "bootstrapping",
    isSessionRefreshing,
    isSessionRefreshSucceeded,
    signedOutReason,
    dismissSignedOutReason,
    handleLoginSuccess,
    handleLogout,
    refreshSessionInBackground,
    refreshOrJoinSession,
  };
}

export type AuthSession = ReturnType<typeof useAuthSession>;
