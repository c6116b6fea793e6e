/*
 * Seals text into a JSON envelope with AES-256-GCM through OpenSSL, opens such envelopes, and
 * supplies random bytes, base64 forms and digests. seal_with_key takes a nonce from fill_random,
 * encrypts, puts the tag behind the ciphertext and encodes both as base64url; open_with_key
 * reverses these steps and gives nothing on a mismatch. The two must agree on version, nonce
 * length and tag length. One-shot digests go through digest(), while Sha256Stream keeps an OpenSSL
 * context between calls for data read in pieces.
 */
#include "crypto/crypto.hpp"

#include "core/base64.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/random.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <spdlog/spdlog.h>

#include "core/build_config.hpp"
#include "core/json_strict.hpp"

namespace ravu2::crypto {

namespace fs = std::filesystem;

namespace {

// Both lengths are part of the stored format: open_with_key refuses another nonce length and
// splits the ciphertext by the tag length, so a change makes existing envelopes unreadable.
constexpr std::size_t kNonceLen = 12;
constexpr std::size_t kTagLen = 16;

// Frees the context on each return path. ctx may be null after a failed allocation, so users test
// it first; freeing null does nothing.
struct CipherCtx {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};


}  // namespace

Status fill_random(std::span<unsigned char> buffer) {
    std::size_t done = 0;
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on until the buffer is full.
    while (done < buffer.size()) {
        ssize_t n = ::getrandom(buffer.data() + done, buffer.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("APP_STORE_CRYPTO_FAILED", "Failed to read system random",
                        json{{"reason", std::string(std::strerror(errno))}});
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

Result<std::string> seal_with_key(const Key& key, std::string_view plaintext) {
    unsigned char nonce[kNonceLen];
    // A new nonce is drawn for each call, because GCM loses its protection when a nonce is used
    // twice with one key.
    if (auto r = fill_random(nonce); !r) return std::unexpected(r.error());
    // OpenSSL takes lengths as int, so text plus tag must stay within INT32_MAX for the casts
    // below.
    if (plaintext.size() > static_cast<std::size_t>(INT32_MAX) - kTagLen)
        return fail("APP_STORE_CRYPTO_FAILED", "Failed to encrypt store data");
    Bytes out(plaintext.size() + kTagLen);
    CipherCtx c;
    int len = 0;
    int total = 0;
    // The order matters: choose the cipher, set the nonce length, and only then pass key and
    // nonce, which are read with the length just set.
    bool ok = c.ctx && EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) == 1 &&
              EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, key.data(), nonce) == 1;
    // Empty text skips the update; the envelope then carries the tag alone.
    if (ok && !plaintext.empty()) {
        ok = EVP_EncryptUpdate(c.ctx, out.data(), &len, reinterpret_cast<const unsigned char*>(plaintext.data()),
                               static_cast<int>(plaintext.size())) == 1;
        total = len;
    }
    if (ok) {
        // GCM emits no more bytes here, but this step completes the tag, so it must come before
        // the tag is fetched.
        ok = EVP_EncryptFinal_ex(c.ctx, out.data() + total, &len) == 1;
        total += len;
    }
    if (ok) ok = EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagLen, out.data() + total) == 1;
    if (!ok || static_cast<std::size_t>(total) != plaintext.size())
        return fail("APP_STORE_CRYPTO_FAILED", "Failed to encrypt store data");
    ordered_json env;
    env["v"] = 1;
    env["nonce"] = base64url_encode(nonce);
    env["ct"] = base64url_encode(out);
    return env.dump();
}

std::optional<std::string> open_with_key(const Key& key, std::string_view text) {
    auto doc = parse_json_unique_keys(text);
    if (!doc) return std::nullopt;
    const json *v = nullptr, *nonce = nullptr, *ct = nullptr;
    // Two shapes are accepted: an object with the three members, where others are ignored, or an
    // array of exactly three values in the order version, nonce, ciphertext.
    if (doc->is_object()) {
        auto fv = doc->find("v"), fn = doc->find("nonce"), fc = doc->find("ct");
        if (fv == doc->end() || fn == doc->end() || fc == doc->end()) return std::nullopt;
        v = &*fv;
        nonce = &*fn;
        ct = &*fc;
    } else if (doc->is_array() && doc->size() == 3) {
        v = &(*doc)[0];
        nonce = &(*doc)[1];
        ct = &(*doc)[2];
    } else {
        return std::nullopt;
    }
    if (!(v->is_number_integer()) || !nonce->is_string() || !ct->is_string()) return std::nullopt;
    // The range is tested in the number's own signedness first, since a large unsigned value would
    // not fit the int64 read that follows.
    if (v->is_number_unsigned() ? v->get<std::uint64_t>() > 255 : (v->get<std::int64_t>() < 0 || v->get<std::int64_t>() > 255))
        return std::nullopt;
    if (v->get<std::int64_t>() != 1) return std::nullopt;
    auto n = base64url_decode(nonce->get_ref<const std::string&>());
    if (!n || n->size() != kNonceLen) return std::nullopt;
    auto body = base64url_decode(ct->get_ref<const std::string&>());
    if (!body || body->size() < kTagLen) return std::nullopt;
    // The tag is the last 16 bytes: a body of 21 bytes holds 5 of ciphertext, and one of exactly
    // 16 is a sealed empty text.
    std::size_t clen = body->size() - kTagLen;
    std::string plain(clen, '\0');
    CipherCtx c;
    int len = 0;
    bool ok = c.ctx && EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) == 1 &&
              EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, key.data(), n->data()) == 1;
    int total = 0;
    if (ok && clen > 0) {
        ok = EVP_DecryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(plain.data()), &len, body->data(),
                               static_cast<int>(clen)) == 1;
        total = len;
    }
    // The expected tag must be set before the final step. Until that step succeeds the bytes in
    // `plain` are unverified, which is why they are returned only after it.
    if (ok) ok = EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagLen, body->data() + clen) == 1;
    // The tag check inside the final step compares in constant time.
    if (ok) ok = EVP_DecryptFinal_ex(c.ctx, reinterpret_cast<unsigned char*>(plain.data()) + total, &len) == 1;
    if (!ok) return std::nullopt;
    return plain;
}

std::string base64_encode(std::span<const unsigned char> bytes) {
    return ravu2::base64_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::optional<Bytes> base64_decode(std::string_view text) {
    auto decoded = ravu2::base64_decode(text);
    if (!decoded) return std::nullopt;
    return Bytes(decoded->begin(), decoded->end());
}

// For example, the bytes FB FF are "+/8=" in standard base64 and become "-_8" here.
std::string base64url_encode(std::span<const unsigned char> bytes) {
    std::string s = base64_encode(bytes);
    while (!s.empty() && s.back() == '=') s.pop_back();
    for (char& ch : s) {
        if (ch == '+') ch = '-';
        else if (ch == '/') ch = '_';
    }
    return s;
}

std::optional<Bytes> base64url_decode(std::string_view text) {
    // A single leftover character carries 6 bits, less than one byte, so no encoder produces such
    // a length.
    if (text.size() % 4 == 1) return std::nullopt;
    std::string std_form;
    std_form.reserve(text.size() + 3);
    // Maps back to the standard alphabet, refusing '+', '/' and '=' in the input; "-_8" becomes
    // "+/8" and is padded to "+/8=".
    for (char ch : text) {
        if ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9')) std_form += ch;
        else if (ch == '-') std_form += '+';
        else if (ch == '_') std_form += '/';
        else return std::nullopt;
    }
    while (std_form.size() % 4 != 0) std_form += '=';
    return base64_decode(std_form);
}

std::string hex_lower(std::span<const unsigned char> bytes) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        out += hex[b >> 4];
        out += hex[b & 0xf];
    }
    return out;
}

namespace {
// The buffer fits the largest digest OpenSSL has; len tells how much was filled, 16 bytes for MD5
// and 32 for SHA-256.
Bytes digest(const EVP_MD* md, std::string_view data) {
    unsigned char buf[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), buf, &len, md, nullptr);
    return Bytes(buf, buf + len);
}
}  // namespace

std::string md5_hex(std::string_view data) { return hex_lower(digest(EVP_md5(), data)); }
Bytes sha256(std::string_view data) { return digest(EVP_sha256(), data); }
std::string sha256_hex(std::string_view data) { return hex_lower(sha256(data)); }

// A failed setup does not throw: ok_ stays false, update then does nothing and hex_final returns
// none.
Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
    ok_ = ctx_ != nullptr && EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) == 1;
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(ctx_); }

void Sha256Stream::update(std::string_view data) {
    if (ok_ && !data.empty() && EVP_DigestUpdate(ctx_, data.data(), data.size()) != 1) ok_ = false;
}

std::optional<std::string> Sha256Stream::hex_final() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned int len = 0;
    if (!ok_ || EVP_DigestFinal_ex(ctx_, md.data(), &len) != 1) return std::nullopt;
    // The context is finished, so later updates are ignored and a second hex_final returns none.
    ok_ = false;
    return hex_lower(std::span<const unsigned char>(md.data(), len));
}

std::optional<std::string> stream_sha256_hex(std::FILE* f) {
    Sha256Stream digest;
    std::vector<char> buf(65536);
    while (true) {
        const std::size_t n = std::fread(buf.data(), 1, buf.size(), f);
        digest.update(std::string_view(buf.data(), n));
        // fread falls short only at the end or on an error, and ferror tells them apart. A file of
        // exactly 65536 bytes needs a second read, which returns 0.
        if (n < buf.size()) {
            if (std::ferror(f) != 0) return std::nullopt;
            return digest.hex_final();
        }
    }
}

std::optional<std::string> file_sha256_hex(const fs::path& path) {
    // The "e" sets close-on-exec, so a child process started meanwhile does not inherit the file.
    std::FILE* f = std::fopen(path.c_str(), "rbe");
    if (f == nullptr) return std::nullopt;
    auto digest = stream_sha256_hex(f);
    std::fclose(f);
    return digest;
}

Bytes hmac_sha256(std::string_view key, std::string_view data) {
    unsigned char buf[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), buf, &len);
    return Bytes(buf, buf + len);
}

std::string scramble(std::string_view data) {
    // The key is looked up on the first call and kept for the process. An empty key returns the
    // data unchanged, which also keeps the modulo below from dividing by zero.
    static const std::string key = build_config_string("scrambleKey");
    std::string out(data);
    if (key.empty()) return out;
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(out[i] ^ key[i % key.size()]);
    return out;
}

std::optional<json> parse_json_unique_keys(std::string_view text) {
    auto doc = parse_json_unique_members<json>(text);
    if (!doc) return std::nullopt;
    return std::move(*doc);
}

}  // namespace ravu2::crypto
