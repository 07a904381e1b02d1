/*
 * Runs loopback HTTP servers for tests at three levels: one scripted through httplib, one that
 * writes fixed bytes to plain sockets, and one that listens without accepting. In the scripted
 * server, httplib's threads turn each request into a RecordedRequest and pass it to answer(),
 * which records it, picks a handler under the mutex and runs it after unlocking. The raw server
 * handles one connection at a time on its own thread, and a pipe wakes that thread to stop it.
 * Setup errors fail the test but do not throw: the port stays -1 and no thread starts, which the
 * destructors allow for.
 */
#include "tests/support/server.h"

#include "pkg/text/text.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <chrono>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qv::test {

using text::iequals;

namespace {

// The captured reply is copied out on each call, so one route can answer any number of requests.
Handler constant(Reply reply) {
    return [reply = std::move(reply)](const RecordedRequest&) { return reply; };
}

} // namespace

// Without a '?', find() gives npos and substr() returns the whole target.
std::string RecordedRequest::path() const {
    return target.substr(0, target.find('?'));
}

// Splits at the first '?' only: "/a?b=c?d" gives "b=c?d". A target ending in '?' gives "", the
// same as one without a query.
std::string RecordedRequest::query() const {
    auto q = target.find('?');
    return q == std::string::npos ? std::string() : target.substr(q + 1);
}

// A header sent with an empty value gives an empty string and an absent one nullopt, so a test can
// tell them apart.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return std::nullopt;
}

Reply json_reply(int status, std::string body) {
    return Reply{
        .status = status, .headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
}

RecordingServer::RecordingServer(ServerOptions opts)
    : tls_(opts.tls), default_(constant(Reply{.status = 404})) {
    if (tls_) {
        if (opts.cert.cert.empty()) {
            // Held as a member because the directory has to outlast this constructor.
            cert_dir_ = std::make_unique<TempDir>();
            cert_ = make_self_signed_cert(cert_dir_->path());
        } else {
            cert_ = opts.cert;
        }
        server_ = std::make_unique<httplib::SSLServer>(cert_.cert.c_str(), cert_.key.c_str());
    } else {
        server_ = std::make_unique<httplib::Server>();
    }
    if (!server_->is_valid()) {
        ADD_FAILURE() << "cannot set up the test server";
        return;
    }
    // Idle kept-alive connections are dropped after a second, so stopping never waits long.
    server_->set_keep_alive_timeout(1);
    // Runs on httplib's worker threads, possibly several at once, so shared state is touched only
    // inside answer(), under its lock.
    auto handle = [this](const httplib::Request& in, httplib::Response& out) {
        RecordedRequest req{in.method, in.target, in.version, {}, in.body};
        req.headers.assign(in.headers.begin(), in.headers.end());
        Reply reply = answer(req);
        out.status = reply.status;
        // set_header() adds rather than replaces, so a reply can repeat a header name.
        for (const auto& [k, v] : reply.headers)
            out.set_header(k, v);
        // Assigned directly because set_content() would also replace the Content-Type taken from
        // reply.headers.
        out.body = std::move(reply.body);
    };
    // One catch-all handler per method; HEAD is served by the GET route.
    server_->Get(".*", handle);
    server_->Post(".*", handle);
    server_->Put(".*", handle);
    server_->Patch(".*", handle);
    server_->Delete(".*", handle);
    server_->Options(".*", handle);

    // Always a free port: tests never take a fixed one, so they run beside anything else.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) {
        ADD_FAILURE() << "cannot listen on a free port of 127.0.0.1";
        port_ = -1;
        return;
    }
    // The socket listens already; the thread only accepts. Wait until it runs, as stop() does
    // nothing before that.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The thread is joinable only if setup succeeded. Joining here, before the members are destroyed,
// keeps a running handler from using routes_ or mu_ after they are gone.
RecordingServer::~RecordingServer() {
    if (thread_.joinable()) {
        server_->stop();
        thread_.join();
    }
}

std::string RecordingServer::url() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::string RecordingServer::localhost_url() const {
    return std::string(tls_ ? "https" : "http") + "://localhost:" + std::to_string(port_);
}

void RecordingServer::on(std::string method, std::string path, Reply reply) {
    on(std::move(method), std::move(path), constant(std::move(reply)));
}

void RecordingServer::on(std::string method, std::string path, Handler handler) {
    std::lock_guard lock(mu_);
    // Must come before the push below, which moves from method and path while this lambda reads
    // them. Paths are compared as written, so "/things" and "/things?limit=5" are separate routes
    // and both stay.
    std::erase_if(routes_, [&](const Route& r) { return r.method == method && r.path == path; });
    routes_.push_back(Route{std::move(method), std::move(path), std::move(handler)});
}

void RecordingServer::otherwise(Reply reply) {
    otherwise(constant(std::move(reply)));
}

void RecordingServer::otherwise(Handler handler) {
    std::lock_guard lock(mu_);
    default_ = std::move(handler);
}

// The handler is copied under the lock but called without it, so it may itself call on() or
// requests(), which take the same non-recursive mutex, and a slow one does not hold up other
// requests.
Reply RecordingServer::answer(const RecordedRequest& req) {
    Handler handler;
    {
        std::lock_guard lock(mu_);
        requests_.push_back(req);
        handler = default_;
        // A route naming the whole target goes before one naming only the path.
        const Route* found = nullptr;
        // With routes "/things" and "/things?limit=5", the target "/things?limit=5" may first find
        // the path route, but the search goes on and the full match replaces it. The target
        // "/things?limit=9" keeps the path route.
        for (const auto& r : routes_) {
            if (r.method != req.method) continue;
            if (r.path == req.target && r.path.find('?') != std::string::npos) {
                found = &r;
                break;
            }
            if (found == nullptr && r.path == req.path()) found = &r;
        }
        // Copied while still locked, since found points into routes_, which on() may change as
        // soon as the lock is released.
        if (found != nullptr) handler = found->handler;
    }
    return handler(req);
}

std::vector<RecordedRequest> RecordingServer::requests() const {
    std::lock_guard lock(mu_);
    return requests_;
}

RecordedRequest RecordingServer::only_request() const {
    // One snapshot serves both the count and the list in the message, so they agree even if
    // another request arrives meanwhile.
    auto reqs = requests();
    if (reqs.size() != 1) {
        std::string seen;
        for (const auto& r : reqs)
            seen += "\n  " + r.method + " " + r.target;
        ADD_FAILURE() << "expected exactly one request, the server got " << reqs.size() << seen;
        // ADD_FAILURE() does not end the test, so something must be returned; front() of an empty
        // vector would be undefined.
        return {};
    }
    return reqs.front();
}

void RecordingServer::clear_requests() {
    std::lock_guard lock(mu_);
    requests_.clear();
}

int unused_port() {
    // The kernel picks a free port for a socket that binds but never listens. The socket stays open
    // until the process ends: a connection to the port is refused, and no other program on the
    // machine (a test running beside this one) can take the port in the meantime.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zero initialisation leaves the port at 0, which asks for any free one; getsockname() reads
    // back the choice.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = -1;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    else if (fd >= 0)
        close(fd);
    if (port < 0) ADD_FAILURE() << "cannot find an unused port";
    return port;
}

// --- SilentServer ---

SilentServer::SilentServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // With no accept(), connections stay in the backlog: a client connects and sends, then waits
    // for an answer.
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 64) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ADD_FAILURE() << "cannot set up the silent test server";
        return;
    }
    port_ = ntohs(addr.sin_port);
}

SilentServer::~SilentServer() {
    if (fd_ >= 0) close(fd_);
}

std::string SilentServer::url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

// --- RawServer ---

RawServer::RawServer(std::string response) : RawServer(std::vector<std::string>{std::move(response)}) {}

RawServer::RawServer(std::vector<std::string> responses) : responses_(std::move(responses)) {
    // Keeps responses_ non-empty, so size() - 1 in serve() cannot wrap around. An empty list thus
    // means closing each connection without sending a byte.
    if (responses_.empty()) responses_.emplace_back();
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listen_fd_, 16) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        pipe2(stop_pipe_, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "cannot set up the raw test server";
        return;
    }
    port_ = ntohs(addr.sin_port);
    // Started last, when the descriptors and responses it uses are ready. A client connecting
    // before serve() runs waits in the backlog.
    thread_ = std::thread([this] { serve(); });
}

RawServer::~RawServer() {
    if (thread_.joinable()) {
        // The byte is never read, so the pipe stays readable and ends every later wait too: first
        // one inside handle(), then the one in serve(). The descriptors are closed only after the
        // join because the thread polls them.
        char c = 'x';
        (void)!write(stop_pipe_[1], &c, 1);
        thread_.join();
    }
    for (int fd : {listen_fd_, stop_pipe_[0], stop_pipe_[1]})
        if (fd >= 0) close(fd);
}

std::string RawServer::url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

std::vector<std::string> RawServer::requests() const {
    std::lock_guard lock(mu_);
    return requests_;
}

namespace {

// Waits until fd is readable or the stop pipe is written; false on stop or after the time limit.
bool wait_readable(int fd, int stop_fd, int timeout_ms) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    int n = poll(fds, 2, timeout_ms);
    // A stop wins even when fd is readable as well. A hang-up on fd also counts as readable, and
    // the read that follows reports it.
    return n > 0 && fds[1].revents == 0;
}

// The Content-Length of a request's header block, or 0.
std::size_t content_length(std::string_view head) {
    // The first "\r\n" found ends the request line, so the search begins with the first header.
    std::size_t pos = 0;
    while ((pos = head.find("\r\n", pos)) != std::string_view::npos) {
        pos += 2;
        // The last line has no "\r\n" after it; the count is then huge and substr() cuts it to the
        // end of head.
        std::string_view line = head.substr(pos, head.find("\r\n", pos) - pos);
        constexpr std::string_view name = "content-length:";
        if (line.size() > name.size() && iequals(line.substr(0, name.size()), name))
            return std::strtoull(std::string(line.substr(name.size())).c_str(), nullptr, 10);
    }
    return 0;
}

} // namespace

void RawServer::serve() {
    for (std::size_t n = 0;; ++n) {
        if (!wait_readable(listen_fd_, stop_pipe_[0], -1)) return;
        int conn = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) continue;
        // With two responses, connections 0, 1, 2 and 3 get entries 0, 1, 1 and 1.
        handle(conn, responses_[std::min(n, responses_.size() - 1)]);
        close(conn);
    }
}

void RawServer::handle(int conn, const std::string& response) {
    constexpr std::size_t limit = std::size_t{64} << 20;
    constexpr int idle_ms = 5000; // a client that stops sending is given up on
    std::string req;
    // npos means the end of the headers has not been seen, so the total size is still unknown.
    std::size_t want = std::string::npos;
    char buf[65536];
    while (req.size() < limit && (want == std::string::npos || req.size() < want)) {
        // On a stop, a silent client or end of input, what has arrived so far is still recorded.
        if (!wait_readable(conn, stop_pipe_[0], idle_ms)) break;
        ssize_t got = read(conn, buf, sizeof buf);
        if (got <= 0) break;
        req.append(buf, static_cast<std::size_t>(got));
        if (want == std::string::npos) {
            // Searches all of req each time, since the blank line may be split between two reads.
            // If it starts at offset 50 and Content-Length is 12, want is 50 + 4 + 12 = 66.
            auto end = req.find("\r\n\r\n");
            if (end != std::string::npos)
                want = end + 4 + content_length(std::string_view(req).substr(0, end));
        }
    }
    {
        std::lock_guard lock(mu_);
        requests_.push_back(req);
    }
    for (std::size_t sent = 0; sent < response.size();) {
        // MSG_NOSIGNAL makes a client that has already gone an error here instead of a SIGPIPE
        // that would kill the test program. send() may take only part of the bytes, hence the
        // loop.
        ssize_t put = send(conn, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
        if (put <= 0) return;
        sent += static_cast<std::size_t>(put);
    }
    // Half-close, then wait for the client to close its side, so unread input never turns the
    // close into a reset that could discard the response.
    shutdown(conn, SHUT_WR);
    while (wait_readable(conn, stop_pipe_[0], idle_ms) && read(conn, buf, sizeof buf) > 0) {}
}

} // namespace qv::test
