import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { BRAND_CONFIG, I18nProvider, installAppBridge } from "../shared";

installAppBridge();

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <I18nProvider>
      <main style={{ display: "grid", placeItems: "center", height: "100vh" }}>
        <h1>{BRAND_CONFIG.appName}</h1>
      </main>
    </I18nProvider>
  </StrictMode>,
);
