// The HTTP plumbing of the development platform: its options (parsed in options.h), one cpp-httplib
// server per listener (each with its own thread pool) and the access log.
#pragma once

#include "devserver/platform.h"
#include "pkg/sdk/defaults.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qv::devserver {

struct Address {
    std::string host;
    int port = 0; // 0: any free port
};

struct ServerOptions {
    Address base{"127.0.0.1", 9000};
    Address reader{"127.0.0.1", sdk::defaults::kReaderPort};
    Address bootstrap{"127.0.0.1", sdk::defaults::kBootstrapPort};
    std::optional<Address> certs = Address{"127.0.0.1", 8203};
    std::string tls_cert, tls_key; // both set: the base address speaks HTTPS
    std::size_t max_body = 64u << 20;
    // Connections served at once; a connection holds its worker until it closes or idles out, so
    // there are enough for slow clients not to starve the others.
    std::size_t workers = 128;
    bool access_log = true;
    PlatformOptions platform;
};

class Server {
  public:
    // Binds every listener (a clear error when an address is taken) and starts serving.
    static Result<std::unique_ptr<Server>> start(ServerOptions opts);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // The bound port of a listener; 0 for one that is off.
    int port(Listener l) const;
    Platform& platform() { return *platform_; }
    // Stops every listener and waits for their threads.
    void stop();

  private:
    struct Endpoint;
    Server() = default;
    std::unique_ptr<Platform> platform_;
    std::unique_ptr<Endpoint> endpoints_[4];
};

} // namespace qv::devserver
