#pragma once
// An in-process HTTP or HTTPS server on 127.0.0.1 for tests (cpp-httplib).

#include <memory>
#include <string>
#include <thread>

#include <httplib.h>

namespace ravu2::test {

class TestHttpServer {
public:
    // tls: serve HTTPS with the test CA's server certificate.
    explicit TestHttpServer(bool tls = true);
    // HTTPS with another certificate of the test CA (see issue_server_cert).
    TestHttpServer(const std::string& cert_file, const std::string& key_file);
    ~TestHttpServer();
    TestHttpServer(const TestHttpServer&) = delete;
    TestHttpServer& operator=(const TestHttpServer&) = delete;

    httplib::Server& server() { return *server_; }
    // Binds a free port (or the given one) and starts serving on a thread.
    void start(int port = 0);
    void stop();
    int port() const { return port_; }
    std::string base_url() const;  // "https://127.0.0.1:<port>"

private:
    bool tls_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
};

}  // namespace ravu2::test
