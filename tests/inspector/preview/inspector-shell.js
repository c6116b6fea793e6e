// Stands in for the desktop shell's page globals so that the built inspector page can be
// shown in a plain WebKit view (screenshots): ?theme=<light|dark>&lang=<locale>&tab=<tab>.
(function () {
  const params = new URLSearchParams(location.search);
  const theme = params.get("theme") || "dark";
  const lang = params.get("lang") || "en-US";
  const callbacks = new Map();
  const listeners = new Map();
  let nextId = 1;
  const ok = (data) => ({ ok: true, data, error: null });
  const fail = (code, message) => ({ ok: false, data: null, error: { code, message } });
  function emit(event, payload) {
    for (const id of listeners.get(event) || []) {
      const cb = callbacks.get(id);
      if (cb) cb({ event, id, payload });
    }
  }
  const started = Date.now();
  const procs = [
    ["firefox", "/usr/lib/firefox/firefox"], ["curl", "/usr/bin/curl"], ["telegram-desktop", "/usr/bin/telegram-desktop"],
    ["code", "/usr/share/code/code"], ["git-remote-https", "/usr/lib/git-core/git-remote-https"], ["wget", "/usr/bin/wget"],
  ];
  const hosts = ["www.youtube.com", "api.github.com", "web.telegram.org", "update.code.visualstudio.com", "github.com",
    "mirror.example.org", "chat.openai.com", "en.wikipedia.org", "static.cloudflareinsights.com", "news.ycombinator.com"];
  const rules = ["final", "rule_set=geosite-cn", "rule_set=category-ads-all", "rule_set=my-list", "domain_suffix"];
  let tick = 0;
  function snapshot() {
    tick += 1;
    const connections = Array.from({ length: 24 }, (_, i) => {
      const [process, processPath] = procs[i % procs.length];
      return {
        id: "c" + i, uploadBytes: 2048 * (i + 1) * tick, downloadBytes: 90000 * (i + 1) * tick,
        startedAt: new Date(started - i * 47000).toISOString(), outbound: i % 5 === 1 ? "direct" : "1024-jp-01",
        chains: i % 5 === 1 ? ["direct"] : ["1024-jp-01", "selector-1024"], rule: rules[i % rules.length], rulePayload: i % 5 === 3 ? "custom" : null,
        metadata: { host: i === 7 ? null : hosts[i % hosts.length], destinationIp: "203.0.113." + (10 + i), destinationPort: "443",
          sourceIp: "127.0.0.1", sourcePort: String(40000 + i), network: i % 6 === 5 ? "udp" : "tcp", type: "tun", process, processPath },
      };
    });
    return { sampledAtMs: Date.now(), state: "connected", uploadTotalBytes: 7340032 * tick, downloadTotalBytes: 268435456 * tick, connections };
  }
  const media = [
    ["chatgpt_web", "ai", "unlocked", "🇯🇵 JP", "Web & API Ready"], ["chatgpt_ios", "ai", "unlocked", "🇯🇵 JP", "Ready (iOS API)"],
    ["claude", "ai", "unlocked", "JP", "Fully Supported"], ["gemini", "ai", "unlocked", "JP", "Available"],
    ["deepseek", "ai", "unlocked", null, "DeepSeek AI Ready"], ["grok", "ai", "restricted", null, "Region Not Supported"],
    ["copilot", "ai", "unlocked", null, "Copilot Ready"], ["perplexity", "ai", "blocked", null, "Blocked by Cloudflare"],
    ["google_search", "social", "unlocked", "JP", "Search Ready (Not CN)"], ["twitter", "social", "unlocked", null, "Full Access (Twitter CDN Ready)"],
    ["telegram", "social", "unlocked", null, "DC Gateways Connected"], ["discord", "social", "unlocked", null, "WebSocket Gateway Ready"],
    ["apple", "social", "unlocked", "JP", "Apple Services Ready"], ["github", "social", "unlocked", null, "API & Git Clone Accelerated"],
    ["wikipedia", "social", "unlocked", null, "Full Knowledge Base Ready"], ["youtube", "media", "unlocked", "JP", "Ad-Free & Background Play"],
    ["netflix", "media", "originals_only", "JP", "Originals Only"], ["disney", "media", "unlocked", "JP", "Available (Assertion Verified)"],
    ["max", "media", "restricted", null, "Service Restricted"], ["prime_video", "media", "unlocked", "JP", "Available"],
    ["spotify", "media", "unlocked", "JP", "Available for Registration"], ["tiktok", "media", "unlocked", "JP", "Available"],
    ["steam", "media", "unlocked", "JP", "Store & Community OK"], ["bahamut", "regional", "restricted", null, "Geo Restricted (HK/TW only)"],
    ["bilibili_cn", "regional", "restricted", null, "Geo Restricted (Mainland only)"], ["bilibili_hkmotw", "regional", "failed", null, "curl: operation timed out"],
  ].map(([id, category, status, region, details]) => ({ id, name: id, category, status, region, details }));
  const answers = {
    "settings:get": () => ok({ theme, themeColor: "brand", language: lang, mixedPort: 20808, proxyChainMode: "custom",
      proxyChainCustomProtocol: "socks5", proxyChainCustomServer: "203.0.113.7", proxyChainCustomPort: 1080 }),
    "window:setTitle": () => ok(null),
    "window:setAlwaysOnTop": () => ok(null),
    "app:getInspectorTargetTab": () => ok({ tab: params.get("tab") || "connections" }),
    "auth:getSessionPackages": () => ok({ packages: [{ sid: 1024, package_name: "Premium", node: [{ id: "jp-01", name: "Tokyo 01" }] }] }),
    "selection:get": () => ok({ nodeId: "1024-jp-01" }),
    "connections:start": () => { if (!window.__snapTimer) { emit("connections:onSnapshot", snapshot()); window.__snapTimer = setInterval(() => emit("connections:onSnapshot", snapshot()), 1000); } return ok({ started: true }); },
    "connections:stop": () => ok({ stopped: true }),
    "connections:close": () => fail("CONNECTION_CLOSE_FAILED", "refused"),
    "vpn:getStatus": () => ok({ state: "connected" }),
    "app:getLanIpAddresses": () => ok({ addresses: ["192.168.1.20"] }),
    "checker:checkMediaUnlock": () => ok({ isProxy: true, items: media }),
    // The tab's refusals as the core words them: a test while disconnected, an export that failed.
    "checker:proxyChainLatency": () => fail("VPN_NOT_CONNECTED", "Connect the VPN before testing the proxy chain"),
    "app:exportDiagnosticLogs": () => fail("DIAGNOSTIC_EXPORT_FAILED", "diagnostic export failed: No space left on device"),
    "app:getProcessIcon": () => ok({ dataUrl: null }),
  };
  window.__TOVAN_INTERNALS__ = {
    transformCallback(callback) { const id = nextId++; callbacks.set(id, callback); return id; },
    async invoke(command, args) {
      if (command === "plugin:event|listen") {
        const list = listeners.get(args.event) || [];
        list.push(args.handler);
        listeners.set(args.event, list);
        return args.handler;
      }
      if (command === "plugin:event|unlisten") return null;
      if (command !== "ipc_invoke") throw new Error("unexpected command " + command);
      const { channel, payload } = args.request;
      const answer = answers[channel];
      return answer ? answer(payload) : fail("UNKNOWN_IPC_CHANNEL", "not in this preview");
    },
  };
  window.__TOVAN_EVENT_PLUGIN_INTERNALS__ = { unregisterListener() {} };
})();
