// quorvane-cli: the command-line client of the Quorvane IoT platform.
#include "cli/cli.h"

#include <vector>

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    qv::cli::App app(qv::cli::Console::detect_colour());
    return app.run(args);
}
