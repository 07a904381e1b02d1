// Test HTTP servers on 127.0.0.1 that record what they receive.
//
// RecordingServer answers from a script (routes by method and path, plus a default reply) and
// records every request before its reply is sent, so when a synchronous client call (or a CLI run)
// returns, its requests are already in requests(). A typical end-to-end test:
//
//   qv::test::RecordingServer srv;
//   srv.on("GET", "/version", qv::test::json_reply(200, R"({"version":"1.2.3"})"));
//   auto r = qv::test::run_cli({"version", "-m", srv.url()});
//   EXPECT_EQ(r.out, "...");
//   auto req = srv.only_request();          // fails the test unless exactly one arrived
//   EXPECT_EQ(req.target, "/version");
//   EXPECT_FALSE(req.header("Authorization"));
//
// RawServer answers every connection with fixed bytes, for responses no well-behaved server sends.
#pragma once

#include "pkg/http/client.h"
#include "tests/support/tempdir.h"
#include "tests/support/tls.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace qv::test {

struct RecordedRequest {
    std::string method;  // "GET", "POST", ...
    std::string target;  // the request target exactly as sent: path and query, not decoded
    std::string version; // "HTTP/1.1"
    // Headers as received. The server library keeps them sorted by name (without regard to case);
    // repeated names keep their order. Use RawServer to see the exact header block.
    http::Headers headers;
    // The server library answers 413 itself, without recording, to a body over 8 KiB of type
    // application/x-www-form-urlencoded.
    std::string body;

    std::string path() const;  // target before '?'
    std::string query() const; // target after '?', raw ("" when none)
    // First value of the header, name compared without regard to case.
    std::optional<std::string> header(std::string_view name) const;
};

struct Reply {
    int status = 200; // the reason phrase is the standard one for the code (RawServer for others)
    http::Headers headers;
    std::string body; // sent as is with a Content-Length (the server may gzip it when asked to)
};
// A reply with Content-Type application/json.
Reply json_reply(int status, std::string body);

using Handler = std::function<Reply(const RecordedRequest&)>;

struct ServerOptions {
    bool tls = false; // HTTPS with a self-signed certificate made for this server (see cert())
    // With tls: this certificate and key instead (issue_cert), e.g. one that a private CA issued.
    CertFiles cert = {};
};

class RecordingServer {
  public:
    // Listening on a free port when the constructor returns; fails the test if none can be bound.
    explicit RecordingServer(ServerOptions opts = {});
    ~RecordingServer(); // stops the server and joins its threads
    RecordingServer(const RecordingServer&) = delete;
    RecordingServer& operator=(const RecordingServer&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:PORT" (https:// with tls), no trailing slash.
    std::string url() const;
    // Same port under the host name "localhost" (a different host for redirects and credentials).
    std::string localhost_url() const;

    // Answers method + path with the reply or handler. A path containing '?' is compared with the
    // whole target (and wins over a path route), otherwise with the target's path. A later route
    // for the same method and path replaces the earlier one.
    void on(std::string method, std::string path, Reply reply);
    void on(std::string method, std::string path, Handler handler);
    // Answers every request that no route takes (initially 404 with an empty body).
    void otherwise(Reply reply);
    void otherwise(Handler handler);

    // Copies of the requests received so far, in arrival order.
    std::vector<RecordedRequest> requests() const;
    // The single request received; fails the test (and returns an empty one) unless exactly one.
    RecordedRequest only_request() const;
    void clear_requests();

    // The certificate files of a TLS server (empty paths otherwise).
    const CertFiles& cert() const { return cert_; }

  private:
    Reply answer(const RecordedRequest& req);

    struct Route {
        std::string method, path;
        Handler handler;
    };
    bool tls_ = false;
    int port_ = -1;
    std::unique_ptr<TempDir> cert_dir_;
    CertFiles cert_;
    mutable std::mutex mu_;
    std::vector<Route> routes_;
    Handler default_;
    std::vector<RecordedRequest> requests_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
};

// Answers each connection, one at a time, with fixed bytes and closes it. Before answering it reads
// the request (header block and a Content-Length body, at most 64 MiB) and records it raw.
class RawServer {
  public:
    // Every connection gets these bytes.
    explicit RawServer(std::string response);
    // Connection n gets responses[n]; the last one repeats.
    explicit RawServer(std::vector<std::string> responses);
    ~RawServer();
    RawServer(const RawServer&) = delete;
    RawServer& operator=(const RawServer&) = delete;

    int port() const { return port_; }
    std::string url() const; // "http://127.0.0.1:PORT"
    // The raw requests received so far (header block and body), in arrival order.
    std::vector<std::string> requests() const;

  private:
    void serve();
    void handle(int conn, const std::string& response);

    std::vector<std::string> responses_;
    int listen_fd_ = -1;
    int stop_pipe_[2] = {-1, -1};
    int port_ = -1;
    mutable std::mutex mu_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

// Listens on a free port and never answers: the kernel takes each connection and its request, and
// nothing reads them. For the time-outs of a peer that hangs.
class SilentServer {
  public:
    SilentServer();
    ~SilentServer();
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;
    std::string url() const; // "http://127.0.0.1:PORT"

  private:
    int fd_ = -1;
    int port_ = -1;
};

// A loopback port that nothing listens on (for "connection refused"); it stays reserved, bound but
// not listening, until the test program ends.
int unused_port();

} // namespace qv::test
