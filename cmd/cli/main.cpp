// quorvane-cli: the command-line client of the Quorvane IoT platform.
#include "cli/cli.h"

#include <new>
#include <unistd.h>
#include <vector>

int main(int argc, char** argv) {
    try {
        std::vector<std::string> args(argv + 1, argv + argc);
        qv::cli::StdStreams streams(qv::cli::Console::detect_colour());
        qv::cli::App app(streams, qv::sdk::NewSDK);
        return app.run(args);
    } catch (const std::bad_alloc&) {
        // Memory ran out (a body under a very large cap, or none): an error line, never an abort.
        static constexpr char kLine[] = "\nout of memory\n\n";
        ssize_t n = ::write(STDOUT_FILENO, kLine, sizeof kLine - 1);
        (void)n;
        return 1;
    }
}
