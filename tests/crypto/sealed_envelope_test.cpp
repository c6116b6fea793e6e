/*
 * Pins the exact text forms that the crypto helpers write and accept, from base64 and sealed
 * AES-GCM envelopes to digests and the scramble. Envelope tests seal a text under a predictable
 * key and open it again, once through OpenSSL directly, so that a mistake shared by sealing and
 * opening would still show. Keys are fixed but nonces are fresh, so these tests compare sizes,
 * fields and opened text instead of a whole envelope. Refused envelopes are mostly variations on
 * one good envelope, which is first shown to open.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "crypto/crypto.hpp"

using namespace ravu2;
using namespace ravu2::crypto;

namespace {

// Gives the same key on each run: seed 3 yields bytes 3, 4, 5 and so on, wrapping after 255.
// Different seeds give different keys.
Key fixed_key(unsigned char seed) {
    Key k;
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<unsigned char>(seed + i);
    return k;
}

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Decrypts an envelope with OpenSSL directly, to check the format against the
// algorithm rather than against our own open().
std::optional<std::string> independent_open(const Key& key, const std::string& text) {
    auto env = json::parse(text);
    auto nonce = base64url_decode(env["nonce"].get<std::string>());
    auto ct = base64url_decode(env["ct"].get<std::string>());
    // The decoded ct is the ciphertext followed by a 16-byte tag. With fewer bytes the subtraction
    // below would wrap around; exactly 16 is valid and means an empty plaintext.
    if (!nonce || !ct || ct->size() < 16) return std::nullopt;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    std::string out(ct->size() - 16, '\0');
    int len = 0, fin = 0;
    // The order matters: the cipher is chosen first, then the nonce length, and only then are key
    // and nonce loaded. The tag has to be set before the final call, which compares it and adds no
    // output in GCM. The chain stops at the first failure.
    bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce->size()), nullptr) == 1 &&
              EVP_DecryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce->data()) == 1 &&
              EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len, ct->data(),
                                static_cast<int>(ct->size() - 16)) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, ct->data() + ct->size() - 16) == 1 &&
              EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + len, &fin) == 1;
    // Success and failure both pass through here, so the context is freed before either return.
    // Text from a failed tag check is not handed out.
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return std::nullopt;
    return out;
}

}  // namespace

TEST(Base64Url, EncodesWithoutPaddingAndRoundTrips) {
    // Lengths 0 to 6 cover each remainder modulo 3, where unpadded endings differ. The last string
    // yields the two characters in which the URL alphabet departs from the standard one.
    for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar", "\xfb\xff\xfe"}) {
        auto enc = base64url_encode(bytes_of(s));
        EXPECT_EQ(enc.find('='), std::string::npos);
        EXPECT_EQ(enc.find('+'), std::string::npos);
        EXPECT_EQ(enc.find('/'), std::string::npos);
        auto dec = base64url_decode(enc);
        ASSERT_TRUE(dec) << enc;
        EXPECT_EQ(*dec, bytes_of(s));
    }
    // The 24 bits split into 62, 63, 63, 62, hence "-__-".
    EXPECT_EQ(base64url_encode(bytes_of("\xfb\xff\xfe")), "-__-");
}

TEST(Base64Url, RefusesEverythingButTheCanonicalUnpaddedForm) {
    struct Case {
        const char* text;
        const char* why;
    };
    // "Zg" is the letter f: 8 data bits and 4 spare zero bits. "Zh" carries the same 8 bits with
    // 0001 left over, so a lenient decoder would accept two spellings of one value.
    for (auto c : {Case{"Zg==", "padding"}, Case{"Zg=", "partial padding"}, Case{"Zm9v+A", "standard alphabet +"},
                   Case{"Zm9v/A", "standard alphabet /"}, Case{"Zh", "non-zero trailing bits"},
                   Case{"Zm9vYh", "non-zero trailing bits after 4 bytes"}, Case{"Z", "one dangling character"},
                   Case{"Zm 9v", "inner blank"}, Case{"Zm9v\n", "line break"}}) {
        EXPECT_FALSE(base64url_decode(c.text)) << c.why;
    }
    // The accepted counterpart shows that the padded forms above fail because of their padding.
    EXPECT_TRUE(base64url_decode("Zg"));
}

TEST(Base64Standard, NeedsPaddingAndZeroTrailingBits) {
    EXPECT_EQ(base64_encode(bytes_of("fo")), "Zm8=");
    EXPECT_EQ(*base64_decode("Zm8="), bytes_of("fo"));
    EXPECT_FALSE(base64_decode("Zm8"));
    // "8" stands for 111100 and "9" for 111101, so the last of the two spare bits is set here.
    EXPECT_FALSE(base64_decode("Zm9="));
    EXPECT_FALSE(base64_decode("Zm=8"));
}

TEST(SealedEnvelope, HasTheFixedFormAndDecryptsWithPlainAesGcm) {
    Key key = fixed_key(1);
    auto text = seal_with_key(key, "{\"a\":\"1\"}");
    ASSERT_TRUE(text);
    // The ordered parser keeps the members as written. The plain one sorts them by name and would
    // put "ct" first.
    auto env = ordered_json::parse(*text);
    ASSERT_EQ(env.size(), 3u);
    EXPECT_EQ(env.begin().key(), "v");
    EXPECT_EQ(env["v"], 1);
    // 16 characters are 12 bytes, the usual GCM nonce length.
    EXPECT_EQ(env["nonce"].get<std::string>().size(), 16u);
    EXPECT_EQ(text->find(' '), std::string::npos);
    EXPECT_EQ(independent_open(key, *text), "{\"a\":\"1\"}");
}

TEST(SealedEnvelope, EmptyPlaintextAndFreshNonces) {
    Key key = fixed_key(2);
    auto a = seal_with_key(key, "");
    auto b = seal_with_key(key, "");
    ASSERT_TRUE(a && b);
    // With nothing to encrypt, ct is the 16-byte tag alone: 128 bits at 6 a character, rounded up
    // to 22.
    EXPECT_EQ(json::parse(*a)["ct"].get<std::string>().size(), 22u);
    // Key and plaintext are equal, so a reused nonce would make the two envelopes identical.
    EXPECT_NE(*a, *b);
    // The result is optional, so an opened empty text is distinct from a refusal.
    EXPECT_EQ(open_with_key(key, *a), "");
    EXPECT_EQ(open_with_key(key, *b), "");
}

TEST(SealedEnvelope, OpenAcceptsOnlyValidEnvelopesForThisKey) {
    Key key = fixed_key(3);
    auto text = *seal_with_key(key, "secret");
    auto env = json::parse(text);
    std::string n = env["nonce"], ct = env["ct"];
    auto with = [&](const std::string& nonce, const std::string& c, json v = 1) {
        return json{{"v", v}, {"nonce", nonce}, {"ct", c}}.dump();
    };
    std::string flipped = ct;
    // Swaps in another letter of the alphabet, away from the end, so the text still decodes and
    // only the tag check can refuse it.
    flipped[3] = flipped[3] == 'A' ? 'B' : 'A';
    std::string nonce11 = base64url_encode(Bytes(11, 7)), nonce13 = base64url_encode(Bytes(13, 7));

    EXPECT_EQ(open_with_key(key, text), "secret");
    // Outer whitespace, an unknown extra member, another member order and a plain array of
    // version, nonce and ct are all accepted.
    EXPECT_EQ(open_with_key(key, "  " + text + "\n"), "secret");
    EXPECT_EQ(open_with_key(key, "{\"v\":1,\"nonce\":\"" + n + "\",\"ct\":\"" + ct + "\",\"x\":0}"), "secret");
    EXPECT_EQ(open_with_key(key, "{\"ct\":\"" + ct + "\",\"nonce\":\"" + n + "\",\"v\":1}"), "secret");
    EXPECT_EQ(open_with_key(key, json::array({1, n, ct}).dump()), "secret");

    struct Bad {
        std::string text;
        const char* why;
    };
    // The repeated members are written by hand because a json object cannot hold one name twice.
    // The extra member "x" is harmless in itself, as shown above, so its inner repeat is what
    // causes the refusal. "AAAA" decodes to 3 bytes, too few for a tag.
    for (const auto& c : std::vector<Bad>{
             {with(n, flipped), "changed ct"},
             {with(n, ct, 2), "v 2"},
             {with(n, ct, 256), "v out of range"},
             {with(n, ct, 1.0), "v not an integer"},
             {with(nonce11, ct), "11-byte nonce"},
             {with(nonce13, ct), "13-byte nonce"},
             {with(n, ct + "="), "padded ct"},
             {with(n, "AAAA"), "ct shorter than the tag"},
             {text + "x", "characters after the value"},
             {json::array({1, n}).dump(), "array of two"},
             {"{\"v\":1,\"v\":1,\"nonce\":\"" + n + "\",\"ct\":\"" + ct + "\"}", "repeated member"},
             {"{\"v\":1,\"nonce\":\"" + n + "\",\"ct\":\"" + ct + "\",\"x\":{\"a\":1,\"a\":2}}", "repeated inner member"},
             {"{\"a\":\"1\"}", "plain JSON"},
             {"", "empty"},
         }) {
        EXPECT_FALSE(open_with_key(key, c.text)) << c.why;
    }
    EXPECT_FALSE(open_with_key(fixed_key(4), text)) << "another key";
}

TEST(ParseJsonUniqueKeys, RefusesRepeatsAtAnyDepthOnly) {
    // Names need to be unique only within one object, so "b" may occur in two siblings. A repeat
    // is refused even when both values are equal.
    EXPECT_TRUE(parse_json_unique_keys("{\"a\":{\"b\":1},\"c\":{\"b\":2}}"));
    EXPECT_FALSE(parse_json_unique_keys("[{\"a\":1,\"a\":1}]"));
}

TEST(Digests, KnownValues) {
    EXPECT_EQ(md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // The key comes first; swapping the arguments would give another digest.
    EXPECT_EQ(hex_lower(hmac_sha256("key", "The quick brown fox jumps over the lazy dog")),
              "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8");
}

TEST(LegacyScramble, IsItsOwnInverse) {
    std::string text = "{\"auth.login.password\":\"\\\"pw\\\"\"}";
    auto s = scramble(text);
    // Without this check, a function that returned its input unchanged would pass as its own
    // inverse.
    EXPECT_NE(s, text);
    EXPECT_EQ(scramble(s), text);
}
