// A self-signed certificate made at test time, for HTTPS test servers.
#pragma once

#include <filesystem>

namespace qv::test {

struct CertFiles {
    std::filesystem::path cert; // PEM certificate: CN=127.0.0.1, subjectAltName IP:127.0.0.1, DNS:localhost
    std::filesystem::path key;  // PEM private key (P-256, unencrypted)
};

// Makes a fresh key and a self-signed certificate valid from now for one day, and writes them to
// dir/cert.pem and dir/key.pem. Fails the test (and returns empty paths) if OpenSSL refuses.
CertFiles make_self_signed_cert(const std::filesystem::path& dir);

} // namespace qv::test
