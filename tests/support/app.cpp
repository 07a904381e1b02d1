/*
 * Runs the command tree inside the test process and returns its exit code with both outputs as
 * strings. run_app prepares the environment, gives a fresh App the captured streams and a client
 * factory from realSDK, then puts the listed variables back. The environment belongs to the whole
 * process, so runs must not overlap on several threads.
 */
#include "tests/support/app.h"

#include <cctype>
#include <cstdlib>
#include <optional>

namespace qv::test {

int CapturedStreams::out(std::string_view data) {
    if (out_errno != 0) return out_errno;
    out_text += data;
    return 0;
}

int CapturedStreams::err(std::string_view data) {
    err_text += data;
    return 0;
}

cli::SDKFactory realSDK() {
    return sdk::NewSDK;
}

cli::SDKFactory realSDK(std::function<void(sdk::Config&)> adjust) {
    return [adjust = std::move(adjust)](const sdk::Config& config) {
        // The factory receives a const configuration, so adjust works on a copy and the caller's
        // stays as it was.
        sdk::Config changed = config;
        adjust(changed);
        return sdk::NewSDK(std::move(changed));
    };
}

AppResult run_app(const std::vector<std::string>& args, cli::SDKFactory makeSDK, AppOptions opts) {
    for (const char* name :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        ::unsetenv(name);
    // The variables the run sees, and what they were before it.
    std::vector<std::pair<std::string, std::string>> env = {
        {"QUORVANE_CONFIG", kNoConfig}, {"QUORVANE_TOKEN", ""}, {"QUORVANE_PROFILE", ""}};
    env.insert(env.end(), opts.env.begin(), opts.env.end());
    std::vector<std::pair<std::string, std::optional<std::string>>> before;
    for (const auto& [name, value] : env) {
        const char* old = std::getenv(name.c_str());
        // The old value is copied because setenv may invalidate the pointer from getenv.
        before.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value.empty())
            ::unsetenv(name.c_str());
        else
            ::setenv(name.c_str(), value.c_str(), 1);
    }
    CapturedStreams streams(opts.colour);
    streams.out_errno = opts.out_errno;
    streams.err_is_terminal = opts.err_terminal;
    AppResult r;
    {
        cli::App app(streams, std::move(makeSDK));
        if (opts.clock != nullptr) app.setClock(*opts.clock);
        r.exit_code = app.run(args);
    }
    // Backwards, because a name can be listed twice: a QUORVANE_TOKEN from opts.env is saved after
    // the default entry has already unset it, and only the first save holds the original value,
    // which must be written last.
    for (auto it = before.rbegin(); it != before.rend(); ++it) {
        if (it->second)
            ::setenv(it->first.c_str(), it->second->c_str(), 1);
        else
            ::unsetenv(it->first.c_str());
    }
    r.out = std::move(streams.out_text);
    r.err = std::move(streams.err_text);
    return r;
}

std::string caseName(std::string_view text, std::size_t max) {
    std::string name;
    for (char c : text) {
        // Separators count towards the limit too: "a, b" with max 2 gives "a_", which the trimming
        // below makes "a".
        if (name.size() >= max) break;
        if (std::isalnum(static_cast<unsigned char>(c)) != 0)
            name += c;
        else if (!name.empty() && name.back() != '_')
            name += '_';
    }
    while (!name.empty() && name.back() == '_')
        name.pop_back();
    return name.empty() ? "none" : name;
}

} // namespace qv::test
