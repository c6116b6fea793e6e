import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { BRAND_CONFIG, I18nProvider, applyThemeColor, formatMessage, installAppBridge } from "../shared";
import { EN_MESSAGES } from "../shared/i18n/messages/en-US";
import "../shared/styles/shared.css";
import "./inspector.css";
import { InspectorApp } from "./InspectorApp";

applyThemeColor(BRAND_CONFIG.themePrimaryColor, "dark");
installAppBridge();
document.title = formatMessage(EN_MESSAGES["connections.initialTitle"], { appName: BRAND_CONFIG.appName });

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <I18nProvider>
      <InspectorApp />
    </I18nProvider>
  </StrictMode>,
);
