import { flushSync } from "react-dom";
import { createRoot, type Root } from "react-dom/client";
import { I18nProvider } from "../shared/i18n";
import { AppWindowShell } from "./AppWindowShell";
import { preloadBoot, renderReportedFirstView } from "./bootReads";
import { loadFirstWorkspaceView } from "./workspaceViews";

/**
 * Brings the page's style sheets into force. The build keeps them out of force
 * (media "print") while the page boots, so the web view's first style pass is
 * made for the first view rather than for the hidden boot screen; a sheet that
 * has not arrived yet holds the first paint back as any other sheet does.
 */
function bringSheetsIntoForce(): void {
  for (const link of document.querySelectorAll<HTMLLinkElement>("link[data-first-view-sheet]")) {
    link.removeAttribute("media");
    link.removeAttribute("data-first-view-sheet");
  }
}

/**
 * Renders the main window's page into `container` once the reads its first
 * view is built from have answered, in one synchronous pass: the window is
 * hidden until that view reports its boot, and it then shows the right view in
 * the user's language and theme.
 */
export async function bootMainPage(container: HTMLElement): Promise<Root> {
  const root = createRoot(container);
  const { locale, hasSession } = await preloadBoot();
  // With a session the first view is the workspace's home view, a module of its own.
  if (hasSession) await loadFirstWorkspaceView().catch(() => undefined);
  bringSheetsIntoForce();
  const render = () =>
    root.render(
      <I18nProvider initialLocale={locale}>
        <AppWindowShell />
      </I18nProvider>,
    );
  // Without a session the first view is the login view, known now: the window
  // is asked for as it is built. With one, the session hook reports the
  // restored workspace once its packages are applied.
  if (hasSession) flushSync(render);
  else renderReportedFirstView(render);
  return root;
}
