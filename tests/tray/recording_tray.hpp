#pragma once
// A tray for in-process tests: keeps what the core set (image, tooltip, menu)
// per icon id, counts the calls, can refuse single operations, and decodes PNG
// headers itself (the pixels are not needed, only their size).

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "support/test_app.hpp"
#include "app/tray_facility.hpp"
#include "tray/tray_lifecycle.hpp"

namespace ravu2::test {

class RecordingTrayFacility final : public TrayFacility {
public:
    struct Icon {
        TrayImage image;
        std::string tooltip;
        TrayMenu menu;
    };

    bool has_icon(std::string_view id) override {
        std::lock_guard g(mutex_);
        return icons_.contains(std::string(id));
    }
    Status create_icon(std::string_view id, const TrayImage& image, const std::string& tooltip,
                       const TrayMenu& menu) override {
        std::lock_guard g(mutex_);
        if (refuse_create) return fail("X", "create refused");
        icons_[std::string(id)] = Icon{image, tooltip, menu};
        return {};
    }
    Status set_image(std::string_view id, const TrayImage& image) override {
        std::lock_guard g(mutex_);
        ++image_sets;
        icons_.at(std::string(id)).image = image;
        return {};
    }
    Status set_tooltip(std::string_view id, const std::string& tooltip) override {
        std::lock_guard g(mutex_);
        if (refuse_tooltip) return fail("X", "tooltip refused");
        icons_.at(std::string(id)).tooltip = tooltip;
        return {};
    }
    Status set_menu(std::string_view id, const TrayMenu& menu) override {
        std::lock_guard g(mutex_);
        if (refuse_menu) return fail("X", "menu refused");
        ++menu_sets;
        icons_.at(std::string(id)).menu = menu;
        return {};
    }
    void remove_icon(std::string_view id) override {
        std::lock_guard g(mutex_);
        icons_.erase(std::string(id));
    }
    void remove_all() override {
        std::lock_guard g(mutex_);
        icons_.clear();
    }
    Result<TrayImage> decode_png(const std::filesystem::path& file) override {
        ++decodes;
        std::ifstream in(file, std::ios::binary);
        std::string head(24, '\0');
        in.read(head.data(), 24);
        if (in.gcount() != 24 || head.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return fail("X", "not a PNG file");
        auto be32 = [&](std::size_t at) {
            return int((unsigned char)head[at]) << 24 | int((unsigned char)head[at + 1]) << 16 |
                   int((unsigned char)head[at + 2]) << 8 | int((unsigned char)head[at + 3]);
        };
        TrayImage image;
        image.width = be32(16);
        image.height = be32(20);
        image.rgba.assign(std::size_t(image.width) * std::size_t(image.height) * 4, 0);
        // Tells the images apart in tests: the first byte carries the file name's length.
        image.rgba[0] = static_cast<std::uint8_t>(file.filename().string().size());
        last_decoded = file;
        return image;
    }
    bool on_main_thread() const override { return false; }

    std::optional<Icon> icon(const std::string& id) {
        std::lock_guard g(mutex_);
        auto it = icons_.find(id);
        if (it == icons_.end()) return std::nullopt;
        return it->second;
    }

    std::atomic<bool> refuse_create{false}, refuse_tooltip{false}, refuse_menu{false};
    std::atomic<int> decodes{0}, image_sets{0}, menu_sets{0};
    std::filesystem::path last_decoded;

private:
    std::mutex mutex_;
    std::map<std::string, Icon> icons_;
};

// An application whose shell has a recording tray.
struct TrayTestApp : TestApp {
    // The desktop's icon facility (TestApp::tray, the core's tray interface, stays the recording fake).
    RecordingTrayFacility tray;
    TrayTestApp() { shell.set_tray(&tray); }
    // A task still running (a toggle's last menu refresh) draws on `tray`, which
    // goes before the base class stops the executor: stop it first.
    ~TrayTestApp() { runtime.shutdown(); }
    std::optional<RecordingTrayFacility::Icon> icon() { return tray.icon(std::string(tray::kTrayIconId)); }
    TrayMenu menu() { return icon()->menu; }
    std::vector<std::string> event_names() {
        std::vector<std::string> out;
        for (auto& e : shell.events()) out.push_back(e.name);
        return out;
    }
};

}  // namespace ravu2::test
