// Certificates made at test time, for HTTPS test servers: self-signed ones, and a private CA with
// server certificates it issues.
#pragma once

#include <filesystem>
#include <string>

namespace qv::test {

struct CertFiles {
    std::filesystem::path cert; // PEM certificate
    std::filesystem::path key;  // PEM private key (P-256, unencrypted)
};

// Makes a fresh key and a self-signed certificate (CN=127.0.0.1, subjectAltName IP:127.0.0.1,
// DNS:localhost) valid from now for one day, and writes them to dir/cert.pem and dir/key.pem. Fails
// the test (and returns empty paths) if OpenSSL refuses.
CertFiles make_self_signed_cert(const std::filesystem::path& dir);

// A private certificate authority: a self-signed CA certificate with the common name `name`, in
// dir/<name>.pem and dir/<name>-key.pem.
CertFiles make_ca(const std::filesystem::path& dir, const std::string& name = "test-ca");

// A server certificate for the names in `san` (subjectAltName syntax: "IP:127.0.0.1,DNS:localhost")
// issued by the CA, in dir/<file>.pem and dir/<file>-key.pem.
CertFiles issue_cert(const CertFiles& ca, const std::filesystem::path& dir, const std::string& san,
                     const std::string& file = "server");

// Copies the certificate into dir under the name OpenSSL looks for in a CA directory: its subject
// name's hash in eight hex digits and ".0" (what `openssl rehash` links). Returns the new path.
std::filesystem::path add_hashed(const std::filesystem::path& cert, const std::filesystem::path& dir);

} // namespace qv::test
