// quorvane-devserver: the local development platform. Options in devserver/options.cpp; runs until
// SIGINT or SIGTERM.
#include "devserver/files.h"
#include "devserver/options.h"
#include "devserver/server.h"
#include "pkg/duration/duration.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <pthread.h>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace {

using namespace qv::devserver;

// The start line on standard error (where each service answers, where the state is kept, how long
// tokens last), and the client's settings for these addresses on standard output, as shell lines:
// `. FILE` on standard output saved to FILE points every later quorvane-cli at this server. Returns
// those lines.
std::string announce(const ServerOptions& opts, const Server& server) {
    const std::string scheme = opts.tls_cert.empty() ? "http" : "https";
    const std::string base = service_url(scheme, opts.base.host, server.port(Listener::Base)),
                      reader = service_url("http", opts.reader.host, server.port(Listener::Reader)),
                      bootstrap = service_url("http", opts.bootstrap.host, server.port(Listener::Bootstrap));
    std::fprintf(stderr, "quorvane-devserver: base %s, reader %s, bootstrap %s", base.c_str(), reader.c_str(),
                 bootstrap.c_str());
    if (opts.certs)
        std::fprintf(stderr, ", certs %s",
                     service_url("http", opts.certs->host, server.port(Listener::Certs)).c_str());
    const std::string lifetime = qv::duration::format(opts.platform.token_lifetime);
    if (opts.platform.data_file.empty())
        std::fprintf(stderr, " (state in memory: nothing is kept; tokens last %s)\n", lifetime.c_str());
    else
        std::fprintf(stderr, " (state in %s; tokens last %s)\n", opts.platform.data_file.c_str(),
                     lifetime.c_str());
    const std::string exports = "export QUORVANE_URL=" + base + "\nexport QUORVANE_READER_URL=" + reader +
                                "\nexport QUORVANE_BOOTSTRAP_URL=" + bootstrap + "\n";
    std::fputs(exports.c_str(), stdout);
    std::fflush(stdout);
    return exports;
}

// A failure to start, one line per cause ("quorvane-devserver: ..." each).
void report(const qv::Error& e) {
    const std::string text = e.text();
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        say(text.substr(at, end - at));
        at = end + 1;
    }
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    auto cl = parse_command_line(args);
    if (!cl) {
        std::fprintf(stderr, "%s\n", cl.error().text().c_str());
        return 2;
    }
    if (!cl->out.empty()) {
        std::fputs(cl->out.c_str(), stdout);
        return 0;
    }
    const ServerOptions& opts = cl->options;
    // The signals are taken by sigwait below; every thread started from here on inherits the mask.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    // A write past the file-size limit (ulimit -f) fails with EFBIG instead of ending the process: the
    // store answers that request with "nothing was changed" and goes on serving.
    std::signal(SIGXFSZ, SIG_IGN);

    auto server = Server::start(opts);
    if (!server) {
        report(server.error());
        return 1;
    }
    // Every service listens once start returns: the file says so to whoever waits for it.
    const std::string exports = announce(opts, **server);
    if (!cl->env_file.empty())
        if (qv::Error e = write_whole(cl->env_file, exports)) {
            report(e);
            (*server)->stop();
            return 1;
        }
    int sig = 0;
    sigwait(&stop_signals, &sig);
    std::fprintf(stderr, "quorvane-devserver: stopping\n");
    (*server)->stop();
    // The file names addresses that nothing serves any more.
    if (!cl->env_file.empty()) ::unlink(cl->env_file.c_str());
    return 0;
}
