#pragma once
// Service addresses and every duration the account subsystem uses, from one
// place. The product's values come from the build configuration; a local
// build also honours RAVU2_TEST_OVERRIDES (a JSON object) so tests can point
// the client at their own servers and shorten the waits.

#include <chrono>
#include <string>

namespace ravu2::api {

struct AccountTimings {
    std::chrono::milliseconds heartbeat_first_delay{3000};
    std::chrono::milliseconds heartbeat_period{30000};
    std::chrono::milliseconds report_timeout{8000};
    std::chrono::milliseconds delay_test_timeout{2000};
    // How long an enforcement reply waits for another VPN operation to finish.
    std::chrono::milliseconds enforcement_permit_wait{90000};
    std::chrono::milliseconds login_timeout{12000};
    std::chrono::milliseconds autoauth_timeout{12000};
    std::chrono::milliseconds latency_upload_timeout{8000};
    std::chrono::milliseconds default_api_timeout{10000};
    std::chrono::milliseconds download_timeout{10000};
};

struct AccountEndpoints {
    std::string api_primary;   // full endpoint URL (base + path)
    std::string api_backup;
    std::string report_url;
    std::string report_token;
    std::string report_secret_key;
    std::string latency_test_url;
    std::string avatar_base;
    std::string announcement_url;
};

inline constexpr std::string_view kApiPath = "/modules/addons/kestrova_nodes/api/kestrova_client.php";
inline constexpr std::string_view kClientUserAgent = "kestrova-client";

// Copies of the current values (read once); tests in the same process may replace them.
AccountTimings account_timings();
AccountEndpoints account_endpoints();
void set_account_timings(const AccountTimings& t);
void set_account_endpoints(const AccountEndpoints& e);

}  // namespace ravu2::api
