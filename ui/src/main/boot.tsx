import { flushSync } from "react-dom";
import { createRoot, type Root } from "react-dom/client";
import { I18nProvider } from "../shared/i18n";
import { AppWindowShell } from "./AppWindowShell";
import { preloadBoot } from "./bootReads";
import { loadFirstWorkspaceView } from "./workspaceViews";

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
  flushSync(() =>
    root.render(
      <I18nProvider initialLocale={locale}>
        <AppWindowShell />
      </I18nProvider>,
    ),
  );
  return root;
}
