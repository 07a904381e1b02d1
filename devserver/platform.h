// The whole development platform behind one call: routes a request of one listener to the module
// that answers it. No sockets here; the HTTP plumbing (server.h) feeds it.
#pragma once

#include "devserver/reply.h"
#include "devserver/services.h"
#include "devserver/store.h"
#include "pkg/sdk/defaults.h"

#include <chrono>
#include <memory>
#include <string>

namespace qv::devserver {

// The four addresses the platform answers on.
enum class Listener { Base, Reader, Bootstrap, Certs };
const char* listener_name(Listener l);

// Path prefixes: a request is accepted with its service's prefix in front or without it.
struct Prefixes {
    std::string users;
    std::string things;
    std::string http{sdk::defaults::kHTTPAdapterPrefix};
    std::string bootstrap{sdk::defaults::kBootstrapPrefix};
};

struct PlatformOptions {
    std::string data_file; // empty: a temporary database, removed at exit
    Prefixes prefixes;
    int pbkdf2_iterations = 100000;
    // How long a token is accepted after it was issued.
    std::chrono::seconds token_lifetime{24 * 3600};
};

class Platform {
  public:
    // Opens the store (the data file, or a temporary database) and makes the development CA.
    static Result<std::unique_ptr<Platform>> open(PlatformOptions opts);
    ~Platform();
    // Answers one request; called from several threads at once (the route tables are read only).
    Reply handle(Listener l, const Call& c);
    const std::string& ca_pem() const { return certs_->ca_pem(); }

  private:
    struct Routes; // the route tables of the four listeners, built once

    Platform(PlatformOptions opts, std::unique_ptr<Store> store);
    PlatformOptions opts_;
    std::unique_ptr<Store> store_;
    Users users_;
    Things things_;
    Messages messages_;
    Bootstrap bootstrap_;
    std::unique_ptr<Certs> certs_;
    std::unique_ptr<const Routes> routes_;
};

} // namespace qv::devserver
