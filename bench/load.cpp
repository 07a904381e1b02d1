// qv-load: load figures of quorvane-devserver, measured against a server it starts itself on free
// loopback ports. Every figure of one run comes from the same machine state; --repeat N runs the whole
// set N times and prints the min and max of each figure over the runs.
//
//   qv-load --server build/quorvane-devserver [--repeat 3] [--seconds 2] [--big 500000]
//
// Figures:
//   publish/s memory, durable  16 kept-alive clients publishing one-record packs for --seconds each,
//                              without and with --data; p50/p99 of the answers
//   kept-alive GET /users      one client, sequential requests on one connection: median
//   first page 5k, 500k        GET of the newest 100 messages of a 5,000 and a 500,000-message channel
//   users idle, under readers  GET /users alone, and while 16 clients page through the big channel
// Targets (checked at the end): durable >= memory / 5, kept-alive median < 5 ms, first page of 500k
// < 5x that of 5k, users under readers < 10x idle.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <httplib.h>
#include <map>
#include <optional>
#include <regex>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Starts a server child per storage mode, drives it over loopback HTTP and turns the timings into
// named figures, which are then held against targets. Control runs from main to one_run, which
// creates a Child, has setup make the user, thing and channels through the HTTP API, and passes
// the resulting Setup to publish, fill and median_get. The Setup must exist first, because the
// later requests use its token, key and channel ids. Each run yields one Figures map, and main
// reduces the maps to a minimum and maximum per name. A failed step comes back as an empty
// optional and ends the program with its log directory kept.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Takes the vector by value because it sorts it. The index is q times the size, rounded down: 21
// samples at 0.5 give 10.5, so v[10], the middle one. The cap at size - 1 matters for q = 1, which
// would otherwise index one past the end. No samples give 0.
double quantile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

// One server child with its standard error in a file; stopped (SIGTERM, then SIGKILL) when destroyed.
class Child {
  public:
    // Blocks until the server has printed its ports or about 30 seconds (600 polls of 50 ms) have
    // passed. Callers must check ok() before they use the ports, since a failed start is not
    // thrown.
    Child(const std::string& binary, const std::vector<std::string>& extra, const fs::path& dir) {
        // The counter gives each child of the process its own log name, so a later run does not
        // overwrite the log of an earlier one.
        log_ = (dir / ("server-" + std::to_string(++count_) + ".log")).string();
        std::vector<std::string> args = {binary,        "--listen",
                                         "127.0.0.1:0", "--reader-listen",
                                         "127.0.0.1:0", "--bootstrap-listen",
                                         "127.0.0.1:0", "--certs-listen",
                                         "off",         "--quiet"};
        args.insert(args.end(), extra.begin(), extra.end());
        // argv holds pointers into the strings of args, so args must not change from here until
        // posix_spawn has returned. The list needs the closing null pointer.
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 2, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // After a failed spawn the content of pid_ is not defined, so it is set back to -1, the
        // value that makes the wait loop and the destructor do nothing.
        if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        static const std::regex line(R"(base http://127\.0\.0\.1:(\d+), reader http://127\.0\.0\.1:(\d+))");
        for (int i = 0; i < 600 && pid_ > 0 && base_ == 0; ++i) {
            // The log is opened by the child, so it may not exist on the first polls. Text then
            // stays empty, the search finds nothing and the loop sleeps. Each poll reads the file
            // again from its start.
            std::FILE* f = std::fopen(log_.c_str(), "r");
            std::string text;
            if (f != nullptr) {
                char buf[4096];
                std::size_t n = 0;
                while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
                    text.append(buf, n);
                std::fclose(f);
            }
            std::smatch m;
            if (std::regex_search(text, m, line)) {
                base_ = std::stoi(m[1]);
                reader_ = std::stoi(m[2]);
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
    }
    ~Child() {
        // A pid of -1 must not reach kill, where it would address every process this user may
        // signal.
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        // Gives the server about 5 seconds (100 times 50 ms) to end by itself. The waitpid that
        // returns its pid also reaps it, so nothing is left to do after that return.
        for (int i = 0; i < 100; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        kill(pid_, SIGKILL);
        // This wait may block, as SIGKILL cannot be caught; it reaps the child so that no zombie
        // stays behind.
        waitpid(pid_, nullptr, 0);
    }
    // A copy would hold the same pid, and both destructors would signal and reap it.
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    bool ok() const { return base_ != 0; }
    int base() const { return base_; }
    int reader() const { return reader_; }

  private:
    static inline int count_ = 0;
    pid_t pid_ = -1;
    int base_ = 0, reader_ = 0;
    std::string log_;
};

// Makes a new connection holder per call; the threads of publish and of the readers each make
// their own, so that every simulated client has its own connection. Without TCP_NODELAY small
// requests could be held back by the kernel and distort the latencies.
std::unique_ptr<httplib::Client> client(int port) {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", port);
    c->set_keep_alive(true);
    c->set_tcp_nodelay(true);
    c->set_read_timeout(120, 0);
    return c;
}

// What the scenarios need on one server: a user's token, a thing's key and its channels.
struct Setup {
    std::string token, key;
    std::string channel; // the thing publishes here
    std::string small, big;
};

// Reads the new object's id from the Location header by cutting off as many characters as the
// prefix has: "/things/abc" with "/things/" gives "abc". No answer, or a status other than 201,
// gives an empty string, which callers take as failure.
std::string json_id(const httplib::Result& r, const char* prefix) {
    if (!r || r->status != 201) return {};
    std::string loc = r->get_header_value("Location");
    return loc.substr(std::strlen(prefix));
}

// Expects a server with no state yet, as one_run starts it: the listing further down takes the
// first thing it finds for the one created here.
std::optional<Setup> setup(int base) {
    auto c = client(base);
    const char* creds = R"({"email":"load@example.com","password":"load-password"})";
    // The answer is not looked at; whether the account works shows in the token request that
    // follows.
    c->Post("/users", creds, "application/json");
    auto tok = c->Post("/tokens", creds, "application/json");
    if (!tok || tok->status != 201) return std::nullopt;
    Setup s;
    auto at = tok->body.find("\"token\":\"");
    if (at == std::string::npos) return std::nullopt;
    // The 9 is the length of the searched text "token":" with its quotes, so the copy starts at
    // the token's first character and takes 64.
    s.token = tok->body.substr(at + 9, 64);
    httplib::Headers auth{{"Authorization", s.token}};
    s.key = "load-thing-key";
    if (json_id(c->Post("/things", auth, R"({"name":"load","key":"load-thing-key"})", "application/json"),
                "/things/")
            .empty())
        return std::nullopt;
    auto things = c->Get("/things?limit=1", auth);
    at = things ? things->body.find("\"id\":\"") : std::string::npos;
    if (at == std::string::npos) return std::nullopt;
    // 6 is the length of "id":" and 36 that of a UUID in text form.
    const std::string thing = things->body.substr(at + 6, 36);
    // Makes the three channels in turn and connects the thing to each, since the same thing key
    // later publishes to and reads from them. The pointers let one loop body fill three fields of
    // s.
    for (std::string* ch : {&s.channel, &s.small, &s.big}) {
        *ch = json_id(c->Post("/channels", auth, R"({"name":"load"})", "application/json"), "/channels/");
        if (ch->empty()) return std::nullopt;
        auto r = c->Post("/connect", auth,
                         R"({"channel_ids":[")" + *ch + R"("],"thing_ids":[")" + thing + R"("]})",
                         "application/json");
        if (!r || r->status != 200) return std::nullopt;
    }
    return s;
}

struct Throughput {
    double per_second = 0, p50 = 0, p99 = 0;
};

// Closed-loop load: a client sends its next request once the last is answered, so the rate follows
// from the latency. With 16 clients and 2 ms per answer it is about 16 / 0.002 = 8,000 a second.
// Of the Setup only key and channel are read, which is why main can call this with just those two
// filled in.
Throughput publish(int base, const Setup& s, double seconds, int clients) {
    std::atomic<bool> stop{false};
    // Sized before the threads start, so the outer vector does not move, and each thread appends
    // to its own element alone. That is why no lock is needed.
    std::vector<std::vector<double>> lat(static_cast<std::size_t>(clients));
    std::vector<std::thread> ts;
    const auto t0 = Clock::now();
    for (int i = 0; i < clients; ++i)
        ts.emplace_back([&, i] {
            auto c = client(base);
            httplib::Headers h{{"Authorization", s.key}};
            const std::string path = "/http/channels/" + s.channel + "/messages";
            // Relaxed order is enough, as the flag publishes no other data; the joins below make
            // the samples visible to this thread.
            while (!stop.load(std::memory_order_relaxed)) {
                auto t = Clock::now();
                auto r = c->Post(path, h, R"([{"n":"load","v":1}])", "application/senml+json");
                // Only accepted messages count, for the rate as well as the percentiles.
                if (r && r->status == 202) lat[static_cast<std::size_t>(i)].push_back(ms_since(t));
            }
        });
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto& t : ts)
        t.join();
    // Taken after the joins, because requests in flight when stop is set still finish and are
    // counted; dividing by the requested seconds would overstate the rate.
    const double elapsed = ms_since(t0) / 1000;
    std::vector<double> all;
    for (auto& v : lat)
        all.insert(all.end(), v.begin(), v.end());
    return {static_cast<double>(all.size()) / elapsed, quantile(all, 0.5), quantile(all, 0.99)};
}

// The median of `n` sequential GETs on one kept-alive connection, stopping early after `budget_ms`.
double median_get(int port, const std::string& path, const std::string& auth, int n, double budget_ms) {
    auto c = client(port);
    httplib::Headers h{{"Authorization", auth}};
    std::vector<double> v;
    const auto t0 = Clock::now();
    // The first three requests are made whatever the budget, so that a slow path still gives a
    // median. The budget is tested between requests, so one that has started runs to its end.
    for (int i = 0; i < n && (i < 3 || ms_since(t0) < budget_ms); ++i) {
        auto t = Clock::now();
        auto r = c->Get(path, h);
        if (r && r->status == 200) v.push_back(ms_since(t));
    }
    return quantile(v, 0.5);
}

// Sends the messages in packs of 1,000, the last one shorter: 2,500 messages go as 1000, 1000 and
// 500. Names and times run on across the packs, so each message is one second later than the one
// before it. Stops at the first pack not answered with 202.
bool fill(int base, const Setup& s, const std::string& channel, int messages) {
    auto c = client(base);
    httplib::Headers h{{"Authorization", s.key}};
    const int pack = 1000;
    for (int done = 0; done < messages; done += pack) {
        std::string body = "[";
        for (int i = 0; i < pack && done + i < messages; ++i)
            body += std::string(i ? "," : "") + R"({"n":"m)" + std::to_string(done + i) + R"(","v":)" +
                    std::to_string(i) + R"(,"t":)" + std::to_string(1600000000 + done + i) + "}";
        body += "]";
        auto r = c->Post("/http/channels/" + channel + "/messages", h, body, "application/senml+json");
        if (!r || r->status != 202) return false;
    }
    return true;
}

using Figures = std::map<std::string, double>;

std::optional<Figures> one_run(const std::string& server, const fs::path& dir, double seconds, int big) {
    Figures f;
    {
        // The braces around this part end the in-memory server before the durable one starts, so
        // the two do not compete for the machine.
        Child mem(server, {}, dir);
        if (!mem.ok()) return std::nullopt;
        auto s = setup(mem.base());
        if (!s) return std::nullopt;
        // Publishes go to s->channel, so the small and big channels hold exactly what fill puts
        // there. The names used as keys here are looked up again with at() in main, which throws
        // if one is missing.
        auto t = publish(mem.base(), *s, seconds, 16);
        f["publish/s memory"] = t.per_second;
        f["publish p50 ms memory"] = t.p50;
        f["publish p99 ms memory"] = t.p99;
        f["kept-alive GET /users ms"] = median_get(mem.base(), "/users", s->token, 2000, 2000);
        if (!fill(mem.base(), *s, s->small, 5000) || !fill(mem.base(), *s, s->big, big)) return std::nullopt;
        auto first = [&](const std::string& ch) {
            return median_get(mem.reader(), "/channels/" + ch + "/messages?offset=0&limit=100", s->key, 21,
                              20000);
        };
        f["first page ms 5k"] = first(s->small);
        f["first page ms 500k"] = first(s->big);
        f["users ms idle"] = median_get(mem.base(), "/users", s->token, 200, 2000);
        // 16 readers page through the big channel, 100 messages a page, from the newest on.
        std::atomic<bool> stop{false};
        std::atomic<long> pages{0};
        std::vector<std::thread> readers;
        for (int i = 0; i < 16; ++i)
            readers.emplace_back([&, i] {
                auto c = client(mem.reader());
                httplib::Headers h{{"Authorization", s->key}};
                // The 16 readers interleave: reader 3 asks for offsets 300, 1900, 3500 and so on,
                // 1600 being 16 pages of 100. The modulo wraps a reader back into the channel:
                // with 500,000 messages, 500,800 becomes 800. It needs big above zero, which main
                // ensures with its floor of 10,000.
                for (long off = i * 100L; !stop.load(); off = (off + 1600) % big) {
                    c->Get("/channels/" + s->big + "/messages?offset=" + std::to_string(off) + "&limit=100",
                           h);
                    ++pages;
                }
            });
        // Lets the readers connect and get going before the first measured request.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        f["users ms under 16 readers"] = median_get(mem.base(), "/users", s->token, 200, 3000);
        // The readers use stop, pages, s and mem by reference, so they must be joined before this
        // block ends. An early return between their start and the joins would also destroy
        // joinable threads, which terminates the program.
        stop = true;
        for (auto& t : readers)
            t.join();
        f["reader pages/s while measured"] = static_cast<double>(pages.load()) / 3.3;
    }
    {
        const fs::path data = dir / "durable";
        // All runs share dir, so the state of an earlier run is removed; setup would otherwise
        // meet that run's user and thing.
        fs::remove_all(data);
        fs::create_directories(data);
        Child durable(server, {"--data", (data / "state.db").string()}, dir);
        if (!durable.ok()) return std::nullopt;
        auto s = setup(durable.base());
        if (!s) return std::nullopt;
        auto t = publish(durable.base(), *s, seconds, 16);
        f["publish/s durable"] = t.per_second;
        f["publish p50 ms durable"] = t.p50;
        f["publish p99 ms durable"] = t.p99;
    }
    return f;
}

} // namespace

int main(int argc, char** argv) {
    const char* usage =
        "usage: qv-load --server PATH [--repeat N] [--seconds S] [--big MESSAGES]\n"
        "       qv-load --publish-to PORT --key KEY --channel ID [--clients N] [--seconds S]\n"
        "  (the second form prints the publishes a second of N kept-alive clients on a running server)\n"
        "  runs the figures N times (default 3), each publish phase S seconds (default 2),\n"
        "  the big channel holding MESSAGES (default 500000); exit 1 when a target is missed\n";
    // Looks for --help in a pass of its own, so it works at any position, even where the loop
    // below would read it as a value.
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--help") == 0) {
            std::fputs(usage, stdout);
            return 0;
        }
    std::string server;
    int repeat = 3, big = 500000;
    double seconds = 2;
    // --publish-to PORT --key K --channel C --clients N: only the publish figure, against a server
    // that runs already (the publish rows of bench/publish.py, beside wrk and simulate).
    int publish_to = 0, clients = 16;
    Setup given;
    // Options come as pairs, so the step is two and argv[i + 1] exists in the body. atoi and atof
    // give 0 for text that is no number, and the std::max calls lift that to the smallest allowed
    // value: "--seconds x" becomes 0.2.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--publish-to")
            publish_to = std::atoi(argv[i + 1]);
        else if (a == "--key")
            given.key = argv[i + 1];
        else if (a == "--channel")
            given.channel = argv[i + 1];
        else if (a == "--clients")
            clients = std::max(1, std::atoi(argv[i + 1]));
        else if (a == "--server")
            server = argv[i + 1];
        else if (a == "--repeat")
            repeat = std::max(1, std::atoi(argv[i + 1]));
        else if (a == "--seconds")
            seconds = std::max(0.2, std::atof(argv[i + 1]));
        else if (a == "--big")
            big = std::max(10000, std::atoi(argv[i + 1]));
    }
    // Port 0 stands for not given. This form starts no child and prints a bare number, which a
    // calling script can read directly.
    if (publish_to != 0) {
        auto t = publish(publish_to, given, seconds, clients);
        std::printf("%.1f\n", t.per_second);
        return 0;
    }
    if (server.empty()) {
        std::fputs(usage, stderr);
        return 2;
    }
    // A write to a connection that the server has closed then fails with an error instead of
    // ending this process.
    signal(SIGPIPE, SIG_IGN);
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/qv-load-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return 1;
    const fs::path dir = tmpl;
    std::vector<Figures> runs;
    for (int r = 0; r < repeat; ++r) {
        auto f = one_run(server, dir, seconds, big);
        // Leaves without removing dir, as the message sends the reader to the logs in it.
        if (!f) {
            std::fprintf(stderr, "qv-load: run %d failed (server logs in %s)\n", r + 1, dir.c_str());
            return 1;
        }
        runs.push_back(std::move(*f));
        std::fprintf(stderr, "qv-load: run %d of %d done\n", r + 1, repeat);
    }
    // Applies value to each run's figures and returns the smallest and largest result. The start
    // values lie far outside any figure, so the first run replaces both; repeat is at least 1, so
    // there is one.
    auto range = [&](auto value) {
        double lo = 1e300, hi = -1e300;
        for (const auto& f : runs) {
            double v = value(f);
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
        return std::pair{lo, hi};
    };
    std::printf("\nquorvane-devserver load (%d runs; min .. max)\n", repeat);
    // The names of the first run stand for all, since one_run fills the same keys whenever it
    // succeeds.
    for (const auto& [name, v] : runs.front()) {
        auto [lo, hi] = range([&](const Figures& f) { return f.at(name); });
        std::printf("  %-32s %12.2f .. %-12.2f\n", name.c_str(), lo, hi);
    }
    // The lambdas below capture nothing, so they convert to this plain function pointer. With
    // above set the value must reach the limit, otherwise it must stay under it.
    struct Target {
        const char* what;
        double (*ratio)(const Figures&);
        double limit;
        bool above;
    } targets[] = {
        {"durable / memory publish >= 0.2",
         [](const Figures& f) { return f.at("publish/s durable") / f.at("publish/s memory"); }, 0.2, true},
        {"kept-alive median < 5 ms", [](const Figures& f) { return f.at("kept-alive GET /users ms"); }, 5,
         false},
        {"first page 500k / 5k < 5",
         [](const Figures& f) { return f.at("first page ms 500k") / f.at("first page ms 5k"); }, 5, false},
        {"users under readers / idle < 10",
         [](const Figures& f) { return f.at("users ms under 16 readers") / f.at("users ms idle"); }, 10,
         false},
    };
    std::printf("\ntargets (ratios within each run; min .. max over the runs)\n");
    bool all = true;
    for (const auto& t : targets) {
        auto [lo, hi] = range(t.ratio);
        // The worst run decides: durable ratios of 0.25 and 0.19 give lo = 0.19, which is under
        // 0.2, so the target is missed although one run met it.
        const bool ok = t.above ? lo >= t.limit : hi < t.limit;
        all = all && ok;
        std::printf("  %-34s %10.3f .. %-10.3f %s\n", t.what, lo, hi, ok ? "ok" : "MISSED");
    }
    fs::remove_all(dir);
    return all ? 0 : 1;
}
