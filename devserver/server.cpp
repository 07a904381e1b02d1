#include "devserver/server.h"

#include "pkg/text/text.h"

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sys/resource.h>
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
// Empty lines before a request line are ignored, up to this many bytes of them.
constexpr std::size_t kMaxBlankLines = 1024;
// The input buffer of a connection, which a head or a chunk header line has to fit, and what one
// read of a head asks for.
constexpr std::size_t kBufferSize = 64 * 1024, kReadSize = 4096;
// Descriptors: each event loop holds three (its epoll instance, its wake-up event and its timer);
// kSpareDescriptors stay free for the store's files and the log while connections take the rest.
constexpr std::size_t kLoopDescriptors = 3, kSpareDescriptors = 32;
// While no connection can be accepted (at the limit of open files), accepting waits this long
// before it tries again.
constexpr auto kAcceptPause = 50ms;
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
    // At most 512 bytes are kept, so a very long path cannot fill the log.
    std::string out(s.substr(0, 512));
    // The cast keeps bytes from 0x80 up, which may be negative as char, from counting as control
    // characters.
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

bool is_hex(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_alnum(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// RFC 3986's unreserved and sub-delims characters.
bool is_uri_plain(char c) {
    return is_alnum(c) || std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

// A field name or transfer coding: RFC 9110's token characters.
bool is_tchar(char c) {
    return is_alnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// "%XX" at s[i]: a percent sign and two hex digits.
bool pct_encoded_at(std::string_view s, std::size_t i) {
    return i + 2 < s.size() && s[i] == '%' && is_hex(s[i + 1]) && is_hex(s[i + 2]);
}

// A request target of RFC 3986's characters only, each '%' followed by two hex digits: raw bytes
// (UTF-8 included) are not routed.
bool valid_target(std::string_view t) {
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (t[i] == '%') {
            if (!pct_encoded_at(t, i)) return false;
            i += 2;
        } else if (!is_uri_plain(t[i]) && std::string_view(":@/?#[]").find(t[i]) == std::string_view::npos) {
            return false;
        }
    }
    return true;
}

// A Host value: uri-host [ ":" port ], the host a name of RFC 3986's characters or a bracketed IP
// literal. Empty is allowed (a target without an authority).
bool valid_host(std::string_view h) {
    std::string_view port;
    if (h.starts_with('[')) {
        const auto close = h.find(']');
        if (close == std::string_view::npos || close == 1) return false;
        for (char c : h.substr(1, close - 1))
            if (!is_uri_plain(c) && c != ':') return false;
        const std::string_view rest = h.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') return false;
        port = rest.empty() ? rest : rest.substr(1);
    } else {
        const auto colon = h.find(':');
        const std::string_view name = h.substr(0, colon);
        for (std::size_t i = 0; i < name.size(); ++i) {
            if (name[i] == '%' && pct_encoded_at(name, i))
                i += 2;
            else if (!is_uri_plain(name[i]))
                return false;
        }
        if (colon != std::string_view::npos) port = h.substr(colon + 1);
    }
    return std::all_of(port.begin(), port.end(), is_digit);
}

// How a request's head says its body is framed, by RFC 9112's rules where the parser is more
// lenient: 0 when it can be read (a length, or chunked as the one and final coding), 400 when the
// framing cannot be trusted (Transfer-Encoding with Content-Length, on HTTP/1.0, not ending in
// chunked, chunked twice, a malformed list), 501 for a coding before chunked (none is implemented).
struct Framing {
    int status = 0;
    const char* text = nullptr;
};

Framing check_framing(const bhttp::fields& fields, unsigned version) {
    bool coded = false, length = false, malformed = false;
    std::vector<std::string_view> codings;
    bool last_has_parameters = false;
    for (const auto& f : fields) {
        if (f.name() == bhttp::field::content_length) length = true;
        if (f.name() != bhttp::field::transfer_encoding) continue;
        coded = true;
        std::string_view list = view(f.value());
        while (!list.empty()) {
            const auto comma = list.find(',');
            std::string_view item = list.substr(0, comma);
            list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
            const auto semi = item.find(';');
            std::string_view name = item.substr(0, semi);
            while (!name.empty() && (name.front() == ' ' || name.front() == '\t'))
                name.remove_prefix(1);
            while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
                name.remove_suffix(1);
            if (name.empty() && semi == std::string_view::npos) continue; // an empty element of the list
            if (name.empty() || !std::all_of(name.begin(), name.end(), is_tchar)) malformed = true;
            codings.push_back(name);
            last_has_parameters = semi != std::string_view::npos;
        }
    }
    if (!coded) return {};
    if (length) return {400, "Transfer-Encoding with Content-Length"};
    if (version != 11) return {400, "Transfer-Encoding on HTTP/1.0"};
    if (malformed || codings.empty() || !beast::iequals(codings.back(), "chunked") || last_has_parameters)
        return {400, "the body's final transfer coding is not chunked"};
    for (std::size_t i = 0; i + 1 < codings.size(); ++i)
        if (beast::iequals(codings[i], "chunked")) return {400, "chunked more than once"};
    if (codings.size() > 1) return {501, "transfer coding not implemented"};
    return {};
}

// Exactly one Host line on HTTP/1.1, at most one on HTTP/1.0, and a well-formed value.
bool valid_host_lines(const bhttp::fields& fields, unsigned version) {
    int count = 0;
    bool valid = true;
    for (const auto& f : fields)
        if (f.name() == bhttp::field::host) {
            ++count;
            valid = valid && valid_host(view(f.value()));
        }
    return valid && count <= 1 && (count == 1 || version != 11);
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
    case 408:
        return "request body too slow";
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
    // Makes the loops with everything each holds (its descriptors among them) at once, so that none
    // is made later, when the descriptors may have run out.
    Error add(std::size_t n) {
        try {
            for (std::size_t i = 0; i < n; ++i) {
                loops.push_back(std::make_unique<asio::io_context>(1));
                asio::steady_timer made_now(*loops.back()); // creates the loop's reactor
                guards.emplace_back(loops.back()->get_executor());
            }
        } catch (const std::exception& e) {
            return errors::New("cannot make " + std::to_string(n) + " event loops: " + e.what());
        }
        return {};
    }
    // Where the next connection goes, in turn (called on the accepting loop only).
    asio::io_context& next() { return *loops[turn++ % loops.size()]; }
    std::vector<std::unique_ptr<asio::io_context>> loops;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
    std::size_t turn = 0;
};

void log_line(const std::string& line) {
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
}

// What every listener shares: the connections open, by client address, and the request bodies held.
struct Limits {
    std::size_t max_connections = 0; // all listeners together; accepting waits at it
    std::size_t client_connections = 0;
    std::size_t body_memory = 0;
    std::uint64_t body_min_rate = 0;
    Clock::duration body_window{};
    std::atomic<std::size_t> connections{0}, body_bytes{0};
    std::mutex mu; // guards by_client
    std::map<asio::ip::address, std::size_t> by_client;
    std::atomic<bool> paused{false}; // accepting waits for descriptors (said once on the log)
};

// A connection counted in the limits while it lives; over() when its address holds too many.
class Admission {
  public:
    Admission(Limits& l, const asio::ip::address& a) : l_(l), address_(a) {
        ++l_.connections;
        std::lock_guard g(l_.mu);
        over_ = ++l_.by_client[address_] > l_.client_connections;
    }
    ~Admission() {
        --l_.connections;
        std::lock_guard g(l_.mu);
        if (auto it = l_.by_client.find(address_); it != l_.by_client.end() && --it->second == 0)
            l_.by_client.erase(it);
    }
    Admission(const Admission&) = delete;
    Admission& operator=(const Admission&) = delete;
    bool over() const { return over_; }

  private:
    Limits& l_;
    asio::ip::address address_;
    bool over_ = false;
};

// The bytes of one request body counted in the memory that all bodies may hold together.
class BodyCharge {
  public:
    explicit BodyCharge(Limits& l) : l_(l) {}
    ~BodyCharge() { release(); }
    BodyCharge(const BodyCharge&) = delete;
    BodyCharge& operator=(const BodyCharge&) = delete;
    // Whether `more` bytes would fit besides what every body holds now.
    bool fits(std::uint64_t more) const { return l_.body_bytes.load() + more <= l_.body_memory; }
    // Counts the body at its new size; false when all bodies together are then past the cap.
    bool hold(std::size_t size) {
        if (size <= held_) return true;
        const std::size_t total = l_.body_bytes.fetch_add(size - held_) + (size - held_);
        held_ = size;
        return total <= l_.body_memory;
    }
    void release() {
        l_.body_bytes -= held_;
        held_ = 0;
    }

  private:
    Limits& l_;
    std::size_t held_ = 0;
};

// One listening address: what its connections need to know.
struct Listening {
    Listening(Loops& l, Listener k) : kind(k), loops(l), acceptor(*l.loops[0]), retry(*l.loops[0]) {}
    Listener kind;
    Loops& loops;
    Limits* limits = nullptr;
    Platform* platform = nullptr;
    ssl::context* tls = nullptr; // null: plain HTTP
    std::size_t max_body = 0;
    bool log = true;
    tcp::acceptor acceptor;
    asio::steady_timer retry; // while out of descriptors, before the next accept
    int port = 0;

    void write_log(std::string_view method, std::string_view path, int status, Clock::duration took) const {
        if (!log) return;
        char dur[32];
        std::snprintf(dur, sizeof dur, "%.1fms", std::chrono::duration<double, std::milli>(took).count());
        // The path only: the query, headers and body (tokens, keys, passwords) are never logged.
        log_line(std::string("devserver: ") + listener_name(kind) + " " + printable(method) + " " +
                 printable(path) + " " + std::to_string(status) + " " + dur + "\n");
    }
};

using Parser = bhttp::request_parser<bhttp::string_body>;

// One connection: requests are read, answered and written one after the other, so pipelined requests
// are answered in order. Every wait has its deadline (the stream closes the socket when it passes);
// a request that is refused is answered with its status and the connection then closes. The head
// is read whole and checked by RFC 9112's rules before the parser takes it; the body is read by
// the parser under a floor of its rate and a cap of the memory all bodies hold.
template <class Stream> class Session : public std::enable_shared_from_this<Session<Stream>> {
  public:
    static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

    template <class... Args>
    Session(const Listening& l, const asio::ip::address& peer, Args&&... args)
        : stream_(std::forward<Args>(args)...), l_(l), admission_(*l.limits, peer), charge_(*l.limits),
          window_timer_(stream_.get_executor()) {}

    void start() {
        if constexpr (kTls) {
            lowest().expires_after(kHead);
            stream_.async_handshake(ssl::stream_base::server,
                                    [self = this->shared_from_this()](beast::error_code ec) {
                                        if (!ec) self->begin();
                                    });
        } else {
            begin();
        }
    }

  private:
    beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }

    std::string_view seen() const {
        const auto data = buffer_.cdata();
        return {static_cast<const char*>(data.data()), data.size()};
    }

    void begin() {
        started_ = Clock::now();
        if (admission_.over()) return refuse(503, "too many connections from this address");
        next();
    }

    // Waits for the next request: kIdle for its first byte (unless a pipelined one is buffered).
    void next() {
        parser_.emplace();
        parser_->header_limit(kHeadLimit);
        parser_->body_limit(l_.max_body);
        parser_->on_chunk_header(chunk_check_);
        charge_.release();
        ++request_;
        in_body_ = too_slow_ = false;
        method_ = "-";
        path_ = "-";
        if (buffer_.size() > 0) return begin_head();
        lowest().expires_after(kIdle);
        stream_.async_read_some(buffer_.prepare(kReadSize),
                                [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
                                    if (ec) return self->close();
                                    self->buffer_.commit(n);
                                    self->begin_head();
                                });
    }

    void begin_head() {
        started_ = Clock::now();
        head_deadline_ = started_ + kHead;
        scanned_ = blank_ = 0;
        scan_head();
    }

    // Reads until the head is whole (kHead from its first byte): empty lines before the request line
    // are dropped, a line that ends in a bare LF is refused, and so is a head past the limit.
    void scan_head() {
        std::string_view data = seen();
        while (scanned_ == 0 && data.starts_with("\r\n")) {
            if ((blank_ += 2) > kMaxBlankLines) return refuse(400);
            buffer_.consume(2);
            data = seen();
        }
        for (; scanned_ < data.size(); ++scanned_) {
            if (data[scanned_] != '\n') continue;
            if (scanned_ == 0 || data[scanned_ - 1] != '\r') return refuse(400, "line ends in a bare LF");
            if (scanned_ >= 3 && data.substr(scanned_ - 3, 4) == "\r\n\r\n") return parse_head(scanned_ + 1);
        }
        // Past the limit in the request line is a long target; past it in the header lines, a long head.
        if (data.size() > kHeadLimit) return refuse(data.find("\r\n") == std::string_view::npos ? 414 : 431);
        lowest().expires_at(head_deadline_);
        stream_.async_read_some(buffer_.prepare(kReadSize),
                                [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
                                    if (ec) return self->close();
                                    self->buffer_.commit(n);
                                    self->scan_head();
                                });
    }

    // The whole head, `size` bytes at the start of the buffer, to the parser.
    void parse_head(std::size_t size) {
        const std::string_view head = seen().substr(0, size);
        // A header line that starts with a blank continues the line before it (obsolete folding),
        // or comes between the request line and the first header: both refused.
        if (head.find("\r\n ") != std::string_view::npos || head.find("\r\n\t") != std::string_view::npos)
            return refuse(400, "folded header line");
        beast::error_code ec;
        try {
            parser_->put(asio::buffer(head.data(), head.size()), ec);
        } catch (const std::exception&) { // the body's room could not be reserved
            return refuse(503, "too many request bodies in flight");
        }
        if (!ec && !parser_->is_header_done()) ec = bhttp::error::need_more;
        if (ec) return refuse_after(ec);
        buffer_.consume(size);
        on_head();
    }

    void on_head() {
        const auto& req = parser_->get();
        method_ = std::string(view(req.method_string()));
        const std::string_view target = view(req.target());
        path_ = std::string(target.substr(0, target.find('?')));
        std::size_t head = 0, count = 0;
        for (const auto& f : req) {
            head += f.name_string().size() + f.value().size() + 4;
            ++count;
        }
        Framing refusal;
        if (req.version() != 10 && req.version() != 11)
            refusal = {505};
        else if (target.size() > kMaxTarget)
            refusal = {414};
        else if (head > kMaxHeaderBytes || count > kMaxHeaderCount)
            refusal = {431};
        else if (Framing f = check_framing(req, req.version()); f.status != 0)
            refusal = f;
        else if (!valid_host_lines(req, req.version()))
            refusal = {400, "missing, repeated or malformed Host"};
        else if (!valid_target(target))
            refusal = {400, "request target outside RFC 3986"};
        else if (!served_method(req.method()))
            refusal = {501};
        if (refusal.status != 0) return refuse(refusal.status, refusal.text ? refusal.text : "");
        if (parser_->is_done()) return serve();
        const auto length = parser_->content_length();
        if (length && !charge_.fits(*length)) return refuse(503, "too many request bodies in flight");
        deadline_ = Clock::now() + transfer_time(length ? *length : l_.max_body);
        if (req.version() == 11 && beast::iequals(req[bhttp::field::expect], "100-continue")) {
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            lowest().expires_after(kHead);
            return asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                                     [self = this->shared_from_this()](beast::error_code e, std::size_t) {
                                         if (e) return self->close();
                                         self->start_body();
                                     });
        }
        start_body();
    }

    void start_body() {
        in_body_ = true;
        // A body that is all in the buffer already (a small one sent with its head) needs no window.
        const auto rest = parser_->content_length_remaining();
        if (l_.limits->body_min_rate > 0 && !(rest && *rest <= buffer_.size())) open_window();
        read_body();
    }

    // The body's next window: by its end the body must have brought the floor's worth of bytes, or
    // all of its rest when that is less; otherwise the read is cut and the answer is 408.
    void open_window() {
        const double seconds = std::chrono::duration<double>(l_.limits->body_window).count();
        window_need_ = static_cast<std::uint64_t>(
            std::min(static_cast<double>(l_.limits->body_min_rate) * seconds, 1e18));
        if (const auto rest = parser_->content_length_remaining())
            window_need_ = std::min(window_need_, *rest);
        window_got_ = 0;
        window_timer_.expires_after(l_.limits->body_window);
        window_timer_.async_wait([self = this->shared_from_this(), request = request_](beast::error_code ec) {
            if (ec || request != self->request_ || !self->in_body_) return;
            if (self->window_got_ >= self->window_need_) return self->open_window();
            self->too_slow_ = true;
            beast::error_code ignored;
            self->lowest().socket().cancel(ignored);
        });
    }

    void read_body() {
        if (too_slow_) return refuse(408);
        if (parser_->is_done()) {
            in_body_ = false;
            window_timer_.cancel();
            return serve();
        }
        lowest().expires_at(std::min(Clock::now() + kIdle, deadline_));
        bhttp::async_read_some(stream_, buffer_, *parser_,
                               [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
                                   if (self->too_slow_) return self->refuse(408);
                                   if (ec) return self->refuse_after(ec);
                                   self->window_got_ += n;
                                   if (!self->charge_.hold(self->parser_->get().body().size()))
                                       return self->refuse(503, "too many request bodies in flight");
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
            const std::string_view seen = this->seen();
            const std::string_view line = seen.substr(0, seen.find("\r\n"));
            const std::string_view version = line.substr(line.rfind(' ') + 1);
            if (version.size() == 8 && version.starts_with("HTTP/") && is_digit(version[5]) &&
                version[6] == '.' && is_digit(version[7]) && line.find(' ') != line.rfind(' '))
                return refuse(505);
        }
        refuse(400);
    }

    void serve() {
        auto& req = parser_->get();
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
        // The body is done with: its memory goes back before the answer is written.
        std::string().swap(req.body());
        charge_.release();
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

    // Answers with the status and closes: what follows the refused request cannot be read as a
    // request. The text says why (by default, what the status means).
    void refuse(int status, std::string_view why = {}) {
        in_body_ = false;
        window_timer_.cancel();
        res_ = {};
        res_.version(11);
        res_.result(static_cast<unsigned>(status));
        res_.set(bhttp::field::content_type, "application/json");
        res_.body() = json::serialize(json::object{{"error", why.empty() ? refusal_text(status) : why}});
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

    // The window's timer goes too: it would keep the session, and its place in the limits, alive.
    void close() {
        window_timer_.cancel();
        lowest().close();
    }

    Stream stream_;
    const Listening& l_;
    Admission admission_;
    BodyCharge charge_;
    asio::steady_timer window_timer_;
    beast::flat_buffer buffer_{kBufferSize};
    std::optional<Parser> parser_;
    std::function<void(std::uint64_t, beast::string_view, beast::error_code&)> chunk_check_ =
        [](std::uint64_t, beast::string_view extensions, beast::error_code& ec) {
            if (extensions.size() > kMaxChunkExtension) ec = bhttp::error::bad_chunk_extension;
        };
    bhttp::response<bhttp::string_body> res_;
    std::string method_ = "-", path_ = "-";
    Clock::time_point started_, head_deadline_, deadline_;
    std::size_t scanned_ = 0, blank_ = 0; // of the head: bytes looked at, empty lines dropped
    std::uint64_t request_ = 0;           // which request of the connection (for the window's timer)
    std::uint64_t window_need_ = 0, window_got_ = 0;
    bool in_body_ = false, too_slow_ = false, close_after_ = false;
    std::size_t drained_ = 0;
    char scratch_[4096];
};

void accept(Listening& l);

// No connection can be taken now (at the limit of open files): accepting waits a moment, and the
// clients wait in the listening queue meanwhile.
void pause_accepting(Listening& l) {
    if (!l.limits->paused.exchange(true))
        log_line("devserver: out of open files (" + std::to_string(l.limits->connections.load()) +
                 " connections): accepting waits until connections close\n");
    l.retry.expires_after(kAcceptPause);
    l.retry.async_wait([&l](beast::error_code e) {
        if (!e) accept(l);
    });
}

void accept(Listening& l) {
    if (l.limits->connections.load() >= l.limits->max_connections) return pause_accepting(l);
    l.acceptor.async_accept(l.loops.next(), [&l](beast::error_code ec, tcp::socket sock) {
        if (ec == asio::error::operation_aborted) return; // stopping
        if (ec) return pause_accepting(l);                // out of descriptors, most likely
        if (l.limits->paused.exchange(false)) log_line("devserver: accepting connections again\n");
        beast::error_code ignored;
        // Small answers go out at once instead of waiting for the peer's delayed ACK.
        sock.set_option(tcp::no_delay(true), ignored);
        const auto peer = sock.remote_endpoint(ec);
        if (!ec) {
            if (l.tls != nullptr)
                std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(l, peer.address(),
                                                                                std::move(sock), *l.tls)
                    ->start();
            else
                std::make_shared<Session<beast::tcp_stream>>(l, peer.address(), std::move(sock))->start();
        }
        accept(l);
    });
}

// Binds and listens (SO_REUSEADDR alone: unlike SO_REUSEPORT it never lets two servers share a
// listening port unnoticed), with the system's backlog so that a burst of connections is not dropped.
Error listen_on(Listening& l, const Address& a, std::string_view option) {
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
    // The way out: the option that moves the address, and the free port that is always at hand.
    const std::string opt(option);
    return errors::New(std::string("cannot listen on ") + a.host + ":" + std::to_string(a.port) +
                       " for the " + listener_name(l.kind) + " service: " + ec.message() + " (move it with " +
                       opt + " HOST:PORT, or take a free port with " + opt + " " + a.host + ":0" +
                       (l.kind == Listener::Certs ? ", or turn it off with " + opt + " off)" : ")"));
}

// The limit of open files (soft), and how many are open now (0 when /proc cannot say).
std::size_t descriptor_limit() {
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
    return static_cast<std::size_t>(r.rlim_cur);
}

std::size_t open_descriptors() {
    std::error_code ec;
    std::size_t n = 0;
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec))
        ++n;
    return n;
}

// Runs a loop until it is stopped: a handler that throws is logged (its connection is dropped with
// it) and the loop goes on.
void run_loop(asio::io_context& loop) {
    for (;;) {
        try {
            loop.run();
            return;
        } catch (const std::exception& e) {
            log_line(std::string("devserver: error in an event loop (its connection is dropped): ") +
                     printable(e.what()) + "\n");
        } catch (...) {
            log_line("devserver: error in an event loop (its connection is dropped)\n");
        }
    }
}

} // namespace

struct Server::Runtime {
    std::unique_ptr<ssl::context> tls;
    Limits limits;
    Loops loops;
    std::unique_ptr<Listening> listeners[4];
    std::vector<std::thread> threads;
};

Result<std::unique_ptr<Server>> Server::start(ServerOptions opts) {
    std::unique_ptr<Server> s(new Server());
    auto platform = Platform::open(opts.platform);
    if (!platform) return fail(platform.error());
    s->platform_ = std::move(*platform);
    s->rt_ = std::make_unique<Runtime>();
    Runtime& rt = *s->rt_;

    // The loops are made now, with room left for connections, or the start fails here: never later,
    // when a connection would need a loop that cannot be made.
    const std::size_t workers = std::max<std::size_t>(opts.workers, 1), limit = descriptor_limit();
    const std::size_t needed = open_descriptors() + workers * kLoopDescriptors + 4 + 2 * kSpareDescriptors;
    if (needed > limit)
        return fail(errors::New("--workers " + std::to_string(workers) + " needs " + std::to_string(needed) +
                                " open files, but the limit is " + std::to_string(limit) +
                                " (raise it with ulimit -n, or give fewer --workers)"));
    if (Error e = rt.loops.add(workers)) return fail(e);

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
    rt.limits.client_connections = std::max<std::size_t>(opts.client_connections, 1);
    rt.limits.body_memory = std::max(opts.body_memory, opts.max_body);
    rt.limits.body_min_rate = opts.body_min_rate;
    rt.limits.body_window = std::max<Clock::duration>(opts.body_window, 1ms);
    struct Want {
        Listener kind;
        std::optional<Address> addr;
        const char* option; // the option that sets the address
    };
    const Want wants[] = {{Listener::Base, opts.base, "--listen"},
                          {Listener::Reader, opts.reader, "--reader-listen"},
                          {Listener::Bootstrap, opts.bootstrap, "--bootstrap-listen"},
                          {Listener::Certs, opts.certs, "--certs-listen"}};
    // Every address is tried, so that one message names all that cannot be taken.
    std::string taken;
    for (const Want& w : wants) {
        if (!w.addr) continue;
        auto l = std::make_unique<Listening>(rt.loops, w.kind);
        l->limits = &rt.limits;
        l->platform = s->platform_.get();
        l->tls = w.kind == Listener::Base ? rt.tls.get() : nullptr;
        l->max_body = opts.max_body;
        l->log = opts.access_log;
        if (Error e = listen_on(*l, *w.addr, w.option)) {
            taken += (taken.empty() ? "" : "\n") + e.text();
            continue;
        }
        rt.listeners[static_cast<int>(w.kind)] = std::move(l);
    }
    if (!taken.empty()) return fail(errors::New(taken));
    // Connections take what is left of the limit but a spare few.
    const std::size_t open = open_descriptors();
    rt.limits.max_connections = limit > open + kSpareDescriptors ? limit - open - kSpareDescriptors : 1;
    for (auto& l : rt.listeners)
        if (l) accept(*l);
    try {
        for (auto& loop : rt.loops.loops)
            rt.threads.emplace_back([&loop] { run_loop(*loop); });
    } catch (const std::exception& e) {
        return fail(errors::New(std::string("cannot start the worker threads: ") + e.what()));
    }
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
