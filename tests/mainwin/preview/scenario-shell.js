// Stands in for the desktop shell's page globals so that the built main-window page can be
// shown in a plain WebKit view with a fixed scenario (screenshots and the text-fit test).
// The scenario comes from the address: ?scenario=<name>&theme=<light|dark>&lang=<locale>.
(function () {
  const params = new URLSearchParams(location.search);
  const scenario = params.get("scenario") || "login";
  const theme = params.get("theme") || "dark";
  const lang = params.get("lang") || "en-US";
  const now = Date.now();

  const nodes = [
    ["jp-01", "Tokyo 01", "JP", "vless", "Netflix,ChatGPT", "tls", "ws"],
    ["us-02", "Los Angeles 02", "US", "vmess", "ChatGPT", null, "grpc"],
    ["hk-03", "Hong Kong 03", "HK", "shadowsocks", "", null, null],
    ["sg-04", "Singapore 04", "SG", "trojan", "Disney", "tls", "tcp"],
    ["de-05", "Frankfurt 05", "DE", "hysteria2", "", "tls", null],
    ["gb-06", "London 06", "UK", "anytls", "BBC", "tls", null],
    ["ru-07", "Moscow 07", "RU", "vless", "", "reality", "tcp"],
    ["kr-08", "Seoul 08", "KR", "vless", "Netflix", "tls", "h2"],
    ["tw-09", "Taipei 09", "TW", "socks", "", null, null],
    ["nl-10", "Amsterdam 10", "NL", "http", "", null, null],
    ["fr-11", "Paris 11", "FR", "vmess", "", "tls", "ws"],
    ["ca-12", "Toronto 12", "CA", "vless", "", "tls", "ws"],
  ].map(([id, name, country, type, tag, tls, network], i) => ({
    id, name, country, type, tag, tls, network, traffic_rate: i === 3 ? 1.5 : 1, speed_limit: 200,
    ...(i === 4 ? { dynamic_rate_case: "5" } : {}),
  }));
  const packages = [{
    sid: 1024, pid: 1, package_name: "Premium", next_due_date: "2027-03-01", days_to_traffic_reset: 12,
    all_traffic: 200, remaining_traffic: 132.5, other_speed_limit: 300, ss_speed_limit: 100, node: nodes,
  }];
  const user = { name: "Demo User", email: "demo@ravu2.local", numDueInvoices: 0, affiliateId: 0 };
  const cached = scenario !== "login";
  const connected = scenario === "home-connected";
  const versionDoc = {
    currentVersion: "2.1.8", minVersion: scenario === "update-optional" ? "2.0.0" : "2.2.0", latestVersion: "2.2.0",
    downloadUrl: "https://dl.example.test/ravu2_2.2.0_amd64.deb", backupUrl: "https://dl2.example.test/ravu2_2.2.0_amd64.deb",
    deliveryMode: "", changelogs: {},
  };
  const updates = scenario.startsWith("update-");
  let traffic = { up: 1200000, down: 48200000 };

  const ok = (data) => ({ ok: true, data, error: null });
  const fail = (code, message) => ({ ok: false, data: null, error: { code, message } });
  const listeners = new Map();
  const callbacks = new Map();
  let nextId = 1;
  function emit(event, payload) {
    for (const id of listeners.get(event) || []) {
      const cb = callbacks.get(id);
      if (cb) cb({ event, id, payload });
    }
  }
  window.__scenarioEmit = emit;

  const settings = {
    theme, themeColor: "brand", language: lang, proxyMode: "system-proxy", autoConnect: false, discordPresenceEnabled: true,
  };
  const answers = {
    "app:consumeStartupAutoRefresh": () => ok({ shouldRefresh: false }),
    "auth:getSessionSummary": () => ok(cached ? { user, purchasableProducts: [], packagesHash: "h1" } : null),
    "auth:getSessionPackages": () => ok(cached ? { packages, dynamicRateCases: { 5: { name: "Night saver", rule: { "00:00-08:00": 0.5, "08:00-24:00": 1 } } }, packagesHash: "h1", serverTimezone: "UTC", responseAt: now } : null),
    "auth:getLoginIdentity": () => ok(null),
    "auth:login": () => fail("AUTH_INVALID_CREDENTIALS", "Invalid credentials"),
    "app:notifyBootstrapComplete": () => ok({ ok: true }),
    "app:getVersionControl": () => (updates ? ok(versionDoc) : ok({ ...versionDoc, minVersion: "2.0.0", latestVersion: "2.1.8" })),
    "app:getClientAnnouncement": () => ok(null),
    "settings:get": () => ok(settings),
    "settings:set": (p) => ok(Object.assign(settings, p)),
    "selection:get": () => ok({ modeKey: "mode.global", productSid: 1024, nodeId: "jp-01" }),
    "selection:set": () => ok(null),
    "vpn:getStatus": () => ok(connected ? { state: "connected", detail: null, connectedAtMs: now - 3723000, activeMixedPort: 20808 } : { state: "disconnected", detail: null, connectedAtMs: null, activeMixedPort: null }),
    "vpn:getTraffic": () => {
      traffic = { up: traffic.up + 90000 + Math.random() * 60000, down: traffic.down + 900000 + Math.random() * 700000 };
      return ok({ uploadTotalBytes: Math.round(traffic.up), downloadTotalBytes: Math.round(traffic.down), ts: Date.now() });
    },
    "nodeLatency:test": (p) => ok({ mode: "tcp", results: p.nodeIds.map((id, i) => ({ nodeId: id, latencyMs: id === "ru-07" ? null : 40 + i * 70 })) }),
    "nodeLatency:uploadResults": () => ok(null),
    "singboxDownload:getStatus": () => ok({ isDownloading: false }),
    "window:isMaximized": () => ok({ isMaximized: false }),
    "app:startUpdateDownload": (p) => {
      setTimeout(() => {
        if (scenario === "update-failed") emit("update-download-failed", { taskId: p.taskId, reason: "All download sources failed", wasCanceled: false });
        else emit("update-download-progress", { taskId: p.taskId, progress: 42, downloadedBytes: 42e6, totalBytes: 100e6, speedBytesPerSec: 3.4 * 1048576 });
      }, 50);
      return ok({ taskId: p.taskId });
    },
    "checker:getBaiduTime": () => fail("UNKNOWN_IPC_CHANNEL", "not routed"),
    "discord:stop": () => ok(null),
  };

  window.__TOVAN_INTERNALS__ = {
    transformCallback(callback) {
      const id = nextId++;
      callbacks.set(id, callback);
      return id;
    },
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
      return answer ? answer(payload) : fail("UNKNOWN_IPC_CHANNEL", "not in this scenario");
    },
  };
  window.__TOVAN_EVENT_PLUGIN_INTERNALS__ = { unregisterListener() {} };
})();
