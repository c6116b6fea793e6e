import { useEffect, useState } from "react";
import {
  brandGlyphFor,
  fallbackColorFor,
  fallbackLetterFor,
  processBaseName,
  processIconLookupKey,
} from "./labels";

// One answer per key for the page's life (failures included), at most five
// requests in flight, callers asking for the same key share one request.
const MAX_RUNNING = 5;
const iconCache = new Map<string, string>();
const inFlight = new Map<string, Promise<string>>();
const waiting: Array<() => void> = [];
let running = 0;

function startNext(): void {
  while (running < MAX_RUNNING && waiting.length > 0) {
    const job = waiting.shift()!;
    running += 1;
    job();
  }
}

async function fetchIcon(key: string): Promise<string> {
  const getProcessIcon = window.app?.getProcessIcon;
  if (typeof getProcessIcon !== "function") return "";
  const reply = await getProcessIcon({ path: key });
  const dataUrl = reply?.ok ? (reply.data as { dataUrl?: unknown } | null)?.dataUrl : null;
  return typeof dataUrl === "string" && dataUrl ? trimIconImage(dataUrl) : "";
}

export function peekProcessIcon(key: string): string | undefined {
  return iconCache.get(key);
}

export function loadProcessIcon(key: string): Promise<string> {
  const cached = iconCache.get(key);
  if (cached !== undefined) return Promise.resolve(cached);
  const pending = inFlight.get(key);
  if (pending) return pending;
  const load = new Promise<string>((resolve) => {
    waiting.push(() => {
      fetchIcon(key)
        .catch(() => "")
        .then((result) => {
          iconCache.set(key, result);
          inFlight.delete(key);
          running -= 1;
          resolve(result);
          startNext();
        });
    });
  });
  inFlight.set(key, load);
  startNext();
  return load;
}

export function resetProcessIconCacheForTests(): void {
  iconCache.clear();
  inFlight.clear();
  waiting.length = 0;
  running = 0;
}

async function trimIconImage(dataUrl: string): Promise<string> {
  if (!dataUrl.startsWith("data:image")) return dataUrl;
  try {
    const image = new Image();
    await new Promise<void>((resolve, reject) => {
      image.onload = () => resolve();
      image.onerror = () => reject(new Error("decode"));
      image.src = dataUrl;
    });
    const source = document.createElement("canvas");
    source.width = image.naturalWidth;
    source.height = image.naturalHeight;
    const sctx = source.getContext("2d");
    if (!sctx) return dataUrl;
    sctx.drawImage(image, 0, 0);
    const { data, width, height } = sctx.getImageData(0, 0, source.width, source.height);
    let left = width, top = height, right = -1, bottom = -1;
    for (let y = 0; y < height; y += 1)
      for (let x = 0; x < width; x += 1)
        if (data[(y * width + x) * 4 + 3] > 10) {
          left = Math.min(left, x); right = Math.max(right, x);
          top = Math.min(top, y); bottom = Math.max(bottom, y);
        }
    if (right < 0) return dataUrl;
    const boxW = right - left + 1, boxH = bottom - top + 1;
    const scale = Math.min(208 / boxW, 208 / boxH);
    const w = boxW * scale, h = boxH * scale;
    const out = document.createElement("canvas");
    out.width = 256;
    out.height = 256;
    const octx = out.getContext("2d");
    if (!octx) return dataUrl;
    octx.drawImage(source, left, top, boxW, boxH, (256 - w) / 2, (256 - h) / 2, w, h);
    return out.toDataURL("image/png");
  } catch {
    return dataUrl;
  }
}

// Brand colours this dark (GitHub, Steam) vanish on the dark theme's cards.
function isNearBlack(color: string): boolean {
  const match = /^#([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i.exec(color);
  if (!match) return false;
  const [r, g, b] = match.slice(1).map((part) => parseInt(part, 16));
  return 0.2126 * r + 0.7152 * g + 0.0722 * b < 48;
}

export function ProcessIcon({
  processName = "",
  processPath = "",
  size = 48,
}: {
  processName?: string;
  processPath?: string;
  size?: number;
}) {
  const key = processIconLookupKey(processName, processPath);
  const [image, setImage] = useState<{ key: string; url: string }>(() => ({ key, url: peekProcessIcon(key) ?? "" }));
  useEffect(() => {
    let current = true;
    setImage({ key, url: peekProcessIcon(key) ?? "" });
    if (key && peekProcessIcon(key) === undefined)
      void loadProcessIcon(key).then((url) => {
        if (current) setImage({ key, url });
      });
    return () => {
      current = false;
    };
  }, [key]);

  const box = { width: size, height: size, minWidth: size };
  if (image.key === key && image.url) return <img className="insp-process-icon" src={image.url} style={box} alt="" />;
  const base = processBaseName(processName);
  const glyph = brandGlyphFor(base);
  if (glyph)
    return (
      <span
        className={`insp-process-icon insp-process-glyph${isNearBlack(glyph.color) ? " is-near-black" : ""}`}
        style={box}
        aria-hidden="true"
      >
        <i className={glyph.icon} style={{ color: glyph.color, fontSize: Math.max(14, Math.round(size * 0.64)) }} />
      </span>
    );
  return (
    <span
      className="insp-process-icon insp-process-letter"
      aria-hidden="true"
      style={{
        ...box,
        background: fallbackColorFor(base),
        borderRadius: Math.min(8, Math.max(5, Math.round(size * 0.18))),
        fontSize: Math.max(12, Math.round(size * 0.42)),
      }}
    >
      {fallbackLetterFor(base)}
    </span>
  );
}
