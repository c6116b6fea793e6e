/*
 * Runs a cpp-httplib server, plain or TLS, on a thread of its own. start() binds on the caller's
 * thread, so a bind failure throws there, and returns once the accept loop is running. stop() ends
 * the loop and joins the thread, and the destructor calls it.
 */
#include "support/http_server.hpp"

#include <stdexcept>

#include "support/test_ca.hpp"

namespace ravu2::test {

TestHttpServer::TestHttpServer(bool tls) : tls_(tls) {
    if (tls_) {
        const auto& ca = test_ca();
        server_ = std::make_unique<httplib::SSLServer>(ca.server_cert.c_str(), ca.server_key.c_str());
    } else {
        server_ = std::make_unique<httplib::Server>();
    }
}

TestHttpServer::TestHttpServer(const std::string& cert_file, const std::string& key_file) : tls_(true) {
    server_ = std::make_unique<httplib::SSLServer>(cert_file.c_str(), key_file.c_str());
}

TestHttpServer::~TestHttpServer() { stop(); }

void TestHttpServer::start(int port) {
    // One call returns a port and the other a bool; a failed bool becomes -1 so that one check
    // covers both.
    if (port == 0) port_ = server_->bind_to_any_port("127.0.0.1");
    else port_ = server_->bind_to_port("127.0.0.1", port) ? port : -1;
    if (port_ <= 0) throw std::runtime_error("test server could not bind");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // Bound already: connections queue until the loop accepts them.
    while (!server_->is_running()) std::this_thread::yield();
}

void TestHttpServer::stop() {
    // Not joinable before start() or after an earlier stop(), so repeated calls do nothing.
    if (thread_.joinable()) {
        server_->stop();
        thread_.join();
    }
}

std::string TestHttpServer::base_url() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

}  // namespace ravu2::test
