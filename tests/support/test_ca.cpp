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

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) throw std::runtime_error("bad certificate extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

Cert make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, long serial, bool ca) {
    Cert c(X509_new(), X509_free);
    X509_set_version(c.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c.get()), 60L * 60 * 24 * 30);
    X509_set_pubkey(c.get(), key);
    X509_NAME* name = X509_get_subject_name(c.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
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
        add_ext(c.get(), iss, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");
    }
    if (!X509_sign(c.get(), issuer_key, EVP_sha256())) throw std::runtime_error("signing failed");
    return c;
}

void write_pem_cert(const std::filesystem::path& p, X509* c) {
    FILE* f = std::fopen(p.c_str(), "wb");
    PEM_write_X509(f, c);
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
    FILE* f = std::fopen(out.server_key.c_str(), "wb");
    PEM_write_PrivateKey(f, srv_key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    return out;
}

}  // namespace

const TestCa& test_ca() {
    static TempDir dir("ravu2-ca");
    static const TestCa ca = [] {
        auto made = create(dir.path());
        setenv("RAVU2_CA_FILE", made.ca_cert.c_str(), 1);
        setenv("SSL_CERT_FILE", made.ca_cert.c_str(), 1);
        return made;
    }();
    return ca;
}

}  // namespace ravu2::test
