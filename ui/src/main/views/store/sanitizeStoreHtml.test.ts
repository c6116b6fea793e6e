// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { sanitizeStoreHtml } from "./sanitizeStoreHtml";

describe("sanitizeStoreHtml", () => {
  it.each([
    ["script", "<p>Fast</p><script>window.pwned=1</script>", "<p>Fast</p>"],
    ["style", "<style>p{display:none}</style><p>x</p>", "<p>x</p>"],
    ["iframe", "<p>a</p><iframe src=\"https://evil.test\"></iframe>", "<p>a</p>"],
    ["form with input", "<form action=\"/x\"><input name=\"p\"></form><p>b</p>", "<p>b</p>"],
    ["object and embed", "<object data=\"x\"></object><embed src=\"y\"><p>c</p>", "<p>c</p>"],
    ["template", "<template><p>hidden</p></template><p>d</p>", "<p>d</p>"],
    ["on* handlers", "<p onclick=\"steal()\" onmouseover=\"x()\">e</p><img src=x onerror=alert(1)>", "<p>e</p>"],
    ["href and link", "<a href=\"javascript:alert(1)\">link</a> <a href=\"https://x.test\">ok</a>", "link ok"],
    ["data- and aria- attributes", "<p data-id=\"1\" aria-label=\"l\" role=\"button\">f</p>", "<p>f</p>"],
    ["class, style and id", "<strong class=\"c\" style=\"color:red\" id=\"i\">g</strong>", "<strong>g</strong>"],
    ["allowed markup stays", "<ul><li><em>1</em></li><li><code>2</code></li></ul><blockquote><s>3</s><br><u>4</u></blockquote>",
      "<ul><li><em>1</em></li><li><code>2</code></li></ul><blockquote><s>3</s><br><u>4</u></blockquote>"],
    ["unknown tags keep their text", "<div><span>h</span></div><h1>i</h1>", "hi"],
    ["svg payload", "<svg><animate onbegin=alert(1)></animate></svg><p>j</p>", "<p>j</p>"],
  ])("%s", (_name, input, expected) => {
    expect(sanitizeStoreHtml(input)).toBe(expected);
  });
});
