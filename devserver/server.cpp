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

constexpr std::size_t kMaxWorkers = 4096;
// The request head: all header lines together (the HTTP library only limits each line, to 8 KiB,
// and answers a longer one with 400, which the error handler turns into 431).
constexpr std::size_t kMaxHeaderBytes = 8192, kMaxHeaderCount = 100;
constexpr int kIdleSeconds = 5, kReadSeconds = 5, kWriteSeconds = 5;

Result<Address> parse_address(std::string_view text) {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos)
        return fail(errors::New("address " + std::string(text) + " is not HOST:PORT"));
    std::string host(text.substr(0, colon));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host.empty()) host = "127.0.0.1";
    std::string_view port_text = text.substr(colon + 1);
    int port = -1;
    auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc{} || p != port_text.data() + port_text.size() || port < 0 || port > 65535)
        return fail(errors::New("address " + std::string(text) + " has no valid port"));
    return Address{std::move(host), port};
}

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

std::string usage() {
    // The built-in ports and prefixes are the client's, so that it finds the platform unset.
    using namespace defaults;
    const std::string reader = std::to_string(kReaderPort), bootstrap = std::to_string(kBootstrapPort);
    return R"(Usage: quorvane-devserver [options]

A local development platform for quorvane-cli: the users, things, HTTP adapter, message reader,
bootstrap and certificates services in one process, with the state in memory (or in a database file).

Options:
  --listen HOST:PORT            users, things and HTTP adapter (default 127.0.0.1:9000)
  --reader-listen HOST:PORT     message reader (default 127.0.0.1:)" +
           reader + R"()
  --bootstrap-listen HOST:PORT  bootstrap service (default 127.0.0.1:)" +
           bootstrap + R"()
  --certs-listen HOST:PORT|off  certificates service (default 127.0.0.1:8203)
                                A port of 0 picks a free port.
  --tls-cert FILE               serve the base address over HTTPS with this certificate (PEM)
  --tls-key FILE                ... and this private key (PEM)
  --data FILE                   keep the state in the database FILE (SQLite); every acknowledged change
                                is on disk. A JSON state file of earlier versions is imported once and
                                kept as FILE.json-backup. Without --data the state is in a temporary
                                database removed at exit.
  --max-body BYTES              largest request body accepted (default 67108864); larger ones get 413
  --workers N                   connections served at once (default 128); idle ones close after 5 s
  --users-prefix P              path prefix of the users service (default none)
  --things-prefix P             path prefix of the things service (default none)
  --http-prefix P               path prefix of the HTTP adapter (default )" +
           std::string(kHTTPAdapterPrefix) + R"()
  --bootstrap-prefix P          path prefix of the bootstrap service (default )" +
           std::string(kBootstrapPrefix) + R"()
                                Requests are accepted with or without their prefix.
  --quiet                       no access log on standard error
  --help                        this text

Point the client at it with: quorvane-cli -m http://127.0.0.1:9000 ...
)";
}

Result<ServerOptions> parse_options(std::span<const std::string_view> args) {
    ServerOptions o;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view a = args[i];
        std::string name(a), value;
        bool has_value = false;
        if (auto eq = a.find('='); a.starts_with("--") && eq != std::string_view::npos) {
            name = std::string(a.substr(0, eq));
            value = std::string(a.substr(eq + 1));
            has_value = true;
        }
        if (name == "--help" || name == "-h") {
            o.help = true;
            continue;
        }
        if (name == "--quiet") {
            o.access_log = false;
            continue;
        }
        auto take = [&]() -> Result<std::string> {
            if (has_value) return value;
            if (i + 1 >= args.size()) return fail(errors::New("option " + name + " needs a value"));
            return std::string(args[++i]);
        };
        auto address = [&](Address& out) -> Error {
            auto v = take();
            if (!v) return v.error();
            auto addr = parse_address(*v);
            if (!addr) return addr.error();
            out = *addr;
            return {};
        };
        auto text = [&](std::string& out) -> Error {
            auto v = take();
            if (!v) return v.error();
            out = *v;
            return {};
        };
        Error err;
        if (name == "--listen")
            err = address(o.base);
        else if (name == "--reader-listen")
            err = address(o.reader);
        else if (name == "--bootstrap-listen")
            err = address(o.bootstrap);
        else if (name == "--certs-listen") {
            auto v = take();
            if (!v) return fail(v.error());
            if (*v == "off")
                o.certs.reset();
            else if (auto addr = parse_address(*v))
                o.certs = *addr;
            else
                return fail(addr.error());
        } else if (name == "--tls-cert")
            err = text(o.tls_cert);
        else if (name == "--tls-key")
            err = text(o.tls_key);
        else if (name == "--data")
            err = text(o.platform.data_file);
        else if (name == "--users-prefix")
            err = text(o.platform.prefixes.users);
        else if (name == "--things-prefix")
            err = text(o.platform.prefixes.things);
        else if (name == "--http-prefix")
            err = text(o.platform.prefixes.http);
        else if (name == "--bootstrap-prefix")
            err = text(o.platform.prefixes.bootstrap);
        else if (name == "--max-body" || name == "--workers") {
            auto v = take();
            if (!v) return fail(v.error());
            std::size_t n = 0;
            auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
            const bool workers = name == "--workers";
            if (ec != std::errc{} || p != v->data() + v->size() || n == 0 || (workers && n > kMaxWorkers))
                return fail(errors::New(workers ? "--workers needs a number from 1 to 4096"
                                                : "--max-body needs a positive number of bytes"));
            (workers ? o.workers : o.max_body) = n;
        } else {
            return fail(errors::New("unknown option " + std::string(a) + " (see --help)"));
        }
        if (err) return fail(err);
    }
    if (o.tls_cert.empty() != o.tls_key.empty())
        return fail(errors::New("--tls-cert and --tls-key go together"));
    return o;
}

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
