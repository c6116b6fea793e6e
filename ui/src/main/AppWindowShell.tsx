import { detectPlatform } from "../shared/bridge";
import { AppRoot } from "./AppRoot";
import { WindowControls } from "./components/WindowControls";

export function AppWindowShell() {
  const platform = detectPlatform();
  return (
    <div className={`app-window${platform.isMac ? " app-window--mac" : ""}`}>
      {platform.isMac ? (
        <div className="app-titlebar app-titlebar--mac" data-tovan-drag-region />
      ) : (
        <div className="app-titlebar" data-tovan-drag-region>
          <div className="app-titlebar-drag" data-tovan-drag-region />
          <WindowControls />
        </div>
      )}
      <div className="app-window-content">
        <AppRoot />
      </div>
    </div>
  );
}
