// quorvane-gendocs: writes the manual page and the bash, zsh and fish completion scripts of quorvane-cli,
// made from the same command tree and options as the program, and the manual page of
// quorvane-devserver, made from its option table.
//
//   quorvane-gendocs OUTDIR
//     -> OUTDIR/quorvane-cli.1, OUTDIR/quorvane-cli.bash, OUTDIR/_quorvane-cli, OUTDIR/quorvane-cli.fish,
//        OUTDIR/quorvane-devserver.1
#include "cli/cli.h"
#include "cli/docs.h"
#include "devserver/options.h"
#include "qv/version.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

bool writeFile(const std::filesystem::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    out.close();
    if (!out) {
        std::fprintf(stderr, "quorvane-gendocs: cannot write %s\n", path.c_str());
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    // An option where the folder goes (--help, -h) is a request for the usage, not a folder name.
    if (argc != 2 || argv[1][0] == '-') {
        const bool asked = argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h");
        std::fprintf(asked ? stdout : stderr, "usage: quorvane-gendocs OUTDIR\n");
        return asked ? 0 : 2;
    }
    std::filesystem::path dir = argv[1];
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // The command tree only: nothing is run, so no client is ever built and nothing is printed.
    qv::cli::StdStreams streams(false);
    qv::cli::App app(streams, qv::sdk::NewSDK);
    qv::cmdline::Command& root = app.root();
    bool ok = writeFile(dir / (root.name() + ".1"), qv::cli::manPage(root, qv::kVersion)) &&
              writeFile(dir / (root.name() + ".bash"), qv::cli::bashCompletion(root)) &&
              writeFile(dir / ("_" + root.name()), qv::cli::zshCompletion(root)) &&
              writeFile(dir / (root.name() + ".fish"), qv::cli::fishCompletion(root)) &&
              writeFile(dir / "quorvane-devserver.1", qv::devserver::manual_page());
    return ok ? 0 : 1;
}
