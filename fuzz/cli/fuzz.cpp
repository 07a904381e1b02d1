// The command line: random argument vectors through the real command tree (cli::App) and the
// parser. The client is a stand-in that sends nothing: each operation either fails or returns an
// empty result, as the first byte of the input says; the rest are the words, separated by NUL.
// Words that could name a file (a '/', or an existing entry of the working directory) are dropped,
// so no file is ever read, and standard input is empty. Checked: parse errors come with their message, and no
// handler runs before the pre-run hook.
#include "fuzz/fuzz.h"

#include "cli/cli.h"

#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

using namespace qv;

namespace {

class OfflineSDK final : public sdk::SDK {
  public:
    OfflineSDK(bool fail, const bool& ready) : fail_(fail), ready_(ready) {}
    int calls = 0;

    Result<std::string> AddBootstrap(const std::string&, const sdk::BootstrapConfig&) override {
        return answer<std::string>();
    }
    Result<sdk::BootstrapConfig> Bootstrap(const std::string&, const std::string&) override {
        return answer<sdk::BootstrapConfig>();
    }
    Result<sdk::Cert> Cert(const std::string&, const std::string&, const std::string&) override {
        return answer<sdk::Cert>();
    }
    Result<sdk::Channel> Channel(const std::string&, const std::string&) override {
        return answer<sdk::Channel>();
    }
    Result<sdk::ChannelsPage> Channels(const std::string&, std::uint64_t, std::uint64_t,
                                       const std::string&) override {
        return answer<sdk::ChannelsPage>();
    }
    Result<sdk::ChannelsPage> ChannelsByThing(const std::string&, const std::string&, std::uint64_t,
                                              std::uint64_t) override {
        return answer<sdk::ChannelsPage>();
    }
    Error Connect(const sdk::ConnectionIDs&, const std::string&) override { return status(); }
    Result<std::string> CreateChannel(const sdk::Channel&, const std::string&) override {
        return answer<std::string>();
    }
    Result<std::vector<sdk::Channel>> CreateChannels(const std::vector<sdk::Channel>& chs,
                                                     const std::string&) override {
        if (auto r = answer<int>(); !r) return fail(r.error());
        return chs;
    }
    Result<std::string> CreateThing(const sdk::Thing&, const std::string&) override {
        return answer<std::string>();
    }
    Result<std::vector<sdk::Thing>> CreateThings(const std::vector<sdk::Thing>& things,
                                                 const std::string&) override {
        if (auto r = answer<int>(); !r) return fail(r.error());
        return things;
    }
    Result<std::string> CreateToken(const sdk::User&) override { return answer<std::string>(); }
    Error CreateUser(const sdk::User&) override { return status(); }
    Error DeleteChannel(const std::string&, const std::string&) override { return status(); }
    Error DeleteThing(const std::string&, const std::string&) override { return status(); }
    Error DisconnectThing(const std::string&, const std::string&, const std::string&) override {
        return status();
    }
    Result<sdk::MessagesPage> ReadMessages(const std::string&, const std::string&) override {
        return answer<sdk::MessagesPage>();
    }
    Result<sdk::MessagesPage> ReadMessagesPage(const std::string&, const std::string&, std::uint64_t,
                                               std::uint64_t) override {
        return answer<sdk::MessagesPage>();
    }
    Error RemoveBootstrap(const std::string&, const std::string&) override { return status(); }
    Error RemoveCert(const std::string&, const std::string&) override { return status(); }
    Error SendMessage(const std::string&, const std::string&, const std::string&) override {
        return status();
    }
    Error SetContentType(const sdk::ContentType&) override { return status(); }
    Result<sdk::Thing> Thing(const std::string&, const std::string&) override { return answer<sdk::Thing>(); }
    Result<sdk::ThingsPage> Things(const std::string&, std::uint64_t, std::uint64_t,
                                   const std::string&) override {
        return answer<sdk::ThingsPage>();
    }
    Result<sdk::ThingsPage> ThingsByChannel(const std::string&, const std::string&, std::uint64_t,
                                            std::uint64_t) override {
        return answer<sdk::ThingsPage>();
    }
    Error UpdateBootstrap(const std::string&, const sdk::BootstrapConfig&) override { return status(); }
    Error UpdateChannel(const sdk::Channel&, const std::string&) override { return status(); }
    Error UpdatePassword(const std::string&, const std::string&, const std::string&) override {
        return status();
    }
    Error UpdateThing(const sdk::Thing&, const std::string&) override { return status(); }
    Error UpdateUser(const sdk::User&, const std::string&) override { return status(); }
    Result<sdk::User> User(const std::string&) override { return answer<sdk::User>(); }
    Result<std::string> Version() override { return answer<std::string>(); }
    Result<sdk::BootstrapConfig> ViewBootstrap(const std::string&, const std::string&) override {
        return answer<sdk::BootstrapConfig>();
    }
    Error Whitelist(const std::string&, const sdk::BootstrapConfig&) override { return status(); }

  private:
    Error status() {
        fuzz::check(ready_, "an operation runs only after the pre-run hook");
        ++calls;
        return fail_ ? errors::PlainError("offline") : Error{};
    }
    template <class T> Result<T> answer() {
        if (Error e = status()) return qv::fail(e);
        return T{};
    }
    bool fail_;
    const bool& ready_;
};

// The run's output, kept in memory.
class Captured final : public cli::Streams {
  public:
    bool colour() const override { return false; }
    int out(std::string_view data) override {
        out_text += data;
        return 0;
    }
    int err(std::string_view data) override {
        err_text += data;
        return 0;
    }
    std::string out_text, err_text;
};

// Standard input is at its end while commands run (a "-" argument reads it).
bool emptyStdin() {
    int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    return null >= 0 && ::dup2(null, STDIN_FILENO) == STDIN_FILENO && ::close(null) == 0;
}

// A word that could name a file: it has a '/', or it (or what follows a leading '@') exists.
bool namesFile(const std::string& word) {
    if (word.find('/') != std::string::npos) return true;
    std::string path = word.starts_with('@') ? word.substr(1) : word;
    return !path.empty() && ::access(path.c_str(), F_OK) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool isolated = emptyStdin();
    fuzz::check(isolated, "standard input from /dev/null");
    if (size == 0) return 0;
    const bool failing = (data[0] & 1) != 0;
    std::string_view rest = fuzz::text(data + 1, size - 1);
    cli::Args args;
    while (args.size() < 24) {
        auto nul = rest.find('\0');
        std::string_view word = rest.substr(0, nul);
        if (std::string w(word); !namesFile(w)) args.push_back(std::move(w));
        if (nul == std::string_view::npos) break;
        rest.remove_prefix(nul + 1);
    }

    Captured streams;
    bool ready = false;
    int built = 0;
    OfflineSDK* client = nullptr;
    cli::App app(streams, [&](const sdk::Config&) {
        ++built;
        ready = true;
        auto offline = std::make_unique<OfflineSDK>(failing, ready);
        client = offline.get();
        return offline;
    });
    int status = app.run(args);
    fuzz::check(built <= 1, "the pre-run hook runs once");
    // Every outcome of a handler is printed on standard output; a failed run that printed nothing
    // there ended in a parse error.
    if (status != 0 && streams.out_text.empty()) {
        fuzz::check(streams.err_text.starts_with("Error: "), "a parse error is printed", streams.err_text);
        fuzz::check(client == nullptr || client->calls == 0, "a parse error runs no operation");
    }
    return 0;
}
