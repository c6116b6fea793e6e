#include "support/test_app.hpp"

#include "singbox/resources.hpp"
#include "support/test_ca.hpp"

namespace ravu2::test {

TestApp::TestApp() : ca_trusted((test_ca(), true)) {
    // The resource addresses are process-wide: every case starts from the build's.
    singbox::reset_resource_settings();
}

TestApp::~TestApp() {
    // Background loops end through their generation counters; then the executor
    // stops before the application it runs for goes away.
    state.connections_monitor_running.store(false);
    state.connections_monitor_generation.fetch_add(1);
    state.runtime_generation.fetch_add(1);
    runtime.shutdown();
    singbox::reset_resource_settings();
}

}  // namespace ravu2::test
