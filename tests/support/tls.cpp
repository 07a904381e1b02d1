/*
 * Makes keys and X.509 certificates with OpenSSL and stores them as PEM files. build() serves
 * every kind of certificate: it fills one in, ties it to an issuer or to itself and signs it, and
 * write() saves the pair. issue_cert() loads its CA back from files, so a CA is handed around as
 * paths only. The unique_ptr deleters release OpenSSL objects and files on early returns too.
 */
#include "tests/support/tls.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <memory>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace qv::test {

namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
    void operator()(X509* p) const { X509_free(p); }
};
struct ExtFree {
    void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
struct FileClose {
    void operator()(FILE* f) const { std::fclose(f); }
};
using Key = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;
using File = std::unique_ptr<FILE, FileClose>;

// Parses the value in OpenSSL's configuration syntax. The context carries both certificates
// because "hash" and "keyid:always" are worked out from them, so the public key has to be set
// before. X509_add_ext stores a copy, so ext is still freed here; -1 appends.
bool add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    std::unique_ptr<X509_EXTENSION, ExtFree> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// What a certificate is for: a server that is its own CA, a CA only, a server under a CA.
enum class Kind { SelfSigned, CA, Server };

// A certificate for a fresh key with the common name, valid from a minute ago for one day, issued by
// `issuer` with `issuer_key` (itself when both are null), with the subjectAltName (unless empty).
bool build(Key& key, Cert& cert, Kind kind, const std::string& cn, const std::string& san, X509* issuer,
           EVP_PKEY* issuer_key, long serial) {
    const bool ca = kind != Kind::Server;
    key.reset(EVP_EC_gen("P-256"));
    cert.reset(X509_new());
    if (!key || !cert) return false;
    X509* x = cert.get();
    X509_NAME* name = X509_get_subject_name(x);
    // Versions count from 0, so 2 means X.509 v3, which extensions require. The start lies in the
    // past so that the certificate is already valid when used at once.
    bool ok = X509_set_version(x, 2) == 1 && ASN1_INTEGER_set(X509_get_serialNumber(x), serial) == 1 &&
              X509_gmtime_adj(X509_getm_notBefore(x), -60) != nullptr &&
              X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600) != nullptr &&
              X509_set_pubkey(x, key.get()) == 1 &&
              X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                         reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0) == 1;
    if (!ok) return false;
    // Self-signed: the certificate becomes its own issuer and its new key signs it. The subject
    // name is already set, as it is copied into the issuer name next.
    if (issuer == nullptr) {
        issuer = x;
        issuer_key = key.get();
    }
    // The key identifier of a self-signed certificate is what "keyid:always" later finds in the
    // issuer, so a CA must have one before it can issue. A self-signed certificate gets no
    // authority key identifier.
    ok = X509_set_issuer_name(x, X509_get_subject_name(issuer)) == 1 &&
         (san.empty() || add_ext(x, issuer, NID_subject_alt_name, san.c_str())) &&
         add_ext(x, issuer, NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE") &&
         (kind != Kind::CA || add_ext(x, issuer, NID_key_usage, "critical,keyCertSign,cRLSign")) &&
         add_ext(x, issuer, NID_subject_key_identifier, "hash") &&
         (issuer == x || add_ext(x, issuer, NID_authority_key_identifier, "keyid:always"));
    // Signing comes last because the signature covers all the fields above. X509_sign returns the
    // signature's length, hence the comparison with 0.
    return ok && X509_sign(x, issuer_key, EVP_sha256()) > 0;
}

// Existing files are overwritten. Both files are flushed and closed as cf and kf go out of scope,
// before the caller can use the paths.
CertFiles write(const Key& key, const Cert& cert, const std::filesystem::path& certPath,
                const std::filesystem::path& keyPath) {
    File cf(std::fopen(certPath.c_str(), "w"));
    File kf(std::fopen(keyPath.c_str(), "w"));
    if (!cf || !kf || PEM_write_X509(cf.get(), cert.get()) != 1 ||
        PEM_write_PrivateKey(kf.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        ADD_FAILURE() << "cannot write the certificate and key to " << certPath.parent_path();
        return {};
    }
    return CertFiles{certPath, keyPath};
}

// Null when the file cannot be opened or holds no PEM certificate; callers must check.
Cert readCert(const std::filesystem::path& p) {
    File f(std::fopen(p.c_str(), "r"));
    return Cert(f ? PEM_read_X509(f.get(), nullptr, nullptr, nullptr) : nullptr);
}

} // namespace

CertFiles make_self_signed_cert(const std::filesystem::path& dir) {
    Key key;
    Cert cert;
    // A certificate that is its own CA, so that a client can also trust it as its CA file.
    if (!build(key, cert, Kind::SelfSigned, "127.0.0.1", "IP:127.0.0.1,DNS:localhost", nullptr, nullptr, 1)) {
        ADD_FAILURE() << "cannot build the self-signed certificate";
        return {};
    }
    return write(key, cert, dir / "cert.pem", dir / "key.pem");
}

CertFiles make_ca(const std::filesystem::path& dir, const std::string& name) {
    Key key;
    Cert cert;
    if (!build(key, cert, Kind::CA, name, "", nullptr, nullptr, 1)) {
        ADD_FAILURE() << "cannot build the CA certificate";
        return {};
    }
    return write(key, cert, dir / (name + ".pem"), dir / (name + "-key.pem"));
}

CertFiles issue_cert(const CertFiles& ca, const std::filesystem::path& dir, const std::string& san,
                     const std::string& file) {
    Cert caCert = readCert(ca.cert);
    File kf(std::fopen(ca.key.c_str(), "r"));
    Key caKey(kf ? PEM_read_PrivateKey(kf.get(), nullptr, nullptr, nullptr) : nullptr);
    Key key;
    Cert cert;
    // The CA has to be checked before build(), which takes a null issuer as a request for a
    // self-signed certificate.
    if (!caCert || !caKey ||
        !build(key, cert, Kind::Server, "test server", san, caCert.get(), caKey.get(), 2)) {
        ADD_FAILURE() << "cannot issue a certificate for " << san;
        return {};
    }
    return write(key, cert, dir / (file + ".pem"), dir / (file + "-key.pem"));
}

std::filesystem::path add_hashed(const std::filesystem::path& cert, const std::filesystem::path& dir) {
    Cert x = readCert(cert);
    if (!x) {
        ADD_FAILURE() << "cannot read " << cert;
        return {};
    }
    char name[16];
    // The hash is padded with zeros: 0x1a2b gives "00001a2b.0", 10 characters and a terminator.
    // The suffix is fixed, so a second certificate with the same subject name replaces the first
    // in dir.
    std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(x.get()));
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file(cert, dir / name, std::filesystem::copy_options::overwrite_existing);
    return dir / name;
}

} // namespace qv::test
