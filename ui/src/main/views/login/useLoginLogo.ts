import { useEffect, useState } from "react";

// 64 x 64 icon with a left-to-right pink-to-violet gradient.
const LOGO_SVG = `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 64 64"><defs><linearGradient id="g" x1="0" y1="0" x2="1" y2="0"><stop offset="0" stop-color="#ff81ff"/><stop offset="1" stop-color="#a93aff"/></linearGradient></defs><rect x="4" y="4" width="56" height="56" rx="16" fill="url(#g)"/><path d="M20 44V20h13a8 8 0 0 1 0 16h-5l10 8h-7l-9-8v8z M26 25v6h7a3 3 0 0 0 0-6z" fill="#fff" fill-rule="evenodd"/></svg>`;
const LOGO_URL = `data:image/svg+xml;charset=utf-8,${encodeURIComponent(LOGO_SVG)}`;
const LOGOS = { light: LOGO_URL, dark: LOGO_URL } as const;

const themeOf = () => (document.documentElement.getAttribute("data-theme") === "light" ? "light" : "dark");

/** The login logo of the current theme, following changes of `data-theme`. */
export function useLoginLogo(): string {
  const [theme, setTheme] = useState<"light" | "dark">(themeOf);
  useEffect(() => {
    const observer = new MutationObserver(() => setTheme(themeOf()));
    observer.observe(document.documentElement, { attributes: true, attributeFilter: ["data-theme"] });
    return () => observer.disconnect();
  }, []);
  return LOGOS[theme];
}
