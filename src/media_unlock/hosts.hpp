/*
 * Holds bare host names as compile-time constants, with no scheme, path or trailing slash. The AI
 * and Netflix probes join them to a path through https_url, which puts nothing between the two
 * parts, so a non-empty path must bring its own leading slash. The views refer to string literals
 * and stay valid for the whole run.
 */
#pragma once
// The probed services' public hosts. Tests reach their own server for these
// names through the HTTP client's connect-to overrides, never the real sites.

#include <string_view>

namespace ravu2::media_unlock::hosts {

// check_chatgpt_combined takes the region from this host's trace page; the web verdict comes from
// kOpenaiApi and the iOS verdict from kChatgptIos.
inline constexpr std::string_view kChatgptWeb = "chatgpt.com";
inline constexpr std::string_view kChatgptIos = "ios.chat.openai.com";
inline constexpr std::string_view kOpenaiApi = "api.openai.com";
inline constexpr std::string_view kClaude = "claude.ai";
inline constexpr std::string_view kGemini = "gemini.google.com";
// Serves both DeepSeek requests: the trace page for the region and the front page for the verdict.
inline constexpr std::string_view kDeepseekChat = "chat.deepseek.com";
inline constexpr std::string_view kGrok = "grok.com";
inline constexpr std::string_view kCopilot = "copilot.microsoft.com";
inline constexpr std::string_view kPerplexity = "www.perplexity.ai";

inline constexpr std::string_view kGoogleSearch = "www.google.com";
inline constexpr std::string_view kGoogleChinaDomain = "google.cn";
inline constexpr std::string_view kTwitter = "x.com";
inline constexpr std::string_view kTelegramWeb = "web.telegram.org";
inline constexpr std::string_view kDiscordApi = "discord.com";
inline constexpr std::string_view kAppleLocation = "gspe1-ssl.ls.apple.com";
inline constexpr std::string_view kGithubApi = "api.github.com";
inline constexpr std::string_view kWikipedia = "www.wikipedia.org";

inline constexpr std::string_view kYoutube = "www.youtube.com";
// check_netflix asks this host first and turns to kNetflix only when the answer is neither a 403
// nor names a country.
inline constexpr std::string_view kNetflixSpeedtest = "api.fast.com";
inline constexpr std::string_view kNetflix = "www.netflix.com";
inline constexpr std::string_view kDisneyEdgeApi = "disney.api.edge.bamgrid.com";
inline constexpr std::string_view kDisneyWeb = "www.disneyplus.com";
inline constexpr std::string_view kMaxTokenApi = "default.any-any.prd.api.max.com";
inline constexpr std::string_view kMaxWeb = "www.max.com";
inline constexpr std::string_view kPrimeVideo = "www.primevideo.com";
inline constexpr std::string_view kSpotify = "www.spotify.com";
inline constexpr std::string_view kTiktok = "www.tiktok.com";
inline constexpr std::string_view kSteamStore = "store.steampowered.com";
inline constexpr std::string_view kSteamCommunity = "steamcommunity.com";

inline constexpr std::string_view kBahamutAnime = "ani.gamer.com.tw";
inline constexpr std::string_view kBilibiliApi = "api.bilibili.com";

}  // namespace ravu2::media_unlock::hosts
