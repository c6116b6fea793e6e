#include <array>
#include <functional>
#include <thread>

#include "media_unlock/media_unlock.hpp"

namespace ravu2::media_unlock {

std::vector<MediaUnlockItem> run_all_probes(const ProbeClient& client) {
    using Probe = MediaUnlockItem (*)(const ProbeClient&);
    // Probes 2 to 25; probe 1 (ChatGPT) yields two items and runs beside them.
    static constexpr std::array<Probe, kProbeCount - 1> kProbes = {
        check_claude, check_gemini, check_deepseek, check_grok, check_copilot, check_perplexity,
        check_google_search, check_twitter, check_telegram, check_discord, check_apple, check_github,
        check_wikipedia, check_youtube, check_netflix, check_disney, check_max, check_prime_video,
        check_spotify, check_tiktok, check_steam, check_bahamut, check_bilibili_cn, check_bilibili_hkmotw};

    std::vector<MediaUnlockItem> items(kItemCount);
    {
        // Every probe's requests are in flight at the same time; each probe
        // runs its own requests one after another on its own thread.
        std::vector<std::jthread> running;
        running.reserve(kProbeCount);
        running.emplace_back([&items, &client] {
            auto [web, ios] = check_chatgpt_combined(client);
            items[0] = std::move(web);
            items[1] = std::move(ios);
        });
        for (std::size_t i = 0; i < kProbes.size(); ++i)
            running.emplace_back([&items, &client, i] { items[i + 2] = kProbes[i](client); });
    }
    return items;
}

MediaUnlockRun check_all_media_unlock(std::optional<std::uint16_t> port) {
    const ProbeClient client = build_probe_client(port);
    MediaUnlockRun run;
    run.items = run_all_probes(client);
    run.proxied = client.proxied();
    return run;
}

}  // namespace ravu2::media_unlock
