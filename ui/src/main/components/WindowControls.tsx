import { useEffect, useState } from "react";
import { useI18n } from "../../shared/i18n";
import { appApi, fireAndForget, isObject } from "../appApi";

export function WindowControls() {
  const { t } = useI18n();
  const [isMaximized, setMaximized] = useState(false);
  const [suppressCloseHover, setSuppressCloseHover] = useState(false);

  useEffect(() => {
    let alive = true;
    let unsubscribe: () => void = () => undefined;
    try {
      const api = appApi();
      void api.windowControls.isMaximized().then(
        (reply) => {
          if (alive && reply.ok && isObject(reply.data)) setMaximized(reply.data.isMaximized === true);
        },
        () => undefined,
      );
      unsubscribe = api.windowControls.onMaximizeChange((payload) => {
        if (alive && isObject(payload)) setMaximized(payload.isMaximized === true);
      });
    } catch {
      // no bridge
    }
    return () => {
      alive = false;
      unsubscribe();
    };
  }, []);

  const maximizeLabel = isMaximized ? t("window.restore") : t("window.maximize");
  return (
    <div
      className={`window-controls${suppressCloseHover ? " window-controls--suppress-close-hover" : ""}`}
      role="group"
      aria-label={t("window.controls")}
      onDoubleClick={(event) => event.stopPropagation()}
      onPointerMove={() => suppressCloseHover && setSuppressCloseHover(false)}
    >
      <button type="button" className="window-control" aria-label={t("window.minimize")} title={t("window.minimize")} onClick={() => fireAndForget(() => appApi().windowControls.minimize())}>
        <i className="fa-solid fa-minus" aria-hidden="true" />
      </button>
      <button type="button" className="window-control" aria-label={maximizeLabel} title={maximizeLabel} onClick={() => fireAndForget(() => appApi().windowControls.toggleMaximize())}>
        <i className={isMaximized ? "fa-regular fa-window-restore" : "fa-regular fa-square"} aria-hidden="true" />
      </button>
      <button
        type="button"
        className="window-control window-control--close"
        aria-label={t("window.close")}
        title={t("window.close")}
        onClick={() => {
          setSuppressCloseHover(true);
          // The shell lets an open view finish its work first (the settings screen saves its edits).
          fireAndForget(() => appApi().windowControls.close());
        }}
      >
        <i className="fa-solid fa-xmark" aria-hidden="true" />
      </button>
    </div>
  );
}
