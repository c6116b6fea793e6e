#pragma once
#include <filesystem>
#include <string>
#include <vector>

namespace ravu2::test {

// A certificate authority made at test time, with one server certificate for
// 127.0.0.1, ::1 and localhost. Nothing of it is ever committed.
struct TestCa {
    std::filesystem::path ca_cert;      // PEM
    std::filesystem::path server_cert;  // PEM
    std::filesystem::path server_key;   // PEM
};

// Created once per test process in a private folder; also exported as
// RAVU2_CA_FILE (the core's libcurl trusts it in local builds) and
// SSL_CERT_FILE (for the engine and other tools started by the test).
const TestCa& test_ca();

// A server certificate from the same CA for the given host names (and 127.0.0.1).
struct ServerCert {
    std::filesystem::path cert;
    std::filesystem::path key;
};
ServerCert issue_server_cert(const std::vector<std::string>& dns_names);

}  // namespace ravu2::test
