import { createRoot } from "react-dom/client";
import { BRAND_CONFIG } from "../shared/brand";
import { installAppBridge } from "../shared/bridge";
import { I18nProvider } from "../shared/i18n";
import { applyThemeColor } from "../shared/theme";
import { AppWindowShell } from "./AppWindowShell";
import "./styles/main.css";

applyThemeColor(BRAND_CONFIG.themePrimaryColor, "system");

// No browser context menu anywhere in the window.
document.addEventListener("contextmenu", (event) => event.preventDefault());
document.addEventListener("mousedown", (event) => {
  if (event.button === 2) event.preventDefault();
});

installAppBridge();

createRoot(document.getElementById("root")!).render(
  <I18nProvider>
    <AppWindowShell />
  </I18nProvider>,
);
