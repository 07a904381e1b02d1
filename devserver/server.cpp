#include "devserver/server.h"

#include "pkg/text/text.h"

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <thread>
#include <unistd.h>
#include <vector>

namespace qv::devserver {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Limits of a request head: its target (414 past it), all its header lines together and their
// number (431 past them).
constexpr std::size_t kMaxTarget = 8192, kMaxHeaderBytes = 8192, kMaxHeaderCount = 100;
// What the parser reads of a head before it gives up: room for both limits, so that the answer can
// say which one was passed.
constexpr std::size_t kHeadLimit = kMaxTarget + kMaxHeaderBytes + 1024;
// Chunk extensions mean nothing here; a long one is refused.
constexpr std::size_t kMaxChunkExtension = 1024;
// The input buffer of a connection, which a head or a chunk header line has to fit.
constexpr std::size_t kBufferSize = 64 * 1024;
// A connection with no request under way closes after kIdle. A request head has kHead from its
// first byte; a body, and a response, kHead and their size at kMinRate; nothing may stall for kIdle
// in a body either. After a refusal the rest of the request is read and dropped (at most kMaxDrain
// bytes, for kLinger), so that closing does not reset the connection before the client has read
// the answer.
constexpr auto kIdle = kIdleConnection, kHead = 10s, kLinger = 1s;
constexpr std::uint64_t kMinRate = 64 * 1024;
constexpr std::size_t kMaxDrain = 1 << 20;

Clock::duration transfer_time(std::uint64_t bytes) {
    return kHead + std::chrono::seconds(bytes / kMinRate);
}

// Control characters in a logged path become '?', so a request cannot forge log lines.
std::string printable(std::string_view s) {
    std::string out(s.substr(0, 512));
    for (char& ch : out)
        if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) ch = '?';
    return out;
}

std::string_view view(beast::string_view s) {
    return {s.data(), s.size()};
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// A query key or value decoded: %XX as its byte, '+' as a blank; a '%' without two hex digits stays.
std::string query_decode(std::string_view s) {
    return *text::percent_decode(s, text::Percent::Query);
}

// The parameters of a query, decoded; of a repeated key the first value counts.
void parse_query(std::string_view q, std::map<std::string, std::string>& out) {
    while (!q.empty()) {
        const auto amp = q.find('&');
        const std::string_view piece = q.substr(0, amp);
        q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
        if (piece.empty()) continue;
        const auto eq = piece.find('=');
        out.emplace(query_decode(piece.substr(0, eq)),
                    eq == std::string_view::npos ? std::string() : query_decode(piece.substr(eq + 1)));
    }
}

bool served_method(bhttp::verb v) {
    switch (v) {
    case bhttp::verb::get:
    case bhttp::verb::head:
    case bhttp::verb::post:
    case bhttp::verb::put:
    case bhttp::verb::patch:
    case bhttp::verb::delete_:
    case bhttp::verb::options:
        return true;
    default:
        return false;
    }
}

const char* refusal_text(int status) {
    switch (status) {
    case 413:
        return "request body too large";
    case 414:
        return "request URI too long";
    case 431:
        return "request headers too large";
    case 501:
        return "method not implemented";
    case 505:
        return "HTTP version not supported";
    default:
        return "malformed request";
    }
}

} // namespace

namespace {

// The event loops, one thread each. A connection stays on the loop that accepted it, and its
// requests are handled there, on that thread: nothing is handed from thread to thread and no loop
// is shared, so no lock is taken on the way. A request that waits (for a group commit, say) holds
// only its own loop; a connection waiting for its request holds none.
struct Loops {
    explicit Loops(std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            loops.push_back(std::make_unique<asio::io_context>(1));
            guards.emplace_back(loops.back()->get_executor());
        }
    }
    // Where the next connection goes, in turn (called on the accepting loop only).
    asio::io_context& next() { return *loops[turn++ % loops.size()]; }
    std::vector<std::unique_ptr<asio::io_context>> loops;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
    std::size_t turn = 0;
};

// One listening address: what its connections need to know.
struct Listening {
    Listening(Loops& l, Listener k) : kind(k), loops(l), acceptor(*l.loops[0]), retry(*l.loops[0]) {}
    Listener kind;
    Loops& loops;
    Platform* platform = nullptr;
    ssl::context* tls = nullptr; // null: plain HTTP
    std::size_t max_body = 0;
    bool log = true;
    tcp::acceptor acceptor;
    asio::steady_timer retry; // after a failed accept (out of descriptors), before the next
    int port = 0;

    void write_log(std::string_view method, std::string_view path, int status, Clock::duration took) const {
        if (!log) return;
        char dur[32];
        std::snprintf(dur, sizeof dur, "%.1fms", std::chrono::duration<double, std::milli>(took).count());
        // The path only: the query, headers and body (tokens, keys, passwords) are never logged.
        std::string line = std::string("devserver: ") + listener_name(kind) + " " + printable(method) + " " +
                           printable(path) + " " + std::to_string(status) + " " + dur + "\n";
        [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
    }
};

using Parser = bhttp::request_parser<bhttp::string_body>;

// One connection: requests are read, answered and written one after the other, so pipelined requests
// are answered in order. Every wait has its deadline (the stream closes the socket when it passes);
// a request the parser refuses is answered with its status and the connection then closes.
template <class Stream> class Session : public std::enable_shared_from_this<Session<Stream>> {
  public:
    static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

    template <class... Args>
    Session(const Listening& l, Args&&... args) : stream_(std::forward<Args>(args)...), l_(l) {}

    void start() {
        if constexpr (kTls) {
            lowest().expires_after(kHead);
            stream_.async_handshake(ssl::stream_base::server,
                                    [self = this->shared_from_this()](beast::error_code ec) {
                                        if (!ec) self->next();
                                    });
        } else {
            next();
        }
    }

  private:
    beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }

    // Waits for the next request: kIdle for its first byte (unless a pipelined one is buffered).
    void next() {
        parser_.emplace();
        parser_->header_limit(kHeadLimit);
        parser_->body_limit(l_.max_body);
        parser_->on_chunk_header(chunk_check_);
        method_ = "-";
        path_ = "-";
        if (buffer_.size() > 0) return read_head();
        lowest().expires_after(kIdle);
        stream_.async_read_some(buffer_.prepare(4096),
                                [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
                                    if (ec) return self->close();
                                    self->buffer_.commit(n);
                                    self->read_head();
                                });
    }

    void read_head() {
        started_ = Clock::now();
        lowest().expires_after(kHead);
        bhttp::async_read_header(
            stream_, buffer_, *parser_,
            [self = this->shared_from_this()](beast::error_code ec, std::size_t) { self->on_head(ec); });
    }

    void on_head(beast::error_code ec) {
        if (ec) return refuse_after(ec);
        const auto& req = parser_->get();
        method_ = std::string(view(req.method_string()));
        const std::string_view target = view(req.target());
        path_ = std::string(target.substr(0, target.find('?')));
        std::size_t head = 0, count = 0;
        for (const auto& f : req) {
            head += f.name_string().size() + f.value().size() + 4;
            ++count;
        }
        int status = 0;
        if (req.version() != 10 && req.version() != 11)
            status = 505;
        else if (target.size() > kMaxTarget)
            status = 414;
        else if (head > kMaxHeaderBytes || count > kMaxHeaderCount)
            status = 431;
        else if (!served_method(req.method()))
            status = 501;
        if (status != 0) return refuse(status);
        if (parser_->is_done()) return serve();
        const auto length = parser_->content_length();
        deadline_ = Clock::now() + transfer_time(length ? *length : l_.max_body);
        if (req.version() == 11 && beast::iequals(req[bhttp::field::expect], "100-continue")) {
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            lowest().expires_after(kHead);
            return asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                                     [self = this->shared_from_this()](beast::error_code e, std::size_t) {
                                         if (e) return self->close();
                                         self->read_body();
                                     });
        }
        read_body();
    }

    void read_body() {
        if (parser_->is_done()) return serve();
        lowest().expires_at(std::min(Clock::now() + kIdle, deadline_));
        bhttp::async_read_some(stream_, buffer_, *parser_,
                               [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                                   if (ec) return self->refuse_after(ec);
                                   self->read_body();
                               });
    }

    // After a failed read: a refusal of the parser is answered, anything else (the peer gone, a
    // deadline passed, which has closed the socket already) ends the connection.
    void refuse_after(beast::error_code ec) {
        if (ec.category() != bhttp::make_error_code(bhttp::error::end_of_stream).category() ||
            ec == bhttp::error::end_of_stream)
            return close();
        if (ec == bhttp::error::body_limit) return refuse(413);
        // Past the limit in the request line is a long target; past it in the header lines (the
        // request line has been read then), a long head.
        if (ec == bhttp::error::header_limit) return refuse(parser_->get().target().empty() ? 414 : 431);
        // A well-formed version that is not 1.0 or 1.1 (the parser knows no other) is not supported;
        // any other fault of the request line is a malformed request.
        if (ec == bhttp::error::bad_version) {
            const auto data = buffer_.cdata();
            const std::string_view seen(static_cast<const char*>(data.data()), data.size());
            const std::string_view line = seen.substr(0, seen.find("\r\n"));
            const std::string_view version = line.substr(line.rfind(' ') + 1);
            if (version.size() == 8 && version.starts_with("HTTP/") && is_digit(version[5]) &&
                version[6] == '.' && is_digit(version[7]) && line.find(' ') != line.rfind(' '))
                return refuse(505);
        }
        refuse(400);
    }

    void serve() {
        const auto& req = parser_->get();
        const bool head = req.method() == bhttp::verb::head;
        const std::string_view target = view(req.target());
        const auto q = target.find('?');
        Call c{.method = head ? std::string_view("GET") : view(req.method_string()),
               .path = target.substr(0, q),
               .authorization = view(req[bhttp::field::authorization]),
               .content_type = view(req[bhttp::field::content_type]),
               .body = req.body()};
        if (q != std::string_view::npos) parse_query(target.substr(q + 1), c.query);
        Reply r;
        try {
            r = l_.platform->handle(l_.kind, c);
        } catch (const std::exception&) {
            r = error_reply(500, "internal error");
        }
        res_ = {};
        res_.version(req.version());
        res_.result(static_cast<unsigned>(r.status));
        for (auto& [k, v] : r.headers)
            res_.insert(k, v);
        if (!r.body.empty()) res_.set(bhttp::field::content_type, "application/json");
        res_.body() = std::move(r.body);
        res_.keep_alive(req.keep_alive());
        res_.prepare_payload();
        if (head) res_.body().clear(); // the length of the body that GET would get, and no body
        write(!req.keep_alive());
    }

    // Answers with the status and closes: what follows the refused request cannot be read as a request.
    void refuse(int status) {
        res_ = {};
        res_.version(11);
        res_.result(static_cast<unsigned>(status));
        res_.set(bhttp::field::content_type, "application/json");
        res_.body() = json::serialize(json::object{{"error", refusal_text(status)}});
        res_.keep_alive(false);
        res_.prepare_payload();
        write(true);
    }

    void write(bool close_after) {
        l_.write_log(method_, path_, static_cast<int>(res_.result_int()), Clock::now() - started_);
        close_after_ = close_after;
        lowest().expires_after(transfer_time(res_.body().size()));
        bhttp::async_write(stream_, res_,
                           [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                               if (ec) return self->close();
                               if (self->close_after_) return self->finish();
                               self->next();
                           });
    }

    // Closes after an answer: the rest of the input is read and dropped for a moment first.
    void finish() {
        lowest().expires_after(kLinger);
        if constexpr (kTls) {
            stream_.async_shutdown([self = this->shared_from_this()](beast::error_code) { self->close(); });
        } else {
            beast::error_code ignored;
            lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
            drain();
        }
    }

    void drain() {
        stream_.async_read_some(asio::buffer(scratch_),
                                [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
                                    self->drained_ += n;
                                    if (ec || self->drained_ > kMaxDrain) return self->close();
                                    self->drain();
                                });
    }

    void close() { lowest().close(); }

    Stream stream_;
    const Listening& l_;
    beast::flat_buffer buffer_{kBufferSize};
    std::optional<Parser> parser_;
    std::function<void(std::uint64_t, beast::string_view, beast::error_code&)> chunk_check_ =
        [](std::uint64_t, beast::string_view extensions, beast::error_code& ec) {
            if (extensions.size() > kMaxChunkExtension) ec = bhttp::error::bad_chunk_extension;
        };
    bhttp::response<bhttp::string_body> res_;
    std::string method_, path_;
    Clock::time_point started_, deadline_;
    bool close_after_ = false;
    std::size_t drained_ = 0;
    char scratch_[4096];
};

void accept(Listening& l) {
    l.acceptor.async_accept(l.loops.next(), [&l](beast::error_code ec, tcp::socket sock) {
        if (ec == asio::error::operation_aborted) return; // stopping
        if (ec) {
            // Out of descriptors, most likely: try again shortly instead of spinning.
            l.retry.expires_after(50ms);
            l.retry.async_wait([&l](beast::error_code e) {
                if (!e) accept(l);
            });
            return;
        }
        beast::error_code ignored;
        // Small answers go out at once instead of waiting for the peer's delayed ACK.
        sock.set_option(tcp::no_delay(true), ignored);
        if (l.tls != nullptr)
            std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(l, std::move(sock), *l.tls)
                ->start();
        else
            std::make_shared<Session<beast::tcp_stream>>(l, std::move(sock))->start();
        accept(l);
    });
}

// Binds and listens (SO_REUSEADDR alone: unlike SO_REUSEPORT it never lets two servers share a
// listening port unnoticed), with the system's backlog so that a burst of connections is not dropped.
Error listen_on(Listening& l, const Address& a) {
    beast::error_code ec;
    tcp::resolver resolver(l.acceptor.get_executor());
    auto found = resolver.resolve(a.host, std::to_string(a.port), tcp::resolver::passive, ec);
    if (!ec && found.empty()) ec = asio::error::host_not_found;
    if (!ec) {
        const tcp::endpoint ep = found.begin()->endpoint();
        l.acceptor.open(ep.protocol(), ec);
        if (!ec) l.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) l.acceptor.bind(ep, ec);
        if (!ec) l.acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (!ec) l.port = l.acceptor.local_endpoint(ec).port();
    }
    if (!ec) return {};
    return errors::New(std::string("cannot listen on ") + a.host + ":" + std::to_string(a.port) +
                       " for the " + listener_name(l.kind) + " service: " + ec.message() +
                       " (is another server using the port? see --help to move it)");
}

} // namespace

struct Server::Runtime {
    explicit Runtime(std::size_t threads) : loops(threads) {}
    std::unique_ptr<ssl::context> tls;
    Loops loops;
    std::unique_ptr<Listening> listeners[4];
    std::vector<std::thread> threads;
};

Result<std::unique_ptr<Server>> Server::start(ServerOptions opts) {
    std::unique_ptr<Server> s(new Server());
    auto platform = Platform::open(opts.platform);
    if (!platform) return fail(platform.error());
    s->platform_ = std::move(*platform);
    s->rt_ = std::make_unique<Runtime>(std::max<std::size_t>(opts.workers, 1));
    Runtime& rt = *s->rt_;

    if (!opts.tls_cert.empty()) {
        rt.tls = std::make_unique<ssl::context>(ssl::context::tls_server);
        beast::error_code ec;
        rt.tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                                ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                            ec);
        if (!ec) rt.tls->use_certificate_chain_file(opts.tls_cert, ec);
        if (!ec) rt.tls->use_private_key_file(opts.tls_key, ssl::context::pem, ec);
        if (ec)
            return fail(
                errors::New("cannot load the TLS certificate " + opts.tls_cert + " or key " + opts.tls_key));
    }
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
        auto l = std::make_unique<Listening>(rt.loops, w.kind);
        l->platform = s->platform_.get();
        l->tls = w.kind == Listener::Base ? rt.tls.get() : nullptr;
        l->max_body = opts.max_body;
        l->log = opts.access_log;
        if (Error e = listen_on(*l, *w.addr)) return fail(e);
        rt.listeners[static_cast<int>(w.kind)] = std::move(l);
    }
    for (auto& l : rt.listeners)
        if (l) accept(*l);
    for (auto& loop : rt.loops.loops)
        rt.threads.emplace_back([&loop] { loop->run(); });
    return s;
}

int Server::port(Listener l) const {
    const Listening* listening = rt_ ? rt_->listeners[static_cast<int>(l)].get() : nullptr;
    return listening != nullptr ? listening->port : 0;
}

void Server::stop() {
    if (!rt_) return;
    for (auto& loop : rt_->loops.loops)
        loop->stop();
    for (auto& t : rt_->threads)
        t.join();
    rt_->threads.clear();
}

Server::~Server() {
    stop();
    // The connections go with the runtime, before the platform that they answer from.
    rt_.reset();
}

} // namespace qv::devserver
