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
  // "workspace" scenarios: the signed-in account with its figures, usage records, an
  // announcement and a running engine that had to move off its preferred port.
  const workspace = scenario.startsWith("workspace");
  const moved = scenario === "workspace-moved";
  const user = workspace
    ? { name: "Demo User", email: "demo@ravu2.local", clientId: 7, balance: 12.5, currency: "USD", numDueInvoices: 1,
      numOverdueInvoices: 0, numActiveTickets: 2, affiliateId: 907, affiliateBalance: 3.25, affiliateVisitors: 14 }
    : { name: "Demo User", email: "demo@ravu2.local", numDueInvoices: 0, affiliateId: 0 };
  if (workspace) {
    const day = 86400;
    const start = Math.floor(now / 1000 / day) * day - 13 * day;
    const gb = 1024 ** 3;
    packages[0].usage_day = Array.from({ length: 14 }, (_, i) => ({ t: start + i * day, u: (0.08 + 0.03 * (i % 3)) * gb, d: (0.6 + 0.35 * ((i * 7) % 5)) * gb }));
    packages[0].usage_log = [
      { t: start + 13 * day + 9 * 3600, u: 52428800, d: 734003200, node: "Tokyo 01", count_rate: 1 },
      { t: start + 13 * day + 13 * 3600, u: 10485760, d: 209715200, node: "Singapore 04 · Premium streaming relay", count_rate: "1.5" },
      { t: start + 13 * day + 20 * 3600, u: 4194304, d: 96468992, node: "", count_rate: null },
    ];
  }
  const hostile = '<strong onclick="document.title=1" data-track="1">4K</strong>';
  const storeProducts = [
    { pid: 1, name: "Standard Monthly", description: "<p>100 GB per month</p><ul><li>All regions</li><li>Three devices</li></ul>",
      translations: { chinese: { name: "标准月付", description: "<p>每月 100 GB</p><ul><li>全部地区</li><li>三台设备</li></ul>" },
        russian: { name: "Стандарт на месяц", description: "<p>100 ГБ в месяц</p><ul><li>Все регионы</li><li>Три устройства</li></ul>" } },
      average_monthly_price: "5", pricing: { USD: { monthly: "5.00" } } },
    { pid: 4, name: "Streaming Plus",
      description: `<p>Streaming ${hostile} routes</p><script>document.title=2</script><img src=x onerror="document.title=3">`,
      translations: { chinese: { name: "流媒体增强版", description: `<p>流媒体 ${hostile} 线路</p>` },
        russian: { name: "Стриминг Плюс", description: `<p>Стриминг ${hostile}-маршруты</p>` } },
      average_monthly_price: "7.5", pricing: { USD: { monthly: "7.50" } } },
    { pid: 3, name: "Trial", pricing: {} },
  ];
  const announcement = { id: "2026-12-welcome", message: { chinese: "欢迎使用 RAVU2，新年期间线路全面升级。", english: "Welcome to RAVU2: all routes are being upgraded over the holidays.", russian: "Добро пожаловать в RAVU2: в праздники все маршруты обновляются." }, notifyTimes: 3, shownTimes: 3 };
  const checkerDocs = {
    "stun.json": [],
    "reachable.json": [
      { name: "Google", logo: "", test_url: "https://www.google.test/generate_204" },
      { name: "YouTube", logo: "", test_url: "https://www.youtube.test/" },
      { name: "GitHub", logo: "", test_url: "https://github.test/" },
      { name: "Unreachable Example", logo: "", test_url: "https://down.test/" },
    ],
    "split.json": [
      { name: "Cloudflare", trace: "https://cf.test/cdn-cgi/trace", logo: "" },
      { name: "OpenAI", trace: "https://openai.test/cdn-cgi/trace", logo: "" },
      { name: "Netflix", trace: "https://netflix.test/trace", logo: "" },
    ],
  };
  let probeCount = 0;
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
  const fail = (code, message, details) => ({ ok: false, data: null, error: details ? { code, message, details } : { code, message } });
  // The core's refusal of a TUN start without the privileges: its message in one language, the
  // commands in the details.
  const grant = 'sudo install -D -o root -g root -m 0755 "/home/demo/.local/share/ravu2/sing-box/sing-box" "/opt/ravu2/sing-box" && sudo /usr/sbin/setcap cap_net_admin,cap_net_bind_service,cap_net_raw+ep "/opt/ravu2/sing-box"';
  const rule = 'echo "$USER ALL=(root) NOPASSWD: /usr/sbin/setcap cap_net_admin\\,cap_net_bind_service\\,cap_net_raw+ep /opt/ravu2/sing-box" | sudo tee /etc/sudoers.d/ravu2-singbox && sudo chmod 440 /etc/sudoers.d/ravu2-singbox';
  const tunText = `自动配置 Linux TUN 特权失败。请手动在终端中执行以下命令（之后就不再需要密码了）：\n\n1. 授予本次网卡权限：\n${grant}\n\n2. 安装免密规则（以后自动无密码）：\n${rule}\n\n错误详情：pkexec: status=Some(1), stderr=; sudo: status=Some(1), stderr=sudo: a password is required`;
  const tunRefusal = fail("LINUX_SETCAP_SUDO_PROMPT_FAILED", tunText, {
    reason: tunText, command: grant, rule_command: rule, pkexec_details: "status=Some(1), stderr=", sudo_details: "status=Some(1), stderr=sudo: a password is required",
  });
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
    "app:consumeStartupAutoRefresh": () => ok({ shouldRefresh: scenario === "reauth" }),
    "auth:refreshSessionSummary": () => fail("AUTH_INVALID_CREDENTIALS", "Invalid credentials"),
    "auth:logout": () => ok(null),
    "auth:getSessionSummary": () => ok(cached ? { user, purchasableProducts: [], packagesHash: "h1" } : null),
    "auth:getSessionPackages": () => ok(cached ? { packages, dynamicRateCases: { 5: { name: "Night saver", rule: { "00:00-08:00": 0.5, "08:00-24:00": 1 } } }, packagesHash: "h1", serverTimezone: "UTC", responseAt: Math.floor(now / 1000) } : null),
    "auth:getLoginIdentity": () => ok(null),
    "auth:login": () => fail("AUTH_INVALID_CREDENTIALS", "Invalid credentials"),
    "app:notifyBootstrapComplete": () => ok({ ok: true }),
    "app:getVersionControl": () => (scenario === "workspace-offline"
      ? fail("API_NETWORK_ERROR", "Unable to connect to server")
      : updates ? ok(versionDoc) : ok({ ...versionDoc, minVersion: "2.0.0", latestVersion: "2.1.8" })),
    "app:getClientAnnouncement": () => ok(workspace ? announcement : null),
    "app:markClientAnnouncementShown": () => ok({ shownTimes: 2 }),
    "settings:get": () => ok(settings),
    "settings:set": (p) => ok(Object.assign(settings, p)),
    "selection:get": () => ok({ modeKey: "mode.global", productSid: 1024, nodeId: "jp-01" }),
    "selection:set": () => ok(null),
    "vpn:getStatus": () => ok(moved ? { state: "connected", detail: null, connectedAtMs: now - 600000, activeMixedPort: 20809 } : connected ? { state: "connected", detail: null, connectedAtMs: now - 3723000, activeMixedPort: 20808 } : { state: "disconnected", detail: null, connectedAtMs: null, activeMixedPort: null }),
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
    "product:list": () => ok({ products: storeProducts, totalresults: storeProducts.length }),
    "app:getAvatar": () => fail("API_NETWORK_ERROR", "no avatar in this scenario"),
    "app:getLanIpAddresses": () => ok({ addresses: ["192.168.31.24", "10.8.0.6"], items: [{ name: "wlp2s0", ip: "192.168.31.24" }, { name: "enp3s0 (USB Ethernet adapter)", ip: "10.8.0.6" }] }),
    "app:getLanFirewallStatus": () => ok({ isSupported: false, allowsInbound: true, tunReady: false }),
    "app:exportDiagnosticLogs": () => fail("UNKNOWN_IPC_CHANNEL", "not routed"),
    "checker:getConfig": (p) => (checkerDocs[p.filename] ? ok(checkerDocs[p.filename]) : fail("API_HTTP_ERROR", "missing")),
    "checker:probe": (p) => {
      probeCount += 1;
      if (p.url.startsWith("https://down.test/")) return fail("API_NETWORK_ERROR", "down");
      if (p.url.startsWith("https://github.test/") && probeCount % 4 === 0) return fail("API_NETWORK_ERROR", "reset");
      const base = p.url.startsWith("https://www.youtube.test/") ? 1600 : 240;
      return ok({ durationMs: base + (probeCount % 5) * 37 });
    },
    "checker:trace": (p) => ok(p.url.startsWith("https://netflix.test/") ? { ip: "203.0.113.77", loc: "JP" } : { ip: "198.51.100.24", loc: "JP" }),
    "checker:lookupIp": (p) => ok(p.ip === "203.0.113.77"
      ? { ip: p.ip, isp: "Example Streaming Transit", asnOrganization: "EXAMPLE-TRANSIT", country: "Japan", countryCode: "JP" }
      : { ip: p.ip, isp: "Example Cloud KK", asnOrganization: "Example Cloud Global Networks", country: "Japan", countryCode: "JP", region: "Tokyo" }),
    "checker:lookupIpv6": () => fail("API_NETWORK_ERROR", "no IPv6"),
    "discord:stop": () => ok(null),
    "vpn:toggle": () => tunRefusal,
    "auth:getAutoAuth": () => fail("INTERNAL_ERROR", "Failed to open external URL"),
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
