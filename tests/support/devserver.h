// The built quorvane-devserver as a child process of one test, every service on a free loopback
// port.
//
//   qv::test::DevServer dev;                        // running and answering when this returns
//   auto r = qv::test::run_cli({"version", "-m", dev.url()});
//   auto sdk = qv::sdk::NewSDK(dev.config());       // reader, bootstrap and certs on their moved ports
//
// The server's standard error (its start line and access log) goes to a file, readable with log();
// its standard output (the export lines) to another, readable with out().
// The destructor stops the server (SIGTERM, then SIGKILL if it lingers) and waits for it.
#pragma once

#include "pkg/sdk/sdk.h"
#include "tests/support/tempdir.h"

#include <string>
#include <sys/types.h>
#include <vector>

namespace qv::test {

struct DevServerOptions {
    // Further options, e.g. {"--data", path} or {"--tls-cert", c, "--tls-key", k}.
    std::vector<std::string> args;
    // The limit of open files the server starts under (ulimit -n); 0: the test's own.
    unsigned open_files = 0;
};

class DevServer {
  public:
    // Starts the server and waits (at most thirty seconds) until it writes its --env-file (once every
    // service listens) and answers GET /version; fails the test otherwise (running() is then false).
    explicit DevServer(DevServerOptions opts = {});
    ~DevServer();
    DevServer(const DevServer&) = delete;
    DevServer& operator=(const DevServer&) = delete;

    bool running() const { return ready_; }
    // "http://127.0.0.1:PORT" ("https://" with --tls-cert), no trailing slash.
    const std::string& url() const { return base_; }
    const std::string& reader_url() const { return reader_; }
    const std::string& bootstrap_url() const { return bootstrap_; }
    const std::string& certs_url() const { return certs_; }
    // The client's default configuration pointed at this server's four addresses.
    sdk::Config config() const;
    // Everything the server has written to standard error so far.
    std::string log() const;
    // Everything the server has written to standard output so far.
    std::string out() const;
    // Stops the server now and returns its exit status (-1 when it ended by a signal).
    int stop();
    // The server's process id (-1 when it is not running).
    pid_t pid() const { return pid_; }
    // Kills the server at once (SIGKILL, no clean-up of any kind) and waits for it.
    void crash();

  private:
    TempDir dir_;
    pid_t pid_ = -1;
    bool ready_ = false;
    std::string base_, reader_, bootstrap_, certs_;
};

} // namespace qv::test
