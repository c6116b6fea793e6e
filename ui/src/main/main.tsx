import { BRAND_CONFIG } from "../shared/brand";
import { installAppBridge } from "../shared/bridge";
import { applyThemeColor } from "../shared/theme";
import { bootMainPage } from "./boot";
import "./styles/main.css";

applyThemeColor(BRAND_CONFIG.themePrimaryColor, "system");

// No browser context menu anywhere in the window.
document.addEventListener("contextmenu", (event) => event.preventDefault());
document.addEventListener("mousedown", (event) => {
  if (event.button === 2) event.preventDefault();
});

installAppBridge();

void bootMainPage(document.getElementById("root")!);
