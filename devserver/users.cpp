/*
 * Registers users, signs them in with tokens, and shows or changes their records, with the state
 * kept in the store's users and tokens tables. Handlers that take a body parse it before they open
 * a transaction, and refusals travel back as ready-made replies. Passwords are hashed and verified
 * outside the store's jobs, because one writer thread applies all changes and slow work there
 * would hold up the others. A handler that reads first and writes later therefore checks in the
 * write job that the user still exists.
 */
#include "devserver/common.h"
#include "devserver/crypto.h"
#include "devserver/services.h"

namespace qv::devserver {
namespace {

// local@domain with something on both sides and no blanks.
bool plausible_email(std::string_view e) {
    auto at = e.find('@');
    // "a@" is refused because at + 1 is 2, its size; "a@b" is the shortest form that passes.
    if (at == std::string_view::npos || at == 0 || at + 1 >= e.size() || e.find('@', at + 1) != e.npos)
        return false;
    // Without the cast, bytes from 0x80 up are negative where char is signed, and UTF-8 addresses
    // would be refused as blanks.
    for (char ch : e)
        if (static_cast<unsigned char>(ch) <= ' ') return false;
    return true;
}

struct Credentials {
    std::string email, password;
};

OrRefusal<Credentials> credentials(const json::object& o) {
    auto email = text_field(o, "email");
    if (!email) return std::unexpected(email.error());
    auto password = text_field(o, "password");
    if (!password) return std::unexpected(password.error());
    return Credentials{std::move(*email), std::move(*password)};
}

std::string user_json(Stmt& q) {
    std::string o = "{\"id\":" + quote(q.view(0)) + ",\"email\":" + quote(q.view(1));
    // The metadata is spliced in unquoted, so the column must hold JSON text; an empty column
    // leaves the member out.
    if (!q.view(2).empty()) o += ",\"metadata\":" + std::string(q.view(2));
    return o + "}";
}

Reply user_reply(Db& db, const std::string& uid) {
    Stmt& q = db.run("SELECT id, email, metadata FROM users WHERE id = ?", uid);
    // In update() this 401 also undoes the job's change, since write() rolls back replies of 400
    // or above.
    if (!q.row()) return error_reply(401, "invalid token");
    return Reply{200, user_json(q), {}};
}

} // namespace

// The dummy hash uses the same iteration count as real ones, so verifying against it costs token()
// the same work.
Users::Users(Store& store, int pbkdf2_iterations, std::chrono::seconds token_lifetime)
    : store_(store), iterations_(pbkdf2_iterations), lifetime_(token_lifetime),
      dummy_hash_(hash_password("", pbkdf2_iterations)) {}

Reply Users::create(const Call& c) {
    auto o = parse_object(c.body);
    if (!o) return o.error();
    auto cr = credentials(*o);
    if (!cr) return cr.error();
    if (!plausible_email(cr->email))
        return error_reply(400, "email must be an address of the form local@domain");
    if (cr->password.empty()) return error_reply(400, "password must not be empty");
    auto metadata = metadata_field(*o, c.body, "metadata");
    if (!metadata) return metadata.error();
    // Hashing is slow on purpose; it runs before the write.
    const std::string id = uuid4(), hash = hash_password(cr->password, iterations_);
    return store_.write([&](Db& db) {
        const std::string key = lower(cr->email);
        if (db.run("SELECT 1 FROM users WHERE email_lc = ?", key).row())
            return error_reply(409, "email already registered");
        db.run("INSERT INTO users(id, email, email_lc, pw_hash, metadata) VALUES (?, ?, ?, ?, ?)", id,
               cr->email, key, hash, *metadata);
        return empty_reply(201, {{"Location", "/users/" + id}});
    });
}

Reply Users::token(const Call& c) {
    auto o = parse_object(c.body);
    if (!o) return o.error();
    auto cr = credentials(*o);
    if (!cr) return cr.error();
    std::string uid, hash;
    store_.read([&](Db& db) {
        Stmt& q = db.run("SELECT id, pw_hash FROM users WHERE email_lc = ?", lower(cr->email));
        if (q.row()) {
            uid = q.str(0);
            hash = q.str(1);
        }
        return Reply{};
    });
    // An unknown address is verified against the dummy hash: the same work, so the answer's timing
    // does not tell which addresses exist.
    const bool ok = verify_password(cr->password, uid.empty() ? dummy_hash_ : hash);
    // The uid test is needed even when ok is true: the dummy is the hash of the empty password, so
    // an unknown address with an empty password would verify.
    if (!ok || uid.empty()) return error_reply(401, "wrong email or password");
    const std::string token = random_hex(32);
    return store_.write([&](Db& db) {
        // The earlier read transaction has ended, so the user is looked up again before a token is
        // tied to the id.
        if (!db.run("SELECT 1 FROM users WHERE id = ?", uid).row())
            return error_reply(401, "wrong email or password");
        // The user's expired tokens go; the new one expires one lifetime from now.
        const std::int64_t now = now_ms();
        db.run("DELETE FROM tokens WHERE user = ? AND expires <= ?", uid, now);
        // Only the digest is stored; the token itself leaves in the reply alone. A lifetime of 60
        // seconds adds 60000 to now.
        db.run("INSERT INTO tokens(digest, user, expires) VALUES (?, ?, ?)", sha256_hex(token), uid,
               now + std::chrono::duration_cast<std::chrono::milliseconds>(lifetime_).count());
        return json_reply(201, json::object{{"token", token}});
    });
}

Reply Users::view(const Call& c) {
    return store_.read([&](Db& db) {
        auto u = authenticate(db, c.authorization);
        if (!u) return u.error();
        return user_reply(db, *u);
    });
}

Reply Users::update(const Call& c) {
    auto o = parse_object(c.body);
    if (!o) return o.error();
    auto metadata = metadata_field(*o, c.body, "metadata");
    if (!metadata) return metadata.error();
    return store_.write([&](Db& db) {
        auto u = authenticate(db, c.authorization);
        if (!u) return u.error();
        db.run("UPDATE users SET metadata = ? WHERE id = ?", *metadata, *u);
        return user_reply(db, *u);
    });
}

Reply Users::password(const Call& c) {
    auto o = parse_object(c.body);
    if (!o) return o.error();
    auto old_pw = text_field(*o, "old_password");
    if (!old_pw) return old_pw.error();
    auto new_pw = text_field(*o, "password");
    if (!new_pw) return new_pw.error();
    std::string uid, hash;
    Reply who = store_.read([&](Db& db) {
        auto u = authenticate(db, c.authorization);
        if (!u) return u.error();
        uid = *u;
        Stmt& q = db.run("SELECT pw_hash FROM users WHERE id = ?", uid);
        if (q.row()) hash = q.str(0);
        return Reply{};
    });
    // A refused token is answered here, before the checks on either password.
    if (who.status != 200) return who;
    if (new_pw->empty()) return error_reply(400, "password must not be empty");
    if (!verify_password(*old_pw, hash)) return error_reply(403, "wrong old password");
    const std::string fresh = hash_password(*new_pw, iterations_);
    return store_.write([&](Db& db) {
        db.run("UPDATE users SET pw_hash = ? WHERE id = ?", fresh, uid);
        // No changed row means the user has gone since the read.
        if (db.changes() == 0) return error_reply(401, "invalid token");
        // A new password ends every other session of the user; the token that changed it stays.
        db.run("DELETE FROM tokens WHERE user = ? AND digest <> ?", uid, sha256_hex(c.authorization));
        return empty_reply(201);
    });
}

} // namespace qv::devserver
