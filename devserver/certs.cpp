/*
 * Acts as a small certificate authority for things: create makes a self-signed CA, issue signs
 * client certificates with it and stores them, and revoke deletes the stored rows. make_cert
 * builds both kinds of certificate. Every create generates a new CA key, so certificates issued
 * through an earlier Certs object do not verify against the new CA. The helpers report failure by
 * a null pointer, false or an empty text.
 */
#include "devserver/common.h"
#include "devserver/crypto.h"
#include "devserver/records.h"
#include "devserver/services.h"

#include <chrono>
#include <memory>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace qv::devserver {
namespace {

// One deleter for every OpenSSL handle used here, picked by overload on the pointer type.
// unique_ptr does not call it for null; a further kind of handle needs an overload of its own.
struct Free {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
    void operator()(BIGNUM* p) const { BN_free(p); }
    void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;

// In seconds, the unit of X509_gmtime_adj and of the stored expiry: 365 * kDay is 31536000.
constexpr long kDay = 24L * 3600;

// The pointer obtained here leads into the BIO's own buffer, so the text is copied out before the
// caller frees the BIO.
std::string bio_text(BIO* b) {
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

// Null when generation fails; create and issue both test for it before they build a certificate.
Key new_key() {
    return Key(EVP_EC_gen("P-256"));
}

// The context names both certificates because some values are computed from them: "hash" needs the
// subject's public key, "keyid:always" the issuer's key identifier. X509_add_ext stores a copy, so
// ext still owns its object and frees it; -1 appends at the end.
bool add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    std::unique_ptr<X509_EXTENSION, Free> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// A certificate for `key` with the common name, signed by `signer` (itself when issuer is null).
Cert make_cert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* signer, long days, bool ca,
               std::string& serial_hex) {
    Cert cert(X509_new());
    if (!cert) return nullptr;
    // 16 bytes give 32 hex digits. The caller receives the same text that becomes the serial
    // number, and issue stores it with the certificate.
    serial_hex = random_hex(16);
    BIGNUM* bn_raw = nullptr;
    if (BN_hex2bn(&bn_raw, serial_hex.c_str()) == 0) return nullptr;
    std::unique_ptr<BIGNUM, Free> bn(bn_raw);
    // Points into cert, which owns it: entries added to it change the certificate directly, and it
    // must not be freed.
    X509_NAME* name = X509_get_subject_name(cert.get());
    const auto* org = reinterpret_cast<const unsigned char*>("Quorvane devserver");
    // The chain stops at the first call that fails. Version 2 stands for X.509 v3, since the field
    // counts from 0, and extensions require v3. notBefore lies an hour back, so a peer whose clock
    // runs slightly behind does not see the certificate as not yet valid.
    bool ok = X509_set_version(cert.get(), 2) == 1 &&
              BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get())) != nullptr &&
              X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr &&
              X509_gmtime_adj(X509_getm_notAfter(cert.get()), days * kDay) != nullptr &&
              X509_set_pubkey(cert.get(), key) == 1 &&
              X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, org, -1, -1, 0) == 1 &&
              X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                         reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0) == 1;
    // Without an issuer the certificate serves as its own, which makes issuer and subject name
    // equal. The subject name therefore has to be complete by now.
    X509* iss = issuer != nullptr ? issuer : cert.get();
    ok = ok && X509_set_issuer_name(cert.get(), X509_get_subject_name(iss)) == 1;
    if (ca) {
        ok = ok && add_ext(cert.get(), iss, NID_basic_constraints, "critical,CA:TRUE") &&
             add_ext(cert.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign") &&
             add_ext(cert.get(), iss, NID_subject_key_identifier, "hash");
    } else {
        // CA:FALSE bars the certificate from signing others, and clientAuth restricts it to the
        // client side of TLS. The authority key identifier is taken from the CA's subject key
        // identifier; with keyid:always this step fails if the CA has none.
        ok = ok && add_ext(cert.get(), iss, NID_basic_constraints, "critical,CA:FALSE") &&
             add_ext(cert.get(), iss, NID_key_usage, "critical,digitalSignature") &&
             add_ext(cert.get(), iss, NID_ext_key_usage, "clientAuth") &&
             add_ext(cert.get(), iss, NID_authority_key_identifier, "keyid:always");
    }
    // Signing comes last because the signature covers the names, dates and extensions set above.
    // X509_sign returns the signature's length, hence the comparison with 0.
    ok = ok && X509_sign(cert.get(), signer, EVP_sha256()) > 0;
    return ok ? std::move(cert) : nullptr;
}

std::string cert_pem(X509* c) {
    std::unique_ptr<BIO, Free> b(BIO_new(BIO_s_mem()));
    if (!b || PEM_write_bio_X509(b.get(), c) != 1) return {};
    return bio_text(b.get());
}

// No cipher and no passphrase are passed, so the PEM text holds the private key unencrypted.
std::string key_pem(EVP_PKEY* k) {
    std::unique_ptr<BIO, Free> b(BIO_new(BIO_s_mem()));
    if (!b || PEM_write_bio_PrivateKey(b.get(), k, nullptr, nullptr, 0, nullptr, nullptr) != 1) return {};
    return bio_text(b.get());
}

} // namespace

// key signs, cert supplies the issuer name and key identifier, and pem is cert as text, made once
// because issue returns it with every certificate.
struct Certs::Ca {
    Key key;
    Cert cert;
    std::string pem;
};

Certs::Certs(Store& store, std::unique_ptr<Ca> ca) : store_(store), ca_(std::move(ca)) {}
// Defined here, where Ca is complete: deleting through unique_ptr<Ca> needs the full type.
Certs::~Certs() = default;
const std::string& Certs::ca_pem() const {
    return ca_->pem;
}

// A failed key skips make_cert and leaves cert null, so a single check covers both failures.
Result<std::unique_ptr<Certs>> Certs::create(Store& store) {
    auto ca = std::make_unique<Ca>();
    ca->key = new_key();
    std::string serial;
    if (ca->key)
        ca->cert =
            make_cert(ca->key.get(), "Quorvane development CA", nullptr, ca->key.get(), 3650, true, serial);
    if (!ca->cert) return fail(errors::New("cannot create the development CA"));
    ca->pem = cert_pem(ca->cert.get());
    return std::unique_ptr<Certs>(new Certs(store, std::move(ca)));
}

// Works in three steps: a read checks the caller, the thing and its key, then the new key and
// certificate are made outside a transaction, then a write stores the certificate. The
// cryptographic work thus holds no transaction open.
Reply Certs::issue(const Call& c) {
    auto o = parse_object(c.body);
    if (!o) return o.error();
    auto thing_id = text_field(*o, "thing_id");
    if (!thing_id) return thing_id.error();
    auto thing_key = text_field(*o, "thing_key");
    if (!thing_key) return thing_key.error();
    if (thing_id->empty()) return error_reply(400, "thing_id is required");
    std::string owner;
    Reply checked = store_.read([&](Db& db) {
        auto u = authenticate(db, c.authorization);
        if (!u) return u.error();
        Stmt& t = db.run("SELECT key FROM things WHERE id = ? AND owner = ?", *thing_id, *u);
        if (!t.row()) return error_reply(404, "thing not found");
        if (!equal_ct(t.view(0), *thing_key)) return error_reply(403, "thing_key is not the thing's key");
        owner = *u;
        // Signals that the checks passed; the test below relies on a default Reply having status
        // 200.
        return Reply{};
    });
    if (checked.status != 200) return checked;
    Key key = new_key();
    std::string serial;
    Cert cert =
        key ? make_cert(key.get(), *thing_id, ca_->cert.get(), ca_->key.get(), 365, false, serial) : nullptr;
    if (!cert) return error_reply(500, "cannot issue the certificate");
    const std::string pem = cert_pem(cert.get());
    // Seconds since the epoch, unlike token expiry, which is in milliseconds. It is computed apart
    // from the certificate's notAfter and can differ from it slightly.
    const auto expires =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count() +
        365 * kDay;
    // The issued key is handed out once and never kept.
    Reply kept = store_.write([&](Db& db) {
        // The thing may have been deleted since the read above, so it is looked up again in the
        // transaction that inserts the row.
        if (!db.run("SELECT 1 FROM things WHERE id = ?", *thing_id).row())
            return error_reply(404, "thing not found");
        kCert.write(db, kCert.insert(), serial, *thing_id, owner, pem, static_cast<std::int64_t>(expires));
        return Reply{};
    });
    if (kept.status != 200) return kept;
    return json_reply(
        201, json::object{{"ca_cert", ca_->pem}, {"client_key", key_pem(key.get())}, {"client_cert", pem}});
}

Reply Certs::revoke(const Call& c, std::string_view id) {
    return store_.write([&](Db& db) {
        auto u = authenticate(db, c.authorization);
        if (!u) return u.error();
        // Takes all of the thing's rows at once, since each issue adds another. changes() reports
        // on the latest write, so it has to be read before another statement writes.
        db.run("DELETE FROM certs WHERE thing = ? AND owner = ?", id, *u);
        if (db.changes() == 0) return error_reply(404, "no certificate for the thing");
        return empty_reply(204);
    });
}

} // namespace qv::devserver
