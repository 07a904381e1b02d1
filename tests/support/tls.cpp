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

bool add_ext(X509* cert, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    std::unique_ptr<X509_EXTENSION, ExtFree> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

} // namespace

CertFiles make_self_signed_cert(const std::filesystem::path& dir) {
    std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_EC_gen("P-256"));
    std::unique_ptr<X509, X509Free> cert(X509_new());
    if (!key || !cert) {
        ADD_FAILURE() << "cannot make a key and certificate";
        return {};
    }
    X509* x = cert.get();
    bool ok = X509_set_version(x, 2) == 1 && ASN1_INTEGER_set(X509_get_serialNumber(x), 1) == 1 &&
              X509_gmtime_adj(X509_getm_notBefore(x), -60) != nullptr &&
              X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600) != nullptr &&
              X509_set_pubkey(x, key.get()) == 1;
    X509_NAME* name = X509_get_subject_name(x);
    ok = ok &&
         X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                    reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0) == 1 &&
         X509_set_issuer_name(x, name) == 1 &&
         add_ext(x, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost") &&
         add_ext(x, NID_basic_constraints, "critical,CA:TRUE") && X509_sign(x, key.get(), EVP_sha256()) > 0;
    if (!ok) {
        ADD_FAILURE() << "cannot build the self-signed certificate";
        return {};
    }

    CertFiles files{dir / "cert.pem", dir / "key.pem"};
    std::unique_ptr<FILE, FileClose> cf(std::fopen(files.cert.c_str(), "w"));
    std::unique_ptr<FILE, FileClose> kf(std::fopen(files.key.c_str(), "w"));
    if (!cf || !kf || PEM_write_X509(cf.get(), x) != 1 ||
        PEM_write_PrivateKey(kf.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        ADD_FAILURE() << "cannot write the certificate and key to " << dir;
        return {};
    }
    return files;
}

} // namespace qv::test
