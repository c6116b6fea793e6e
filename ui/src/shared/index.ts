// The shared page module that both windows load: the bridge, brand and theme,
// the message machinery with the en-US table, the formatting helpers and the
// selection model. The shared style sheet is part of each page's own sheet, so
// a page's styles arrive in one file and the icon font's rules only once.

export * from "./bridge";
export * from "./brand";
export * from "./theme";
export * from "./i18n";
export * from "./format";
export * from "./selection";
export * from "./exportFailure";

/** Loads a further module on demand (message tables, flag pictures). */
export function loadModule<T>(loader: () => Promise<T>): Promise<T> {
  return loader();
}
