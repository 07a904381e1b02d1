/*
 * Registers users, checks their passwords and issues tokens, using the user records, the index
 * from email to user id and the token table in the shared State. token() sends the caller a random
 * token and stores its digest with the user id; the later calls find their user through
 * authenticate. Hashing passwords is kept outside the store lock, so token() and password() each
 * lock twice and look the user up again the second time, since the record may have gone in
 * between.
 */
#include "pkg/devserver/common.h"
#include "pkg/devserver/crypto.h"
#include "pkg/devserver/services.h"

namespace qv::devserver {
namespace {

// local@domain with something on both sides and no blanks.
bool plausible_email(std::string_view e) {
    // Exactly one '@' is allowed, neither first nor last: "a@b" passes, "@b", "a@" and "a@b@c" do
    // not.
    auto at = e.find('@');
    if (at == std::string_view::npos || at == 0 || at + 1 >= e.size() || e.find('@', at + 1) != e.npos)
        return false;
    // Where char is signed, bytes from 0x80 up are negative; without the cast they would count as
    // blanks and refuse UTF-8 addresses.
    for (char ch : e)
        if (static_cast<unsigned char>(ch) <= ' ') return false;
    return true;
}

struct Credentials {
    std::string email, password;
};

Outcome<Credentials> credentials(std::string_view body) {
    auto o = parse_object(body);
    if (!o) return std::unexpected(o.error());
    auto email = text_field(*o, "email");
    if (!email) return std::unexpected(email.error());
    auto password = text_field(*o, "password");
    if (!password) return std::unexpected(password.error());
    return Credentials{std::move(*email), std::move(*password)};
}

json::object user_json(const UserRec& u) {
    json::object o{{"id", u.id}, {"email", u.email}};
    if (!u.metadata.empty()) o["metadata"] = u.metadata;
    return o;
}

} // namespace

Reply Users::create(const Call& c) {
    auto cr = credentials(c.body);
    if (!cr) return cr.error();
    if (!plausible_email(cr->email))
        return error_reply(400, "email must be an address of the form local@domain");
    if (cr->password.empty()) return error_reply(400, "password must not be empty");
    // credentials() has already accepted this body as an object, which is why o is used without a
    // check.
    auto o = parse_object(c.body);
    auto metadata = object_field(*o, "metadata");
    if (!metadata) return metadata.error();
    // Hashing is slow on purpose; it runs before the store is locked.
    UserRec u{uuid4(), cr->email, hash_password(cr->password, iterations_), std::move(*metadata)};
    auto lk = store_.lock();
    State& s = lk.state();
    // token() passes the address through lower() as well, so the index is written and searched
    // under the same form. The record itself keeps the spelling the user gave.
    const std::string key = lower(u.email);
    if (s.user_email.contains(key)) return error_reply(409, "email already registered");
    s.user_email[key] = u.id;
    // The next line moves u away, and the Location header still needs the id.
    std::string id = u.id;
    s.users[id] = std::move(u);
    if (Error e = lk.save()) return save_failed(e);
    return empty_reply(201, {{"Location", "/users/" + id}});
}

Reply Users::token(const Call& c) {
    auto cr = credentials(c.body);
    if (!cr) return cr.error();
    std::string uid, hash;
    {
        auto lk = store_.lock();
        State& s = lk.state();
        auto it = s.user_email.find(lower(cr->email));
        if (it != s.user_email.end()) {
            uid = it->second;
            hash = s.users[uid].pw_hash;
        }
    }
    // An unknown address costs a hash too, so the answer's timing does not tell which addresses exist.
    if (hash.empty()) {
        verify_password(cr->password, hash_password("", iterations_));
        return error_reply(401, "wrong email or password");
    }
    if (!verify_password(cr->password, hash)) return error_reply(401, "wrong email or password");
    std::string token = random_hex(32);
    auto lk = store_.lock();
    State& s = lk.state();
    if (!s.users.contains(uid)) return error_reply(401, "wrong email or password");
    s.tokens[sha256_hex(token)] = uid;
    if (Error e = lk.save()) return save_failed(e);
    return json_reply(201, json::object{{"token", token}});
}

Reply Users::view(const Call& c) {
    auto lk = store_.lock();
    auto u = authenticate(lk.state(), c.authorization);
    if (!u) return u.error();
    return json_reply(200, user_json(**u));
}

Reply Users::update(const Call& c) {
    auto o = parse_object(c.body);
    if (!o) return o.error();
    auto metadata = object_field(*o, "metadata");
    if (!metadata) return metadata.error();
    auto lk = store_.lock();
    auto u = authenticate(lk.state(), c.authorization);
    if (!u) return u.error();
    lk.state().users[(*u)->id].metadata = std::move(*metadata);
    if (Error e = lk.save()) return save_failed(e);
    return json_reply(200, user_json(lk.state().users[(*u)->id]));
}

Reply Users::password(const Call& c) {
    auto o = parse_object(c.body);
    if (!o) return o.error();
    auto old_pw = text_field(*o, "old_password");
    if (!old_pw) return old_pw.error();
    auto new_pw = text_field(*o, "password");
    if (!new_pw) return new_pw.error();
    // Copies taken under the first lock: hash serves the check of the old password, uid finds the
    // record again for the write.
    std::string uid, hash;
    {
        auto lk = store_.lock();
        auto u = authenticate(lk.state(), c.authorization);
        if (!u) return u.error();
        uid = (*u)->id;
        hash = (*u)->pw_hash;
    }
    if (new_pw->empty()) return error_reply(400, "password must not be empty");
    // The token was accepted by now, so a wrong old password gets 403, while 401 stays for a
    // failed login.
    if (!verify_password(*old_pw, hash)) return error_reply(403, "wrong old password");
    std::string fresh = hash_password(*new_pw, iterations_);
    auto lk = store_.lock();
    auto it = lk.state().users.find(uid);
    if (it == lk.state().users.end()) return error_reply(401, "invalid token");
    it->second.pw_hash = std::move(fresh);
    if (Error e = lk.save()) return save_failed(e);
    return empty_reply(201);
}

} // namespace qv::devserver
