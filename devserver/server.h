// The HTTP plumbing of the development platform: its options (parsed in options.h), the listeners
// and their connections (HTTP/1.1 and HTTPS on Boost.Beast and Asio, served by event loops that a
// slow client does not hold) and the access log.
#pragma once

#include "devserver/platform.h"
#include "pkg/defaults/defaults.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qv::devserver {

// How long a connection with no request under way stays open.
inline constexpr std::chrono::seconds kIdleConnection{5};

struct Address {
    std::string host;
    int port = 0; // 0: any free port
};

struct ServerOptions {
    Address base{"127.0.0.1", 9000};
    Address reader{"127.0.0.1", defaults::kReaderPort};
    Address bootstrap{"127.0.0.1", defaults::kBootstrapPort};
    std::optional<Address> certs = Address{"127.0.0.1", 8203};
    std::string tls_cert, tls_key; // both set: the base address speaks HTTPS
    std::size_t max_body = 64u << 20;
    // Event loops, one thread each, that serve the connections (handed out in turn). A loop is held
    // only while a request is handled (a slow client holds none), so this bounds the requests handled
    // at once, not the connections; a write waits for its group commit on its loop, so there are
    // enough for many writers to commit together.
    std::size_t workers = 128;
    // A request body must bring body_min_rate bytes a second over each body_window (all of its rest,
    // when that is less); a slower one is cut with 408. 0: no floor.
    std::uint64_t body_min_rate = 1024;
    std::chrono::milliseconds body_window = std::chrono::seconds(10);
    // Bytes of request bodies held at once across all connections (never less than max_body): a body
    // that would pass it is answered 503.
    std::size_t body_memory = 256u << 20;
    // Connections one client address may hold open; one more is answered 503 and closed.
    std::size_t client_connections = 512;
    bool access_log = true;
    PlatformOptions platform;
};

class Server {
  public:
    // Binds every listener (a clear error when an address is taken, or when the limit of open files
    // cannot hold the workers) and starts serving.
    static Result<std::unique_ptr<Server>> start(ServerOptions opts);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // The bound port of a listener; 0 for one that is off.
    int port(Listener l) const;
    Platform& platform() { return *platform_; }
    // Stops serving and waits for the threads (a request being handled is finished first).
    void stop();

  private:
    struct Runtime;
    Server() = default;
    std::unique_ptr<Platform> platform_;
    std::unique_ptr<Runtime> rt_; // declared after the platform: ends before it
};

} // namespace qv::devserver
