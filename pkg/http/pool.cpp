#include "pkg/http/pool.h"

#include "pkg/http/easy.h"
#include "pkg/text/text.h"

#include <algorithm>
#include <charconv>
#include <curl/curl.h>
#include <poll.h>

namespace qv::http {

namespace {

// One easy handle and what its exchange in flight owns: the body, the header lines, the answer.
struct Slot {
    CURL* curl = nullptr;
    curl_slist* headers = nullptr;
    std::string body;
    Headers header_values; // what `headers` was made from
    std::string url;
    bool url_set = false;
    std::uint64_t tag = 0;
    bool busy = false;
    Response resp;
    std::size_t cap = 0;
    bool cut = false; // the body was longer than the cap
    char errbuf[CURL_ERROR_SIZE] = {};

    void clear_headers() {
        curl_slist_free_all(headers);
        headers = nullptr;
    }
};

size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto& slot = *static_cast<Slot*>(user);
    const std::string_view line(data, size * n);
    Response& r = slot.resp;
    if (line.starts_with("HTTP/")) {
        // A new response (after an interim 1xx) begins.
        r.headers.clear();
        r.reason.clear();
        r.status = 0;
        std::string_view rest = detail::trim(line);
        auto sp = rest.find(' ');
        if (sp == std::string_view::npos) return line.size();
        rest.remove_prefix(sp + 1);
        auto sp2 = rest.find(' ');
        const std::string_view code = rest.substr(0, sp2);
        std::from_chars(code.data(), code.data() + code.size(), r.status);
        if (sp2 != std::string_view::npos) r.reason = std::string(detail::trim(rest.substr(sp2 + 1)));
        return line.size();
    }
    const auto colon = line.find(':');
    if (colon != std::string_view::npos)
        r.headers.emplace_back(std::string(detail::trim(line.substr(0, colon))),
                               std::string(detail::trim(line.substr(colon + 1))));
    return line.size();
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto& slot = *static_cast<Slot*>(user);
    const std::size_t len = size * n;
    const std::size_t room = slot.cap - std::min(slot.cap, slot.resp.body.size());
    slot.resp.body.append(data, std::min(len, room));
    if (len > room) {
        slot.cut = true;
        return 0; // ends the exchange: the rest is not wanted
    }
    return len;
}

// The kind of a failure without an answer, in a word or two, and the cause a hint can explain.
std::string_view failure_kind(CURLcode rc) {
    switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
        return "timed out";
    case CURLE_COULDNT_CONNECT:
        return "connection refused";
    case CURLE_COULDNT_RESOLVE_HOST:
        return "unknown host";
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
        return "TLS failed";
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
        return "connection lost";
    default:
        return "transfer failed";
    }
}

// What every exchange of a handle sets alike, once: HTTP/1.1, no redirects, time-outs, TLS, proxy.
void set_handle(CURL* c, const Options& opts, Slot& slot) {
    curl_easy_setopt(c, CURLOPT_PRIVATE, &slot);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, slot.errbuf);
    detail::set_common(c, opts);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    if (opts.limits.idle.count() > 0) {
        // Less than a byte a second over the idle time-out (rounded up to whole seconds) ends it.
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME,
                         static_cast<long>((opts.limits.idle.count() + 999) / 1000));
    }
    curl_easy_setopt(c, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &slot);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &slot);
}

} // namespace

struct Pool::Impl {
    Options opts;
    CURLM* multi = nullptr;
    std::vector<std::unique_ptr<Slot>> slots;
    std::vector<Slot*> idle;
    std::size_t running = 0;

    void collect(std::vector<Finished>& out) {
        int left = 0;
        while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
            if (m->msg != CURLMSG_DONE) continue;
            Slot* slot = nullptr;
            curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &slot);
            const CURLcode rc = m->data.result;
            curl_multi_remove_handle(multi, m->easy_handle);
            Finished f{.tag = slot->tag, .response = {}, .failure = {}};
            // An answer whose body went past the cap is still an answer.
            if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && slot->cut && slot->resp.status > 0)) {
                f.response = std::move(slot->resp);
            } else {
                const std::string reason = slot->errbuf[0] != '\0' ? slot->errbuf : curl_easy_strerror(rc);
                f.response = fail(errors::PlainError(req_where(*slot) + ": " + reason)
                                      .with_cause(detail::failure_cause(slot->curl, rc, reason)));
                f.failure = failure_kind(rc);
            }
            slot->resp = {};
            slot->body.clear();
            slot->busy = false;
            idle.push_back(slot);
            --running;
            out.push_back(std::move(f));
        }
    }

    static std::string req_where(const Slot& s) { return "POST " + text::redact_url(s.url); }
};

Pool::Pool(Options opts, std::size_t connections, std::size_t body_cap) : impl_(std::make_unique<Impl>()) {
    detail::init_curl();
    impl_->opts = std::move(opts);
    impl_->multi = curl_multi_init();
    connections = std::max<std::size_t>(1, connections);
    if (impl_->multi != nullptr)
        curl_multi_setopt(impl_->multi, CURLMOPT_MAXCONNECTS, static_cast<long>(connections));
    for (std::size_t i = 0; i < connections && impl_->multi != nullptr; ++i) {
        auto slot = std::make_unique<Slot>();
        slot->curl = curl_easy_init();
        if (slot->curl == nullptr) break;
        slot->cap = body_cap;
        set_handle(slot->curl, impl_->opts, *slot);
        impl_->idle.push_back(slot.get());
        impl_->slots.push_back(std::move(slot));
    }
    // The first handle is used first.
    std::ranges::reverse(impl_->idle);
}

Pool::~Pool() {
    for (auto& slot : impl_->slots) {
        if (slot->busy) curl_multi_remove_handle(impl_->multi, slot->curl);
        curl_easy_cleanup(slot->curl);
        slot->clear_headers();
    }
    if (impl_->multi != nullptr) curl_multi_cleanup(impl_->multi);
}

std::size_t Pool::free() const {
    return impl_->idle.size();
}

std::size_t Pool::running() const {
    return impl_->running;
}

Error Pool::start(std::uint64_t tag, const Request& req, std::string body) {
    // Only an error names the request: the URL is not redacted for every message.
    const auto where = [&] { return req.method + " " + text::redact_url(req.url); };
    if (impl_->idle.empty()) return errors::PlainError(where() + ": no connection is free");
    const Limits& limits = impl_->opts.limits;
    if (limits.max_body != 0 && body.size() > limits.max_body)
        return errors::PlainError(where() + ": request body larger than " + cap_text(limits.max_body) + " (" +
                                  std::string(kMaxBodyVar) + ")");
    Slot& slot = *impl_->idle.back();
    // The header lines of the handle's last request serve again when the headers are the same (one
    // device's messages, or one key for all): no list is built per message.
    if (slot.headers == nullptr || slot.header_values != req.headers) {
        slot.clear_headers();
        slot.header_values.clear();
        for (const auto& [name, value] : req.headers) {
            if (Error e = check_header_value(name, value)) {
                slot.clear_headers();
                return e;
            }
            curl_slist* next =
                curl_slist_append(slot.headers, (value.empty() ? name + ";" : name + ": " + value).c_str());
            if (next == nullptr) {
                slot.clear_headers();
                return errors::PlainError(where() + ": out of memory");
            }
            slot.headers = next;
        }
        // No waiting for a 100-continue; no content type but the caller's.
        const bool has_type = std::ranges::any_of(
            req.headers, [](const auto& h) { return text::iequals(h.first, "Content-Type"); });
        for (const char* line : {"Expect:", "Content-Type:"}) {
            if (std::string_view(line) == "Content-Type:" && has_type) continue;
            if (curl_slist* next = curl_slist_append(slot.headers, line)) slot.headers = next;
        }
        slot.header_values = req.headers;
    }
    slot.body = std::move(body);
    const bool same_url = slot.url == req.url;
    if (!same_url) slot.url = req.url;
    slot.tag = tag;
    slot.cut = false;
    slot.errbuf[0] = '\0';
    slot.resp = {};
    CURL* c = slot.curl;
    if (!same_url || !slot.url_set) curl_easy_setopt(c, CURLOPT_URL, slot.url.c_str());
    slot.url_set = true;
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, slot.headers);
    // Never a null pointer: libcurl would then read the body from standard input.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, slot.body.data() != nullptr ? slot.body.data() : "");
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(slot.body.size()));
    if (req.method != "POST")
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    else
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, nullptr);
    if (curl_multi_add_handle(impl_->multi, c) != CURLM_OK)
        return errors::PlainError(where() + ": cannot start the exchange");
    slot.busy = true;
    impl_->idle.pop_back();
    ++impl_->running;
    return {};
}

bool Pool::wait(std::chrono::milliseconds timeout, int fd, std::vector<Finished>& out) {
    if (impl_->multi == nullptr) return false;
    const std::size_t before = out.size();
    int still = 0;
    curl_multi_perform(impl_->multi, &still);
    impl_->collect(out);
    // What ended already goes back at once: no poll (a system call a message, at full speed).
    if (out.size() == before) {
        curl_waitfd extra{.fd = fd, .events = CURL_WAIT_POLLIN, .revents = 0};
        int ready = 0;
        curl_multi_poll(impl_->multi, fd >= 0 ? &extra : nullptr, fd >= 0 ? 1 : 0,
                        static_cast<int>(std::max<long>(0, static_cast<long>(timeout.count()))), &ready);
        curl_multi_perform(impl_->multi, &still);
        impl_->collect(out);
    }
    if (fd < 0) return false;
    // libcurl reports only POLLIN of an extra descriptor, not the hang-up of a pipe's writer that
    // ends the input: asked here, at no wait.
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

} // namespace qv::http
