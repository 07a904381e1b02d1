/*
 * Produces random identifiers, SHA-256 digests and PBKDF2 password hashes with OpenSSL, and
 * compares secrets in constant time. Random bytes all come through fill_random, which ends the
 * process on failure, so callers have no error to check. hash_password writes its iteration count
 * and salt into the result, and verify_password reads them back to repeat the derivation; the
 * count can therefore change without invalidating hashes already stored.
 */
#include "devserver/crypto.h"

#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <vector>

namespace qv::devserver {
namespace {

std::string to_hex(const unsigned char* p, std::size_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(2 * n, '0');
    for (std::size_t i = 0; i < n; ++i) {
        // High half first: the byte 0xa7 becomes "a7".
        out[2 * i] = digits[p[i] >> 4];
        out[2 * i + 1] = digits[p[i] & 0x0f];
    }
    return out;
}

// Accepts upper and lower case; empty input succeeds with an empty vector. After a false return,
// out may be partly filled.
bool from_hex(std::string_view hex, std::vector<unsigned char>& out) {
    if (hex.size() % 2 != 0) return false;
    out.resize(hex.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        unsigned v = 0;
        auto [p, ec] = std::from_chars(hex.data() + 2 * i, hex.data() + 2 * i + 2, v, 16);
        // The pointer check catches a pair such as 4g, where from_chars succeeds after reading
        // only the first digit.
        if (ec != std::errc{} || p != hex.data() + 2 * i + 2) return false;
        out[i] = static_cast<unsigned char>(v);
    }
    return true;
}

void fill_random(unsigned char* p, std::size_t n) {
    // A generator that cannot be seeded leaves nothing safe to hand out: stop rather than issue guessable
    // tokens.
    if (RAND_bytes(p, static_cast<int>(n)) != 1) {
        std::fputs("devserver: the random generator failed\n", stderr);
        std::abort();
    }
}

constexpr std::size_t kHashLen = 32;
constexpr std::string_view kScheme = "pbkdf2-sha256";

bool pbkdf2(std::string_view password, const std::vector<unsigned char>& salt, int iterations,
            std::array<unsigned char, kHashLen>& out) {
    return PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                             static_cast<int>(salt.size()), iterations, EVP_sha256(), kHashLen,
                             out.data()) == 1;
}

} // namespace

std::string random_hex(std::size_t n) {
    std::vector<unsigned char> buf(n);
    fill_random(buf.data(), n);
    return to_hex(buf.data(), n);
}

std::string uuid4() {
    std::array<unsigned char, 16> b{};
    fill_random(b.data(), b.size());
    // Sets the upper half of byte 6 to the version, 4, and the top two bits of byte 8 to the
    // variant, binary 10. For example, 0x3c becomes 0x4c in the first and 0xff becomes 0xbf in the
    // second; the other 122 bits stay random.
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    std::string hex = to_hex(b.data(), b.size());
    // Groups of 8, 4, 4, 4 and 12 digits: 32 digits and 4 dashes make 36 characters.
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) +
           "-" + hex.substr(20);
}

std::string sha256_hex(std::string_view text) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> d{};
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d.data());
    return to_hex(d.data(), d.size());
}

bool equal_ct(std::string_view a, std::string_view b) {
    // CRYPTO_memcmp reads the same number of bytes from both sides, so the sizes must be known to
    // match before it runs.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string hash_password(std::string_view password, int iterations) {
    std::vector<unsigned char> salt(16);
    fill_random(salt.data(), salt.size());
    std::array<unsigned char, kHashLen> h{};
    if (!pbkdf2(password, salt, iterations, h)) {
        std::fputs("devserver: PBKDF2 failed\n", stderr);
        std::abort();
    }
    // The scheme name, the decimal count and the hex digits never contain a dollar sign, which is
    // what lets verify_password split on it.
    return std::string(kScheme) + "$" + std::to_string(iterations) + "$" + to_hex(salt.data(), salt.size()) +
           "$" + to_hex(h.data(), h.size());
}

bool verify_password(std::string_view password, std::string_view stored) {
    // Cuts the text before the next dollar sign into part and advances stored past it. When none
    // is left, part takes the rest and stored becomes empty, so a hash with too few fields ends in
    // empty ones that the checks below refuse.
    auto next = [&stored](std::string_view& part) {
        auto pos = stored.find('$');
        part = stored.substr(0, pos);
        stored = pos == std::string_view::npos ? std::string_view{} : stored.substr(pos + 1);
    };
    std::string_view scheme, iter_text, salt_hex, hash_hex;
    next(scheme);
    next(iter_text);
    next(salt_hex);
    // The last field takes everything that remains; an extra dollar sign ends up here and from_hex
    // refuses it.
    hash_hex = stored;
    int iterations = 0;
    auto [p, ec] = std::from_chars(iter_text.data(), iter_text.data() + iter_text.size(), iterations);
    std::vector<unsigned char> salt, want;
    // Everything is checked before the costly derivation. The size test on want also matters for
    // the final comparison, which reads kHashLen bytes from it.
    if (scheme != kScheme || ec != std::errc{} || p != iter_text.data() + iter_text.size() ||
        iterations < 1 || !from_hex(salt_hex, salt) || !from_hex(hash_hex, want) || want.size() != kHashLen)
        return false;
    std::array<unsigned char, kHashLen> got{};
    if (!pbkdf2(password, salt, iterations, got)) return false;
    return CRYPTO_memcmp(got.data(), want.data(), kHashLen) == 0;
}

} // namespace qv::devserver
