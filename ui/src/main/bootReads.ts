// What the main window's page reads from the core before its first view.
//
// The window stays hidden until that view reports its boot, so the page asks
// for the stored session and the appearance settings as soon as its script
// runs and renders once they have answered: the first view is then the right
// one (login or workspace) in the user's language and theme, built in one pass
// instead of a boot screen followed by a second render a few replies later.
import { flushSync } from "react-dom";
import { applyStoredTheme } from "../shared/theme";
import { loadMessageTable, resolveLocale, type Locale } from "../shared/i18n";
import { appApi, isObject } from "./appApi";

/** The start-up restore's answers: the session's summary and packages only when both came back with data. */
export interface StartupSession {
  shouldRunStartupTasks: boolean;
  session: { summary: unknown; packages: unknown } | null;
}

/**
 * The start-up restore's reads, in their order: the once-per-process start-up
 * flag, then the session summary and, when there is one, its packages. Resolves
 * to null when `alive` turns false between two reads; a failed or thrown read
 * ends with no session.
 */
export async function readStartupSession(alive: () => boolean = () => true): Promise<StartupSession | null> {
  let shouldRunStartupTasks = false;
  try {
    const api = appApi();
    try {
      const r = await api.consumeStartupAutoRefresh();
      shouldRunStartupTasks = r.ok && isObject(r.data) && r.data.shouldRefresh === true;
    } catch {
      shouldRunStartupTasks = false;
    }
    if (!alive()) return null;
    const summary = await api.auth.getSessionSummary();
    if (!alive()) return null;
    if (summary.ok && summary.data !== null && summary.data !== undefined) {
      const packages = await api.auth.getSessionPackages();
      if (!alive()) return null;
      if (packages.ok && packages.data !== null && packages.data !== undefined)
        return { shouldRunStartupTasks, session: { summary: summary.data, packages: packages.data } };
    }
  } catch {
    // every start-up failure ends on the login view
  }
  return { shouldRunStartupTasks, session: null };
}

// The start-up read made before the first render, once it has answered.
let preloaded: StartupSession | null = null;

/** True when the start-up read made before the first render answered without a stored session. */
export function preloadedWithoutSession(): boolean {
  return preloaded !== null && preloaded.session === null;
}

/** The answer of the start-up read made before the first render, handed out once per page load. */
export function takePreloadedStartup(): StartupSession | null {
  const taken = preloaded;
  preloaded = null;
  return taken;
}

/** Reports the page's boot to the core, which then shows the window; a failed report is ignored. */
export async function sendBootReport(): Promise<void> {
  try {
    await appApi().notifyBootstrapComplete();
  } catch {
    // ignored
  }
}

// The boot report when it went out ahead of the first view.
let reportedAhead: Promise<void> | null = null;

/**
 * Sends the boot report, then renders the first view synchronously in the same
 * task: the shown window's first frame is made after that task, so it is the
 * first view's, and the window maps while the view is still being built.
 */
export function renderReportedFirstView(render: () => void): void {
  reportedAhead = sendBootReport();
  flushSync(render);
}

/** The boot report sent ahead of the first view, handed out once per page load. */
export function takeBootReportSentAhead(): Promise<void> | null {
  const taken = reportedAhead;
  reportedAhead = null;
  return taken;
}

/** What the first render is built from: the stored language (its table loaded) and whether a session was found. */
export interface BootPreload {
  locale: Locale | null;
  hasSession: boolean;
}

/**
 * Starts the reads the first view needs and resolves, never rejecting, once
 * they have answered: the start-up restore's reads (kept for the session hook)
 * and the settings, whose theme is applied here and whose language is returned
 * with its message table loaded.
 */
export async function preloadBoot(): Promise<BootPreload> {
  let settings: Promise<unknown>;
  try {
    settings = appApi().settings.get();
  } catch {
    settings = Promise.resolve(null);
  }
  const startup = readStartupSession();
  let locale: Locale | null = null;
  try {
    const reply = (await settings) as { ok?: boolean; data?: unknown } | null;
    if (reply?.ok && isObject(reply.data)) {
      applyStoredTheme(reply.data);
      locale = resolveLocale(reply.data.language);
      if (locale) await loadMessageTable(locale);
    }
  } catch {
    // the boot appearance and the system language stay
  }
  preloaded = await startup;
  return { locale, hasSession: preloaded?.session != null };
}
