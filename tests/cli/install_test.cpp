// `cmake --install` (what `make install` runs) with a prefix and DESTDIR lays out the binaries, the
// manual page and the completion scripts where man, bash-completion, zsh and fish look for them.
#include "tests/support/run.h"
#include "tests/support/tempdir.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace qv::test {
namespace {

namespace fs = std::filesystem;

// The build tree is taken to be the folder that holds the CLI binary; the install command and the
// `built` paths below both start from it.
const fs::path kBuild = fs::path(QV_CLI_PATH).parent_path();

// Gives the bytes unchanged, and an empty string when the file cannot be opened, so existence
// needs its own check.
std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(Install, LaysOutTheFilesUnderDestdirAndPrefix) {
    TempDir dest;
    // The "sh" after the script becomes $0, which makes the build folder $1. DESTDIR goes in front
    // of the prefix, so /opt/qv lands inside the temporary folder.
    auto r = run_process("/bin/sh", {"-c", "cmake --install \"$1\" --prefix /opt/qv", "sh", kBuild.string()},
                         {.env = {{"DESTDIR", dest.path().string()}}});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

    // No leading slash here: joining an absolute path would discard dest.path().
    const fs::path root = dest.path() / "opt/qv";
    const struct {
        const char* installed;
        const char* built;
    } files[] = {
        {"bin/quorvane-cli", "quorvane-cli"},
        {"share/man/man1/quorvane-cli.1", "docs/quorvane-cli.1"},
        {"share/man/man1/quorvane-devserver.1", "docs/quorvane-devserver.1"},
        {"share/bash-completion/completions/quorvane-cli", "docs/quorvane-cli.bash"},
        {"share/zsh/site-functions/_quorvane-cli", "docs/_quorvane-cli"},
        {"share/fish/vendor_completions.d/quorvane-cli.fish", "docs/quorvane-cli.fish"},
    };
    for (const auto& f : files) {
        SCOPED_TRACE(f.installed);
        ASSERT_TRUE(fs::is_regular_file(root / f.installed));
        // Byte equality covers the binary too, so an install step that strips it or rewrites its
        // RPATH fails here.
        EXPECT_EQ(readFile(root / f.installed), readFile(kBuild / f.built));
    }
    // This binary is required only if the build made it, while its manual page above is required
    // regardless.
    if (fs::exists(kBuild / "quorvane-devserver")) {
        EXPECT_TRUE(fs::is_regular_file(root / "bin/quorvane-devserver"));
    }

    auto help = run_process((root / "bin/quorvane-cli").string(), {"--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_NE(help.out.find("Available Commands:"), std::string::npos);

    // -l formats the given file instead of searching the manual path.
    auto man = run_process("/bin/sh", {"-c", "MANWIDTH=80 man -l \"$1\"", "sh",
                                       (root / "share/man/man1/quorvane-cli.1").string()});
    EXPECT_EQ(man.exit_code, 0);
    EXPECT_NE(man.out.find("QUORVANE-CLI(1)"), std::string::npos);
}

} // namespace
} // namespace qv::test
