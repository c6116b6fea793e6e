#pragma once
// Key bytes, the sealed envelope and the small primitives around them
// (random bytes, base64 forms, digests, the legacy store scramble).

#include <array>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.hpp"

struct evp_md_ctx_st;

namespace ravu2::crypto {

using Bytes = std::vector<unsigned char>;
using Key = std::array<unsigned char, 32>;

// Fills the buffer from the operating system's random source.
// "APP_STORE_CRYPTO_FAILED" "Failed to read system random" on failure.
Status fill_random(std::span<unsigned char> buffer);

// Seals bytes into the envelope text {"v":1,"nonce":..,"ct":..}.
Result<std::string> seal_with_key(const Key& key, std::string_view plaintext);

// Opens an envelope text; none for anything that is not a valid envelope for
// this installation's key (never an error).
std::optional<std::string> open_with_key(const Key& key, std::string_view text);

// URL-safe base64 without padding; decoding refuses "=", foreign characters
// and non-zero unused trailing bits.
std::string base64url_encode(std::span<const unsigned char> bytes);
std::optional<Bytes> base64url_decode(std::string_view text);
// Standard base64 with "=" padding.
std::string base64_encode(std::span<const unsigned char> bytes);
std::optional<Bytes> base64_decode(std::string_view text);

// Digests as lower-case hexadecimal text.
std::string md5_hex(std::string_view data);
std::string sha256_hex(std::string_view data);
Bytes sha256(std::string_view data);
Bytes hmac_sha256(std::string_view key, std::string_view data);
std::string hex_lower(std::span<const unsigned char> bytes);

// SHA-256 over data that arrives in pieces.
class Sha256Stream {
public:
    Sha256Stream();
    ~Sha256Stream();
    Sha256Stream(const Sha256Stream&) = delete;
    Sha256Stream& operator=(const Sha256Stream&) = delete;
    void update(std::string_view data);
    // The digest as lower-case hexadecimal text; none when the digest could not be made.
    std::optional<std::string> hex_final();

private:
    ::evp_md_ctx_st* ctx_;
    bool ok_;
};
// SHA-256 of a file's content as lower-case hexadecimal text; none when it cannot be read.
std::optional<std::string> file_sha256_hex(const std::filesystem::path& path);
// The same for what is left to read of an open file, which stays open.
std::optional<std::string> stream_sha256_hex(std::FILE* file);

// The legacy store scramble (also the scrambled configuration copy): byte i
// XOR-ed with byte (i mod 36) of the build's scramble key. Symmetric.
std::string scramble(std::string_view data);

// Parses one JSON value, refusing repeated object members at any depth.
std::optional<nlohmann::json> parse_json_unique_keys(std::string_view text);

}  // namespace ravu2::crypto
