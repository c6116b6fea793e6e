// Product descriptions come from the service: only plain text markup survives,
// and no attribute of any kind.

import DOMPurify from "dompurify";

export const STORE_HTML_SANITIZE_OPTIONS = {
  ALLOWED_TAGS: ["p", "br", "strong", "b", "em", "i", "u", "s", "ul", "ol", "li", "blockquote", "code"],
  ALLOWED_ATTR: [] as string[],
  ALLOW_ARIA_ATTR: false,
  ALLOW_DATA_ATTR: false,
  FORBID_TAGS: ["script", "style", "iframe", "object", "embed", "form", "template"],
};

export function sanitizeStoreHtml(html: string): string {
  return String(DOMPurify.sanitize(html, { ...STORE_HTML_SANITIZE_OPTIONS, RETURN_TRUSTED_TYPE: false }));
}
