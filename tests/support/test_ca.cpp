/*
 * Builds a throwaway certificate chain with OpenSSL and leaves it as PEM files in one temporary
 * folder. The first call of test_ca() generates the root and the localhost certificate, then
 * points the environment at the root; later calls return the same paths. issue_server_cert() calls
 * test_ca() first, then reads the root and its key back from that folder to sign further server
 * certificates.
 */
#include "support/test_ca.hpp"

#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "support/temp_dir.hpp"

namespace ravu2::test {
namespace {

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

PKey new_key() {
    EVP_PKEY* k = EVP_EC_gen("P-256");
    if (!k) throw std::runtime_error("EC key generation failed");
    return PKey(k, EVP_PKEY_free);
}

// The context carries the subject because "hash" is computed from its public key, so the key must
// be set before this runs. X509_add_ext stores a copy, which is why ext is freed here.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) throw std::runtime_error("bad certificate extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

Cert make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, long serial, bool ca,
               const std::string& san = "DNS:localhost,IP:127.0.0.1,IP:::1") {
    Cert c(X509_new(), X509_free);
    // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(c.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial);
    // Valid from one hour ago until 30 days (2,592,000 seconds) from now, so a slightly slow clock
    // still accepts it.
    X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c.get()), 60L * 60 * 24 * 30);
    X509_set_pubkey(c.get(), key);
    X509_NAME* name = X509_get_subject_name(c.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    // Without an issuer the certificate names itself, which makes a self-signed root; the subject
    // name must be filled in before this.
    X509_set_issuer_name(c.get(), issuer ? X509_get_subject_name(issuer) : name);
    X509* iss = issuer ? issuer : c.get();
    if (ca) {
        add_ext(c.get(), iss, NID_basic_constraints, "critical,CA:TRUE");
        add_ext(c.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign");
        add_ext(c.get(), iss, NID_subject_key_identifier, "hash");
    } else {
        add_ext(c.get(), iss, NID_basic_constraints, "critical,CA:FALSE");
        add_ext(c.get(), iss, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        add_ext(c.get(), iss, NID_ext_key_usage, "serverAuth");
        add_ext(c.get(), iss, NID_subject_alt_name, san.c_str());
    }
    // The signature covers every field and extension set above, so signing comes last.
    if (!X509_sign(c.get(), issuer_key, EVP_sha256())) throw std::runtime_error("signing failed");
    return c;
}

void write_pem_cert(const std::filesystem::path& p, X509* c) {
    FILE* f = std::fopen(p.c_str(), "wb");
    PEM_write_X509(f, c);
    std::fclose(f);
}

void write_pem_key(const std::filesystem::path& p, EVP_PKEY* k) {
    FILE* f = std::fopen(p.c_str(), "wb");
    PEM_write_PrivateKey(f, k, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
}

TestCa create(const std::filesystem::path& dir) {
    auto ca_key = new_key();
    auto ca = make_cert(ca_key.get(), "RAVU2 Test CA", nullptr, ca_key.get(), 1, true);
    auto srv_key = new_key();
    auto srv = make_cert(srv_key.get(), "localhost", ca.get(), ca_key.get(), 2, false);
    TestCa out{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
    write_pem_cert(out.ca_cert, ca.get());
    write_pem_cert(out.server_cert, srv.get());
    write_pem_key(out.server_key, srv_key.get());
    // The root's key is not part of TestCa; issue_server_cert() finds it by this file name beside
    // ca.pem.
    write_pem_key(dir / "ca.key", ca_key.get());
    return out;
}

TempDir& ca_dir() {
    static TempDir dir("ravu2-ca");
    return dir;
}

}  // namespace

ServerCert issue_server_cert(const std::vector<std::string>& dns_names) {
    static std::mutex mutex;
    static long serial = 100;
    // Held to the end, so concurrent callers get distinct serials and file names.
    std::lock_guard lock(mutex);
    const auto& ca = test_ca();
    FILE* f = std::fopen(ca.ca_cert.c_str(), "rb");
    Cert ca_cert(PEM_read_X509(f, nullptr, nullptr, nullptr), X509_free);
    std::fclose(f);
    f = std::fopen((ca.ca_cert.parent_path() / "ca.key").c_str(), "rb");
    PKey ca_key(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr), EVP_PKEY_free);
    std::fclose(f);
    if (!ca_cert || !ca_key) throw std::runtime_error("test CA unreadable");
    std::string san = "IP:127.0.0.1";
    for (const auto& n : dns_names) san += ",DNS:" + n;
    auto key = new_key();
    // The first one issued is 101, clear of serials 1 and 2 used in create(), and its files are
    // server-101.pem and server-101.key.
    const long id = ++serial;
    auto cert = make_cert(key.get(), dns_names.empty() ? "localhost" : dns_names.front().c_str(), ca_cert.get(),
                          ca_key.get(), id, false, san);
    ServerCert out{ca.ca_cert.parent_path() / ("server-" + std::to_string(id) + ".pem"),
                   ca.ca_cert.parent_path() / ("server-" + std::to_string(id) + ".key")};
    write_pem_cert(out.cert, cert.get());
    write_pem_key(out.key, key.get());
    return out;
}

const TestCa& test_ca() {
    // The static initializer runs once even when threads race here; if it throws, the next call
    // tries again.
    static const TestCa ca = [] {
        auto made = create(ca_dir().path());
        setenv("RAVU2_CA_FILE", made.ca_cert.c_str(), 1);
        setenv("SSL_CERT_FILE", made.ca_cert.c_str(), 1);
        return made;
    }();
    return ca;
}

}  // namespace ravu2::test
