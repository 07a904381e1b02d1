// quorvane-devserver: the local development platform. Options in devserver/server.h; runs until
// SIGINT or SIGTERM.
#include "devserver/server.h"

#include <csignal>
#include <cstdio>
#include <pthread.h>
#include <string>
#include <string_view>
#include <vector>

int main(int argc, char** argv) {
    using namespace qv::devserver;
    std::vector<std::string_view> args(argv + 1, argv + argc);
    auto opts = parse_options(args);
    if (!opts) {
        std::fprintf(stderr, "quorvane-devserver: %s\n", opts.error().text().c_str());
        return 2;
    }
    if (opts->help) {
        std::fputs(usage().c_str(), stdout);
        return 0;
    }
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

    auto server = Server::start(*opts);
    if (!server) {
        std::fprintf(stderr, "quorvane-devserver: %s\n", server.error().text().c_str());
        return 1;
    }
    std::string scheme = opts->tls_cert.empty() ? "http" : "https";
    std::fprintf(stderr, "quorvane-devserver: base %s://%s:%d, reader http://%s:%d, bootstrap http://%s:%d",
                 scheme.c_str(), opts->base.host.c_str(), (*server)->port(Listener::Base),
                 opts->reader.host.c_str(), (*server)->port(Listener::Reader), opts->bootstrap.host.c_str(),
                 (*server)->port(Listener::Bootstrap));
    if (opts->certs)
        std::fprintf(stderr, ", certs http://%s:%d", opts->certs->host.c_str(),
                     (*server)->port(Listener::Certs));
    if (opts->platform.data_file.empty())
        std::fprintf(stderr, " (state in memory: nothing is kept)\n");
    else
        std::fprintf(stderr, " (state in %s)\n", opts->platform.data_file.c_str());
    int sig = 0;
    sigwait(&stop_signals, &sig);
    std::fprintf(stderr, "quorvane-devserver: stopping\n");
    (*server)->stop();
    return 0;
}
