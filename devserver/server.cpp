#include "devserver/server.h"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <httplib.h>
#include <limits>
#include <mutex>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>

namespace qv::devserver {
namespace {

using Clock = std::chrono::steady_clock;

// The request head: all header lines together (the HTTP library only limits each line, to 8 KiB,
// and answers a longer one with 400, which the error handler turns into 431).
constexpr std::size_t kMaxHeaderBytes = 8192, kMaxHeaderCount = 100;
constexpr int kIdleSeconds = 5, kReadSeconds = 5, kWriteSeconds = 5;

// Control characters in a logged path become '?', so a request cannot forge log lines.
std::string printable(std::string_view s) {
    std::string out(s.substr(0, 512));
    for (char& ch : out)
        if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) ch = '?';
    return out;
}

// SO_REUSEADDR alone: unlike SO_REUSEPORT it never lets two servers share a listening port unnoticed.
void socket_options(int sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
}

} // namespace

struct Server::Endpoint {
    Listener kind = Listener::Base;
    std::unique_ptr<httplib::Server> http;
    std::thread thread;
    int port = 0;
    int listen_fd = -1;
    bool log = true;
    // Start times of the requests in flight, for the duration in the access log.
    std::mutex mu;
    std::unordered_map<const httplib::Request*, Clock::time_point> started;

    void write_log(const httplib::Request& req, const httplib::Response& res) {
        Clock::time_point t0;
        bool known = false;
        {
            std::lock_guard g(mu);
            if (auto it = started.find(&req); it != started.end()) {
                t0 = it->second;
                known = true;
                started.erase(it);
            }
        }
        if (!log) return;
        char dur[32] = "-";
        if (known)
            std::snprintf(dur, sizeof dur, "%.1fms",
                          std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        // The path only: the query, headers and body (tokens, keys, passwords) are never logged.
        const std::string_view target = req.target;
        std::string line = std::string("devserver: ") + listener_name(kind) + " " + printable(req.method) +
                           " " + printable(target.substr(0, target.find('?'))) + " " +
                           std::to_string(res.status) + " " + dur + "\n";
        [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
    }
};

Result<std::unique_ptr<Server>> Server::start(ServerOptions opts) {
    std::unique_ptr<Server> s(new Server());
    auto platform = Platform::open(opts.platform);
    if (!platform) return fail(platform.error());
    s->platform_ = std::move(*platform);
    Platform* pf = s->platform_.get();

    struct Want {
        Listener kind;
        std::optional<Address> addr;
    };
    const Want wants[] = {{Listener::Base, opts.base},
                          {Listener::Reader, opts.reader},
                          {Listener::Bootstrap, opts.bootstrap},
                          {Listener::Certs, opts.certs}};
    for (const Want& w : wants) {
        if (!w.addr) continue;
        auto ep = std::make_unique<Endpoint>();
        ep->kind = w.kind;
        ep->log = opts.access_log;
        if (w.kind == Listener::Base && !opts.tls_cert.empty()) {
            auto tls = std::make_unique<httplib::SSLServer>(opts.tls_cert.c_str(), opts.tls_key.c_str());
            if (!tls->is_valid())
                return fail(errors::New("cannot load the TLS certificate " + opts.tls_cert + " or key " +
                                        opts.tls_key));
            ep->http = std::move(tls);
        } else {
            ep->http = std::make_unique<httplib::Server>();
        }
        httplib::Server& h = *ep->http;
        Endpoint* e = ep.get();
        // The HTTP library listens with a backlog of 5, which drops the connections of a burst (their
        // SYN is retried after a second or more); the listener is given the system's backlog below.
        h.set_socket_options([e](int sock) {
            e->listen_fd = sock;
            socket_options(sock);
        });
        // Small answers go out at once instead of waiting for the peer's delayed ACK.
        h.set_tcp_nodelay(true);
        h.set_payload_max_length(opts.max_body);
        h.set_keep_alive_timeout(kIdleSeconds);
        h.set_keep_alive_max_count(std::numeric_limits<std::size_t>::max());
        h.set_read_timeout(kReadSeconds);
        h.set_write_timeout(kWriteSeconds);
        const std::size_t workers = opts.workers;
        h.new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
        h.set_pre_routing_handler([e](const httplib::Request& req, httplib::Response& res) {
            {
                std::lock_guard g(e->mu);
                e->started[&req] = Clock::now();
            }
            std::size_t head = 0;
            for (const auto& [k, v] : req.headers)
                head += k.size() + v.size() + 4;
            if (head > kMaxHeaderBytes || req.headers.size() > kMaxHeaderCount) {
                res.status = 431;
                res.set_content(R"({"error":"request headers too large"})", "application/json");
                return httplib::Server::HandlerResponse::Handled;
            }
            return httplib::Server::HandlerResponse::Unhandled;
        });
        h.set_logger(
            [e](const httplib::Request& req, const httplib::Response& res) { e->write_log(req, res); });
        // Refusals of the HTTP layer itself (413, malformed requests) get the same JSON error body.
        h.set_error_handler(
            httplib::Server::HandlerWithResponse([](const httplib::Request& req, httplib::Response& res) {
                if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
                // A 400 after a request line that parsed, for a request without a body, comes from a
                // header line too long to read.
                if (res.status == 400 && !req.method.empty() && !req.has_header("Content-Length") &&
                    !req.has_header("Transfer-Encoding"))
                    res.status = 431;
                const char* what = res.status == 413   ? "request body too large"
                                   : res.status == 414 ? "request URI too long"
                                   : res.status == 431 ? "request headers too large"
                                   : res.status == 400 ? "malformed request"
                                                       : "request refused";
                res.set_content(json::serialize(json::object{{"error", what}}), "application/json");
                return httplib::Server::HandlerResponse::Handled;
            }));
        h.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
            res.status = 500;
            res.set_content(R"({"error":"internal error"})", "application/json");
        });
        const Listener kind = w.kind;
        auto handler = [pf, kind](const httplib::Request& req, httplib::Response& res) {
            const std::string auth = req.get_header_value("Authorization");
            const std::string type = req.get_header_value("Content-Type");
            // Routing works on the path as sent; the HTTP library's decoded path would turn an encoded
            // slash inside an identifier into a separator.
            const std::string_view target = req.target;
            Call c{.method = req.method,
                   .path = target.substr(0, target.find('?')),
                   .authorization = auth,
                   .content_type = type,
                   .body = req.body};
            for (const auto& [k, v] : req.params)
                c.query.emplace(k, v);
            Reply r = pf->handle(kind, c);
            res.status = r.status;
            for (auto& [k, v] : r.headers)
                res.set_header(k, v);
            if (!r.body.empty()) res.set_content(r.body, "application/json");
        };
        h.Get(".*", handler);
        h.Post(".*", handler);
        h.Put(".*", handler);
        h.Patch(".*", handler);
        h.Delete(".*", handler);
        h.Options(".*", handler);

        const Address& a = *w.addr;
        errno = 0;
        int port = a.port == 0 ? h.bind_to_any_port(a.host) : (h.bind_to_port(a.host, a.port) ? a.port : -1);
        if (port < 0) {
            std::string why = errno != 0 ? std::string(": ") + std::strerror(errno) : std::string();
            return fail(errors::New(std::string("cannot listen on ") + a.host + ":" + std::to_string(a.port) +
                                    " for the " + listener_name(w.kind) + " service" + why +
                                    " (is another server using the port? see --help to move it)"));
        }
        if (e->listen_fd >= 0) ::listen(e->listen_fd, SOMAXCONN);
        ep->port = port;
        s->endpoints_[static_cast<int>(w.kind)] = std::move(ep);
    }
    for (auto& ep : s->endpoints_) {
        if (!ep) continue;
        httplib::Server* h = ep->http.get();
        ep->thread = std::thread([h] { h->listen_after_bind(); });
        // The socket listens already; wait until stop() can reach the accept loop.
        for (int i = 0; i < 5000 && !h->is_running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return s;
}

int Server::port(Listener l) const {
    const auto& ep = endpoints_[static_cast<int>(l)];
    return ep ? ep->port : 0;
}

void Server::stop() {
    for (auto& ep : endpoints_) {
        if (!ep) continue;
        ep->http->stop();
        if (ep->thread.joinable()) ep->thread.join();
    }
}

Server::~Server() {
    stop();
}

} // namespace qv::devserver
