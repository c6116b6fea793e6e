// The shared page module that both windows load: the bridge, brand and theme,
// the message machinery with the en-US table, the formatting helpers and the
// selection model, together with the shared style sheet.
import "./styles/shared.css";

export * from "./bridge";
export * from "./brand";
export * from "./theme";
export * from "./i18n";
export * from "./format";
export * from "./selection";

/** Loads a further module on demand (message tables, flag pictures). */
export function loadModule<T>(loader: () => Promise<T>): Promise<T> {
  return loader();
}
