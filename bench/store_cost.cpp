// qv-store-cost: the work of the platform's write path, in process and without sockets, for
// callgrind's instruction counts (repeatable where wall-clock time on a shared machine is not):
//
//   valgrind --tool=callgrind --instr-atstart=no build/bench/qv-store-cost publish
//   valgrind --tool=callgrind --instr-atstart=no build/bench/qv-store-cost delete
//   ... qv-store-cost publish|delete room    (the messages on the subtopic "room")
//
// `publish` counts 1,000 one-record publishes on a channel that already holds 1,000 messages;
// `delete` counts the deletion of one channel that holds 3,000 messages (with its connection). Both
// run on a memory-only platform; the set-up is not counted. Outside callgrind the program times the
// same section and prints it, so it runs as a plain benchmark too.
#include "devserver/platform.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <valgrind/callgrind.h>

namespace {

using qv::devserver::Call;
using qv::devserver::Listener;
using qv::devserver::Platform;
using qv::devserver::Reply;

struct Client {
    Platform& p;
    std::string token;

    Reply send(std::string_view method, std::string_view path, std::string_view body,
               std::string_view auth = {}, Listener l = Listener::Base,
               std::string_view content_type = "application/json") {
        Call c;
        c.method = method;
        c.path = path;
        c.authorization = auth.empty() ? std::string_view(token) : auth;
        c.content_type = content_type;
        c.body = body;
        return p.handle(l, c);
    }
    std::string create(std::string_view what) {
        Reply r = send("POST", std::string("/") + std::string(what), R"({"name":"n"})");
        for (auto& [k, v] : r.headers)
            if (k == "Location") return v.substr(v.rfind('/') + 1);
        std::fprintf(stderr, "cannot create %.*s: %d %s\n", int(what.size()), what.data(), r.status,
                     r.body.c_str());
        std::exit(1);
    }
};

void need(const Reply& r, int status, const char* what) {
    if (r.status == status) return;
    std::fprintf(stderr, "%s: %d %s\n", what, r.status, r.body.c_str());
    std::exit(1);
}

} // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "publish";
    if (mode != "publish" && mode != "delete") {
        std::fprintf(stderr, "usage: qv-store-cost publish|delete [SUBTOPIC]\n");
        return 2;
    }
    qv::devserver::PlatformOptions opts;
    opts.pbkdf2_iterations = 1;
    auto p = Platform::open(opts);
    if (!p) {
        std::fprintf(stderr, "%s\n", p.error().text().c_str());
        return 1;
    }
    Client c{**p, {}};
    need(c.send("POST", "/users", R"({"email":"a@b.c","password":"pw"})"), 201, "user");
    Reply tok = c.send("POST", "/tokens", R"({"email":"a@b.c","password":"pw"})");
    need(tok, 201, "token");
    c.token = boost::json::parse(tok.body).at("token").as_string().c_str();
    const std::string thing = c.create("things"), channel = c.create("channels");
    Reply t = c.send("GET", "/things/" + thing, "");
    need(t, 200, "thing");
    const std::string key = boost::json::parse(t.body).at("key").as_string().c_str();
    need(c.send("POST", "/connect",
                R"({"channel_ids":[")" + channel + R"("],"thing_ids":[")" + thing + "\"]}"),
         200, "connect");
    const std::string path =
        "/http/channels/" + channel + "/messages" + (argc > 2 ? "/" + std::string(argv[2]) : "");
    auto publish = [&] {
        need(
            c.send("POST", path, R"([{"n":"temp","v":21.5}])", key, Listener::Base, "application/senml+json"),
            202, "publish");
    };
    const int before = mode == "publish" ? 1000 : 3000;
    for (int i = 0; i < before; ++i)
        publish();

    const auto t0 = std::chrono::steady_clock::now();
    CALLGRIND_START_INSTRUMENTATION;
    if (mode == "publish")
        for (int i = 0; i < 1000; ++i)
            publish();
    else
        need(c.send("DELETE", "/channels/" + channel, ""), 204, "delete");
    CALLGRIND_STOP_INSTRUMENTATION;
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%s: %.3f ms\n", mode.c_str(), ms);
    return 0;
}
