// Runs the command tree in process, as main() does, with the output kept in memory and the client
// chosen by the test: the real client library, pointed at a RecordingServer by "-m URL" (the
// recording server plays the platform, so no stand-in for the library is needed).
//
//   RecordingServer srv;
//   srv.on("GET", "/version", json_reply(200, R"({"version":"1.2.3"})"));
//   auto r = run_app({"version", "-m", srv.url()});
//   EXPECT_EQ(r.out, "\n{\n  \"version\": \"1.2.3\"\n}\n\n");
//
// What only a process shows (signals, real descriptors, standard input, the environment as the
// program starts with it, a terminal) stays with run_cli (run.h).
#pragma once

#include "cli/cli.h"

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::test {

// Standard output and standard error as two strings. `out_errno` makes every write to standard
// output fail with that errno (0: writes succeed).
class CapturedStreams final : public cli::Streams {
  public:
    explicit CapturedStreams(bool colour = false) : colour_(colour) {}
    bool colour() const override { return colour_; }
    int out(std::string_view data) override;
    int err(std::string_view data) override;
    bool err_terminal() const override { return err_is_terminal; }

    std::string out_text;
    bool err_is_terminal = false; // standard error stands for a terminal (progress lines show)
    std::string err_text;
    int out_errno = 0;

  private:
    bool colour_;
};

struct AppResult {
    std::string out;
    std::string err;
    int exit_code = -1;
};

struct AppOptions {
    bool colour = false;
    int out_errno = 0;           // see CapturedStreams
    cli::Clock* clock = nullptr; // the clock of the polling loops (none: the system's)
    bool err_terminal = false;   // see CapturedStreams
    // Environment variables set for the run (an empty value unsets), after the saved logins are
    // shut out: QUORVANE_CONFIG names no file (kNoConfig) and QUORVANE_TOKEN and QUORVANE_PROFILE
    // are unset, so that the tester's own login never changes a result. Restored afterwards.
    std::vector<std::pair<std::string, std::string>> env = {};
};

// A file of saved logins that cannot exist: its folder would be inside /dev/null.
inline constexpr const char* kNoConfig = "/dev/null/quorvane-tests/config.json";

// The client library as main() builds it.
cli::SDKFactory realSDK();
// The client library built from the configuration after `adjust` changed it: for the addresses of
// the reader and bootstrap services, which the environment gives (see run_cli for that path).
//   run_app({"bootstrap", "view", "t1", "T"}, realSDK([&](sdk::Config& c) { c.BootstrapURL = srv.url(); }));
cli::SDKFactory realSDK(std::function<void(sdk::Config&)> adjust);

// Runs the words after the program's name through a fresh App. The proxy variables of the test's
// environment are cleared first, so that the client talks to loopback directly.
AppResult run_app(const std::vector<std::string>& args, cli::SDKFactory makeSDK = realSDK(),
                  AppOptions opts = {});

// A name for a parameterised test case: the words, letters and digits kept, runs of anything else
// turned into one '_', at most `max` characters (rowName keeps them unique).
std::string caseName(std::string_view text, std::size_t max = 48);

// The name of row `index` of a table, from the text `text(row)` gives for it (caseName): the
// second row named "things_get" becomes "things_get_2".
template <class Table, class Text> std::string rowName(const Table& table, std::size_t index, Text text) {
    std::string base = caseName(text(table[index]));
    int same = 1;
    for (std::size_t i = 0; i < index; ++i)
        if (caseName(text(table[i])) == base) ++same;
    return same == 1 ? base : base + "_" + std::to_string(same);
}

} // namespace qv::test
