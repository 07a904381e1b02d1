// The benchmark's server: serves fixed bodies from memory and answers the bulk creation of things,
// over plain blocking sockets with one thread per connection, so that its own cost stays far below
// the client's.
//
//   GET  /nN/things?...              the things page things_N.json
//   GET  /pagedN/things?offset=O&limit=L  a page of a listing of N things made up on the spot
//   GET  /channels/nN/messages       the messages page messages_N.json
//   GET  /.../version                {"service":"things","version":"0.14.0"}
//   POST /.../things/bulk            201 {"things":[{"id":..,"name":..,"key":..},..]}, one per name sent
//   POST /sink/things/bulk           201 {"things":[]}: reads the request and answers almost nothing, so
//                                    that the client's peak memory is the one it had while sending
//
// Two listeners: the first answers "Expect: 100-continue" with "100 Continue"; the second never
// answers it (it waits for the body as a server that ignores the header does).
//
// Usage: qv-bench-server DATA_DIR PORT [NOEXPECT_PORT]   (port 0: any free port)
// Prints "ready PORT NOEXPECT_PORT" on standard output once both listen.
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sstream>
#include <string>
#include <string_view>
#include <strings.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// Answers HTTP requests from JSON pages that are read into memory once at the start. main loads
// the pages, opens both listeners and runs an accept_loop on each; every accepted connection gets
// a detached thread in serve, which reads one request after another and picks the answer by method
// and path. The loaded pages are shared by reference between all threads without a lock, which
// holds because nothing changes them after loading. What does change, the receive buffer and the
// id counter, belongs to a single connection. A request's body is read in full before its answer
// is sent, so that the next request starts at the right byte.
struct Data {
    std::map<std::string, std::string> things;   // "nN" -> body
    std::map<std::string, std::string> messages; // "nN" -> body
};

std::string read_file(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// Picks files by name: "things_1000.json" is 16 characters, less 7 for the prefix and 5 for
// ".json" leaves "1000", stored as "n1000", the form used in the request paths. Other files are
// passed over. A directory that cannot be opened throws.
Data load(const std::filesystem::path& dir) {
    Data d;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        std::string name = e.path().filename().string();
        auto take = [&](std::string_view prefix, std::map<std::string, std::string>& into) {
            if (!name.starts_with(prefix) || !name.ends_with(".json")) return;
            std::string n = name.substr(prefix.size(), name.size() - prefix.size() - 5);
            into["n" + n] = read_file(e.path());
        };
        take("things_", d.things);
        take("messages_", d.messages);
    }
    return d;
}

// send may take just part of the data, so the loop moves on by what was accepted until nothing is
// left. An interrupted call is repeated; any other error gives false, and MSG_NOSIGNAL makes a
// closed peer such an error instead of a signal.
bool send_all(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// Sends head and body separately, which spares copying a large page. The Content-Length tells the
// client where the answer ends, as the connection stays open. The reason must be short: snprintf
// returns the length it wanted, and that is used as the number of bytes to send from the 256-byte
// array.
bool respond(int fd, int status, std::string_view reason, std::string_view body) {
    char head[256];
    int len =
        std::snprintf(head, sizeof head,
                      "HTTP/1.1 %d %.*s\r\nContent-Type: application/json\r\nContent-Length: %zu\r\n\r\n",
                      status, static_cast<int>(reason.size()), reason.data(), body.size());
    return send_all(fd, head, static_cast<std::size_t>(len)) && send_all(fd, body.data(), body.size());
}

// A deterministic UUID-shaped identifier from a counter (splitmix64), cheap to make.
void put_uuid(std::string& out, std::uint64_t seed) {
    // Each step of the mix can be undone, so different inputs give different outputs.
    auto mix = [](std::uint64_t z) {
        z += 0x9e3779b97f4a7c15ULL;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    };
    // One seed uses an even input and the odd one after it, so two neighbouring seeds share none:
    // seed 1 takes 2 and 3, seed 2 takes 4 and 5.
    std::uint64_t a = mix(seed * 2), b = mix(seed * 2 + 1);
    static constexpr char hex[] = "0123456789abcdef";
    char u[36];
    int k = 0;
    for (int i = 0; i < 32; ++i) {
        // Hyphens go in before hex digits 8, 12, 16 and 20, which gives the 8-4-4-4-12 grouping:
        // 32 digits and 4 hyphens fill the 36 characters. Digits 0 to 15 come from a and the rest
        // from b, lowest four bits first.
        if (i == 8 || i == 12 || i == 16 || i == 20) u[k++] = '-';
        std::uint64_t w = i < 16 ? a : b;
        u[k++] = hex[(w >> ((i % 16) * 4)) & 15];
    }
    out.append(u, 36);
}

bool is_ws(char c) {
    return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

// Echoes one created thing for every "name" member of the request: the name's literal is copied
// as it came (escapes included), with a fresh id and key.
std::string bulk_answer(std::string_view req, std::uint64_t& counter) {
    std::string out;
    // Just a starting size; the string grows when it is not enough. A thing sent as {"name":"x"}
    // is 12 characters and comes back as 101.
    out.reserve(req.size() * 4 + 64);
    out += "{\"things\":[";
    bool first = true;
    std::size_t pos = 0;
    constexpr std::string_view key = "\"name\"";
    while ((pos = req.find(key, pos)) != std::string_view::npos) {
        pos += key.size();
        while (pos < req.size() && is_ws(req[pos]))
            ++pos;
        // Without a colon the match was a string value that happens to be "name", as in
        // {"key":"name"}, and the search goes on behind it.
        if (pos >= req.size() || req[pos] != ':') continue;
        ++pos;
        while (pos < req.size() && is_ws(req[pos]))
            ++pos;
        // A value that is not a string, such as null, gets no thing in the answer.
        if (pos >= req.size() || req[pos] != '"') continue;
        std::size_t start = pos++;
        // A backslash is skipped together with the character after it, so the escaped quote in
        // "a\"b" does not end the literal. That jump may pass the end of the text, hence the >= in
        // the check that follows.
        while (pos < req.size() && req[pos] != '"')
            pos += req[pos] == '\\' ? 2 : 1;
        if (pos >= req.size()) break;
        // Runs from the opening to the closing quote, both included, so it can be put into the
        // answer without quoting or escaping again.
        std::string_view lit = req.substr(start, pos + 1 - start);
        ++pos;
        if (!first) out += ',';
        first = false;
        out += "{\"id\":\"";
        put_uuid(out, counter);
        out += "\",\"name\":";
        out += lit;
        out += ",\"key\":\"";
        // The offset keeps the seeds of keys apart from those of ids for as long as the counter
        // stays below 2^40.
        put_uuid(out, counter + (1ULL << 40));
        out += "\"}";
        ++counter;
    }
    out += "]}";
    return out;
}

// Expects the head without its closing blank line. The search begins at the first line break, so
// the request line is not taken for a header. Names match in any case, the first match wins, and
// an absent header gives an empty view. The result points into head and must not outlive it.
std::string_view header_value(std::string_view head, std::string_view name) {
    std::size_t pos = 0;
    while ((pos = head.find("\r\n", pos)) != std::string_view::npos) {
        pos += 2;
        // The last line has no line break after it: find then gives npos, npos - pos is still a
        // huge count, and substr cuts it to the end of head.
        std::string_view line = head.substr(pos, head.find("\r\n", pos) - pos);
        if (line.size() > name.size() && line[name.size()] == ':' &&
            strncasecmp(line.data(), name.data(), name.size()) == 0) {
            std::string_view v = line.substr(name.size() + 1);
            while (!v.empty() && v.front() == ' ')
                v.remove_prefix(1);
            return v;
        }
    }
    return {};
}

// A page of a listing of N generated things: "/pagedN/things?offset=O&limit=L", for --all.
std::string paged_things(std::string_view path, std::string_view target) {
    std::uint64_t n = 0, offset = 0, limit = 0;
    std::string_view seg = path.substr(std::string_view("/paged").size());
    std::from_chars(seg.data(), seg.data() + seg.size(), n);
    const auto param = [&](std::string_view name, std::uint64_t& out) {
        const std::size_t at = target.find(name);
        if (at == std::string_view::npos) return;
        const char* p = target.data() + at + name.size();
        // Parsing stops at the first character that is no digit, such as the & before the next
        // parameter.
        std::from_chars(p, target.data() + target.size(), out);
    };
    param("offset=", offset);
    param("limit=", limit);
    std::string out = "{\"things\":[";
    for (std::uint64_t i = offset; i < n && i < offset + limit; ++i) {
        if (i != offset) out += ',';
        const std::string k = std::to_string(i);
        // Pads the number with zeros to the 12 digits of a UUID's last group: 42 gets ten zeros in
        // front. The std::min keeps the unsigned subtraction from wrapping when the number is
        // longer than that.
        out += "{\"id\":\"a1f3c2d4-0000-4000-8000-" +
               std::string(12 - std::min<std::size_t>(12, k.size()), '0') + k + "\",\"name\":\"thing-" + k +
               "\",\"key\":\"b2e4d6f8-1111-4111-9111-" +
               std::string(12 - std::min<std::size_t>(12, k.size()), '0') + k +
               "\",\"metadata\":{\"room\":\"lab-" + k + "\",\"floor\":" + std::to_string(i % 7) + "}}";
    }
    out += "],\"total\":" + std::to_string(n) + ",\"offset\":" + std::to_string(offset) +
           ",\"limit\":" + std::to_string(limit) + "}";
    return out;
}

// "/nN/things?..." -> "nN"; "/channels/nN/messages..." -> "nN"
std::string_view segment(std::string_view path, std::size_t index) {
    std::size_t pos = 1;
    for (std::size_t i = 0; i < index; ++i) {
        pos = path.find('/', pos);
        if (pos == std::string_view::npos) return {};
        ++pos;
    }
    std::size_t end = path.find_first_of("/?", pos);
    return path.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
}

// Handles one connection until the peer closes it or a transfer fails. It does not close fd; the
// thread in accept_loop does that after the return.
void serve(int fd, const Data& data, bool answer_expect) {
    // respond sends head and body in two calls; without TCP_NODELAY the kernel could hold back a
    // small body until the head is acknowledged.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Carries over bytes that arrived behind the current request, so the next head may already be
    // here, whole or in part, before recv is called.
    std::string buf;
    std::uint64_t counter = 1;
    char chunk[1 << 16];
    for (;;) {
        std::size_t head_end;
        while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
            ssize_t r = ::recv(fd, chunk, sizeof chunk, 0);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return;
            buf.append(chunk, static_cast<std::size_t>(r));
        }
        // A copy, because buf is cut right after this, while method, target, path and the header
        // values are views that must stay valid until the answer is sent.
        std::string head = buf.substr(0, head_end);
        buf.erase(0, head_end + 4);
        std::string_view h(head);
        std::string_view method = h.substr(0, h.find(' '));
        std::size_t t0 = method.size() + 1;
        std::string_view target = h.substr(t0, h.find(' ', t0) - t0);
        std::string_view path = target.substr(0, target.find('?'));

        std::size_t length = 0;
        std::string_view cl = header_value(h, "Content-Length");
        std::from_chars(cl.data(), cl.data() + cl.size(), length);
        std::string_view expect = header_value(h, "Expect");
        // Has to come before the body is read, since such a client may wait for this line before
        // it sends. The size is compared first because the view has no terminating null and
        // strncasecmp may read 12 characters.
        if (length > 0 && answer_expect && expect.size() == 12 &&
            strncasecmp(expect.data(), "100-continue", 12) == 0) {
            constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
            if (!send_all(fd, cont.data(), cont.size())) return;
        }
        std::string body = std::move(buf);
        // A moved-from string has no defined content, so it is emptied explicitly.
        buf.clear();
        // What goes beyond the stated length is the start of the next request: with a length of 10
        // and 25 bytes at hand, 15 go back to buf.
        if (body.size() > length) {
            buf = body.substr(length);
            body.resize(length);
        }
        body.reserve(length);
        while (body.size() < length) {
            // Asks for no more than what is still missing, so this read cannot take bytes of the
            // next request.
            ssize_t r = ::recv(fd, chunk, std::min(sizeof chunk, length - body.size()), 0);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return;
            body.append(chunk, static_cast<std::size_t>(r));
        }

        bool ok;
        // Must stand before the general bulk case, whose path ending it shares; the same goes for
        // /paged ahead of the general /things case.
        if (method == "POST" && path == "/sink/things/bulk") {
            ok = respond(fd, 201, "Created", R"({"things":[]})");
        } else if (method == "POST" && path.ends_with("/things/bulk")) {
            ok = respond(fd, 201, "Created", bulk_answer(body, counter));
        } else if (method == "GET" && path.ends_with("/version")) {
            ok = respond(fd, 200, "OK", R"({"service":"things","version":"0.14.0"})");
        } else if (method == "GET" && path.starts_with("/paged") && path.ends_with("/things")) {
            // The 7 is the length of "/things", which leaves "/pagedN". The target still carries
            // the query with offset and limit.
            ok = respond(fd, 200, "OK", paged_things(path.substr(0, path.size() - 7), target));
        } else if (method == "GET" && path.ends_with("/things")) {
            auto it = data.things.find(std::string(segment(path, 0)));
            ok = it != data.things.end() ? respond(fd, 200, "OK", it->second)
                                         : respond(fd, 404, "Not Found", R"({"error":"no such page"})");
        } else if (method == "GET" && path.starts_with("/channels/") && path.ends_with("/messages")) {
            auto it = data.messages.find(std::string(segment(path, 1)));
            ok = it != data.messages.end() ? respond(fd, 200, "OK", it->second)
                                           : respond(fd, 404, "Not Found", R"({"error":"no such page"})");
        } else {
            ok = respond(fd, 404, "Not Found", R"({"error":"not found"})");
        }
        if (!ok) return;
    }
}

// Listens on loopback alone and returns the socket, or -1 with bound left as it was. For port 0
// the kernel chooses the port, so bound is read back from the socket instead of taken from the
// argument.
int listen_on(int port, int& bound) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // Lets a restarted server bind the same port while connections of the previous one are still
    // in TIME_WAIT.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 128) != 0) {
        ::close(fd);
        return -1;
    }
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    bound = ntohs(a.sin_port);
    return fd;
}

void accept_loop(int lfd, const Data& data, bool answer_expect) {
    for (;;) {
        int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // An interrupted call, or a client that gave up before being accepted, concerns one
            // attempt, so the loop goes on. Any other error ends this listener's loop.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        // fd is captured by value, since the variable is gone by the next pass of the loop while
        // the detached thread lives on; from here the thread owns the socket and closes it.
        std::thread([fd, &data, answer_expect] {
            serve(fd, data, answer_expect);
            ::close(fd);
        }).detach();
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s DATA_DIR PORT [NOEXPECT_PORT]\n", argv[0]);
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    // Loaded before any socket listens, so no client can meet a partly filled set of pages.
    const Data data = load(argv[1]);
    int port = 0, noexpect_port = 0;
    int lfd = listen_on(std::atoi(argv[2]), port);
    int nfd = listen_on(argc > 3 ? std::atoi(argv[3]) : 0, noexpect_port);
    if (lfd < 0 || nfd < 0) {
        std::fprintf(stderr, "qv-bench-server: cannot listen on port %s: %s\n", argv[2],
                     std::strerror(errno));
        return 1;
    }
    std::printf("ready %d %d\n", port, noexpect_port);
    // Standard output to a pipe is buffered in blocks, so without the flush a script waiting for
    // the ready line would not receive it.
    std::fflush(stdout);
    // Each accept loop blocks, so the listener that ignores Expect gets a thread and the other one
    // runs on the main thread. The thread must be joined before its object is destroyed.
    std::thread other([&] { accept_loop(nfd, data, false); });
    accept_loop(lfd, data, true);
    other.join();
    return 0;
}
