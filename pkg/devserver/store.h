// The platform's state: every record of every service, guarded by one mutex and optionally kept in a
// file that is rewritten atomically after each change.
#pragma once

#include "pkg/errors/errors.h"

#include <boost/json.hpp>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace qv::devserver {

struct UserRec {
    std::string id, email, pw_hash;
    boost::json::object metadata;
};

struct ThingRec {
    std::string id, owner, name, key;
    boost::json::object metadata;
    std::uint64_t seq = 0; // creation order, for listings
};

struct ChannelRec {
    std::string id, owner, name;
    boost::json::object metadata;
    std::uint64_t seq = 0;
};

// A bootstrap configuration, keyed by the platform identifier of its thing.
struct ConfigRec {
    std::string qv_thing, owner, thing_id, external_id, external_key, name, content, client_cert, client_key,
        ca_cert;
    std::vector<std::string> channels;
    std::int64_t state = 0;
};

struct CertRec {
    std::string serial, thing_id, owner, cert_pem;
    std::int64_t expires = 0; // seconds since the epoch
};

struct State {
    std::uint64_t next_seq = 1;
    std::map<std::string, UserRec> users;                             // by id
    std::map<std::string, std::string> user_email;                    // lower-cased e-mail -> user id
    std::map<std::string, std::string> tokens;                        // SHA-256 of the token -> user id
    std::map<std::string, ThingRec> things;                           // by id
    std::map<std::string, std::string> thing_key;                     // SHA-256 of the key -> thing id
    std::map<std::string, ChannelRec> channels;                       // by id
    std::set<std::pair<std::string, std::string>> connections;        // (channel id, thing id)
    std::map<std::string, std::vector<boost::json::object>> messages; // channel id -> records, oldest first
    std::map<std::string, ConfigRec> configs;                         // by thing id
    std::vector<CertRec> certs;
};

boost::json::object state_to_json(const State& s);
Result<State> state_from_json(const boost::json::value& v);

class Store {
  public:
    // An empty path keeps the state in memory only.
    explicit Store(std::string path = {}) : path_(std::move(path)) {}

    // Reads the file when a path is set and the file exists; a file that does not parse is an error,
    // so that it is never overwritten by an empty state.
    Error load();

    class Locked {
      public:
        State& state() { return store_->state_; }
        // Writes the state to the file (when one is set); call after each change.
        Error save() { return store_->save_locked(); }

      private:
        friend class Store;
        explicit Locked(Store* s) : store_(s), lock_(s->mu_) {}
        Store* store_;
        std::unique_lock<std::mutex> lock_;
    };
    Locked lock() { return Locked(this); }

  private:
    Error save_locked();
    std::string path_;
    std::mutex mu_;
    State state_;
};

} // namespace qv::devserver
