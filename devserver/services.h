// The service modules of the development platform. Each answers requests as plain values and keeps
// its records in the shared Store (reads in read transactions, changes through the writer's group
// commit); none knows about sockets. Slow work (hashing, parsing, signing) runs outside both.
#pragma once

#include "devserver/reply.h"
#include "devserver/store.h"

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qv::devserver {

// Accounts, tokens and passwords.
class Users {
  public:
    Users(Store& store, int pbkdf2_iterations, std::chrono::seconds token_lifetime);
    Reply create(const Call& c);   // POST users
    Reply token(const Call& c);    // POST tokens
    Reply view(const Call& c);     // GET users
    Reply update(const Call& c);   // PUT users
    Reply password(const Call& c); // PATCH password

  private:
    Store& store_;
    int iterations_;
    std::chrono::seconds lifetime_;
    // Verified in place of a stored hash when the e-mail is unknown, so that a login costs the same
    // work whether or not the address exists.
    std::string dummy_hash_;
};

// The registry of things and channels and of the connections between them (the things service): one
// class for both kinds, as they are kept and answered alike.
class Registry {
  public:
    enum class Kind { Thing, Channel };
    explicit Registry(Store& store) : store_(store) {}
    Reply create(Kind k, const Call& c);                      // POST things | channels
    Reply create_bulk(Kind k, const Call& c);                 // POST things/bulk | channels/bulk
    Reply list(Kind k, const Call& c);                        // GET things | channels
    Reply view(Kind k, const Call& c, std::string_view id);   // GET things/{id}
    Reply update(Kind k, const Call& c, std::string_view id); // PUT things/{id}
    Reply remove(Kind k, const Call& c, std::string_view id); // DELETE things/{id}
    Reply connect(const Call& c);                             // POST connect
    Reply disconnect(const Call& c, std::string_view channel, std::string_view thing);
    Reply things_of(const Call& c, std::string_view channel); // GET channels/{id}/things
    Reply channels_of(const Call& c, std::string_view thing); // GET things/{id}/channels

  private:
    Store& store_;
};

// One normalised SenML record, without the routing members.
using Records = std::vector<json::object>;
// Resolves a SenML pack (RFC 8428): base name, time, unit, value and sum applied to every record,
// relative times made absolute against `now` (seconds since the epoch). Refuses with 400.
OrRefusal<Records> normalize_senml(std::string_view body, double now);

// The HTTP message adapter and the message reader.
class Messages {
  public:
    static constexpr std::uint64_t kDefaultLimit = 10;
    explicit Messages(Store& store) : store_(store) {}
    Reply publish(const Call& c, std::string_view channel, std::string_view subtopic);
    Reply read(const Call& c, std::string_view channel);

  private:
    Store& store_;
};

// Bootstrap configurations, keyed by the platform identifier of their thing.
class Bootstrap {
  public:
    explicit Bootstrap(Store& store) : store_(store) {}
    Reply add(const Call& c);                                 // POST configs
    Reply view(const Call& c, std::string_view id);           // GET configs/{id}
    Reply update(const Call& c, std::string_view id);         // PUT configs/{id}
    Reply remove(const Call& c, std::string_view id);         // DELETE configs/{id}
    Reply state(const Call& c, std::string_view id);          // PUT state/{id}
    Reply fetch(const Call& c, std::string_view external_id); // GET bootstrap/{external_id}

  private:
    Store& store_;
};

// Client certificates signed by a development CA that is made anew at every start and kept only in
// memory: certificates of an earlier run do not chain to it.
class Certs {
  public:
    static Result<std::unique_ptr<Certs>> create(Store& store);
    ~Certs();
    Certs(const Certs&) = delete;
    Certs& operator=(const Certs&) = delete;
    Reply issue(const Call& c);                       // POST /
    Reply revoke(const Call& c, std::string_view id); // DELETE /{thing id}
    const std::string& ca_pem() const;

  private:
    struct Ca;
    Certs(Store& store, std::unique_ptr<Ca> ca);
    Store& store_;
    std::unique_ptr<Ca> ca_;
};

} // namespace qv::devserver
