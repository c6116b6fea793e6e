/*
 * Finds short texts in a table fixed at compile time, with one row per key and one column per
 * language. A request passes from a free-form language setting through resolve_locale to one of
 * three locale names, and that name picks the column in shared_i18n_message. Nothing is cached or
 * changed between calls; apart from the arguments, the result depends on the LANG environment
 * variable, which is read when the setting is empty.
 */
#include "core/shared_i18n.hpp"

#include <array>
#include <cstdlib>

#include "core/text.hpp"

namespace ravu2::shared_i18n {
namespace {

// Rows are filled by position, so the field order must match the column order of kTable. The views
// point at string literals and stay valid for the whole run.
struct Entry {
    std::string_view key;
    std::string_view en;
    std::string_view zh;
    std::string_view ru;
};

// The row count is part of the type: raise 24 when adding a row, or it will not compile. Lowering
// the number of rows without lowering it would leave rows with empty keys. Placeholders such as
// {mode} are returned as they stand, to be filled in by the caller.
constexpr std::array<Entry, 24> kTable = {{
    {"tray.app.quit", "Quit", "退出", "Выход"},
    {"tray.window.open", "Window", "窗口", "Окно"},
    {"tray.workMode.title", "Work Mode", "工作模式", "Режим работы"},
    {"tray.workMode.tun", "Virtual NIC (TUN) Mode", "虚拟网卡 (TUN) 模式", "Режим виртуальной сетевой карты (TUN)"},
    {"tray.workMode.systemProxy", "Local System Proxy Mode", "本地系统代理模式", "Режим системного прокси"},
    {"tray.terminal.copy", "Copy Terminal Proxy Command", "复制终端代理命令", "Копировать команду для терминала"},
    {"tray.terminal.tunDisabled", "Copy Terminal Proxy (Auto in TUN)", "复制终端代理命令 (TUN模式自动接管)",
     "Команда для терминала (TUN активен)"},
    {"tray.routingRules.title", "Routing Rules", "路由规则", "Правила маршрутизации"},
    {"tray.node.smartMode", "Auto select", "自动选择", "Автовыбор"},
    {"tray.node.none", "No selected node", "未选择节点", "Нет узлов"},
    {"tray.node.emptyOption", "No available nodes", "暂无可用节点", "Нет доступных узлов"},
    {"tray.node.directMode", "No node needed", "无需节点", "Узел не нужен"},
    {"node.unnamed", "Unnamed node", "未命名节点", "Узел без имени"},
    {"vpn.status.disconnecting", "Disconnecting...", "正在断开...", "Отключение..."},
    {"vpn.error.macosTunCrashRecovered",
     "The proxy core exited unexpectedly. macOS DNS was restored automatically. You can reconnect now.",
     "代理内核异常退出。macOS DNS 已自动恢复，您可以重新连接。",
     "Ядро прокси неожиданно завершило работу. DNS macOS восстановлен автоматически. Можно подключиться снова."},
    {"tray.vpn.status.on", "Proxy On", "已启动", "Подключено"},
    {"tray.vpn.status.off", "Proxy Off", "已关闭", "Отключено"},
    {"tray.vpn.action.enable", "Enable", "启动", "Включить"},
    {"tray.vpn.action.disable", "Disable", "关闭", "Отключить"},
    {"tray.tooltip", "RAVU2 · {mode} · {vpnStatus}", "RAVU2 · {mode} · {vpnStatus}", "RAVU2 · {mode} · {vpnStatus}"},
    {"home.mode.split", "Split", "分流", "Сплит"},
    {"home.mode.smart", "Smart", "智能", "Умно"},
    {"home.mode.global", "Global", "全局", "Глобал"},
    {"home.mode.direct", "Direct", "直连", "Прямо"},
}};

}  // namespace

std::string shared_i18n_message(std::string_view locale, std::string_view key) {
    for (const auto& e : kTable) {
        if (e.key != key) continue;
        if (locale == "zh-CN") return std::string(e.zh);
        if (locale == "ru-RU") return std::string(e.ru);
        return std::string(e.en);
    }
    // Reached only for an unknown key; a known key with an unknown locale has already returned its
    // English text.
    return {};
}

// For example, an empty setting with LANG "zh_TW.UTF-8" is cut to "zh_TW", becomes "zh-TW", then
// "zh-tw", and ends as "zh-CN".
std::string resolve_locale(std::string_view language) {
    std::string chosen;
    if (!language.empty()) {
        chosen = language;
    } else {
        const char* lang = std::getenv("LANG");
        // An unset LANG or one that is not valid UTF-8 counts as absent and leads to the "en-US"
        // default below.
        if (lang != nullptr && is_valid_utf8(lang)) {
            std::string_view v(lang);
            // Without a '.', find gives npos and the whole value is kept. "C.UTF-8" gives "C",
            // which matches no prefix and so ends as "en-US".
            std::string head(v.substr(0, v.find('.')));
            if (!head.empty()) {
                for (char& c : head)
                    if (c == '_') c = '-';
                chosen = head;
            }
        }
        if (chosen.empty()) chosen = "en-US";
    }
    for (char& c : chosen)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (chosen.starts_with("zh")) return "zh-CN";
    if (chosen.starts_with("ru")) return "ru-RU";
    return "en-US";
}

std::string shared_message(std::string_view language, std::string_view key) {
    return shared_i18n_message(resolve_locale(language), key);
}

}  // namespace ravu2::shared_i18n
