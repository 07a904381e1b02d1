// Randomness, identifiers, digests and password hashing for the development platform (OpenSSL).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qv::devserver {

// n random bytes from the OS-seeded generator, as lower-case hex (2n characters).
std::string random_hex(std::size_t n);
// A random (version 4) UUID in its 36-character text form.
std::string uuid4();
// SHA-256 of the text, as lower-case hex; used to index secrets without keeping them.
std::string sha256_hex(std::string_view text);
// Equality in time that depends only on the lengths.
bool equal_ct(std::string_view a, std::string_view b);

// "pbkdf2-sha256$<iterations>$<salt hex>$<hash hex>" with a fresh 16-byte salt.
std::string hash_password(std::string_view password, int iterations);
// Checks a password against a stored hash; a malformed hash never matches.
bool verify_password(std::string_view password, std::string_view stored);

} // namespace qv::devserver
