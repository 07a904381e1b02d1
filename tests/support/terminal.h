// A program on a pseudo-terminal of its own, as a person runs it in a terminal window: its standard
// input, output and error are the terminal, it leads its own session, and what is typed reaches it
// as keys do.
//
//   qv::test::Terminal t("/bin/bash", {"--noprofile", "--rcfile", rc, "-i"}, env, dir);
//   t.await("ready> ", 20s);
//   t.type("quorvane-cli thi\t");
//
// The environment is exactly `env` (nothing of the test's own), so a shell starts from nothing the
// user has set up. The destructor kills the program (SIGKILL) and waits for it.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace qv::test {

class Terminal {
  public:
    Terminal(const std::string& path, const std::vector<std::string>& args,
             const std::vector<std::pair<std::string, std::string>>& env, const std::filesystem::path& cwd,
             unsigned short columns = 200);
    ~Terminal();
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    bool started() const { return pid_ > 0; }
    // Writes the keys to the terminal, as typed.
    void type(std::string_view keys);
    // Reads what the program shows until `text` appears in it (true), or `limit` passes or the
    // program ends (false).
    bool await(std::string_view text, std::chrono::milliseconds limit);
    // Everything the program has shown so far, escape sequences included.
    const std::string& screen() const { return screen_; }

  private:
    // Reads what is there to read, waiting at most `wait`; false once the terminal is closed.
    bool read_some(std::chrono::milliseconds wait);

    int master_ = -1;
    pid_t pid_ = -1;
    std::string screen_;
};

} // namespace qv::test
