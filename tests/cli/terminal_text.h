// What a command printed to a pseudo-terminal shows: its text without the colour sequences, and
// the check that every line keeps to the terminal's width.
#pragma once

#include "cli/format.h"

#include <gtest/gtest.h>
#include <regex>
#include <string>

namespace qv::test {

inline std::string withoutColour(const std::string& text) {
    static const std::regex sgr("\x1b\\[[0-9;]*m");
    return std::regex_replace(text, sgr, "");
}

// Expects each line of text to be at most `columns` wide as a terminal shows it; gives the number
// of lines.
inline std::size_t expectLinesFit(const std::string& text, std::size_t columns) {
    std::size_t start = 0, lines = 0;
    while (start < text.size()) {
        const std::size_t nl = text.find('\n', start);
        const std::string line = text.substr(start, nl - start);
        EXPECT_LE(cli::displayWidth(line), columns) << line;
        start = nl == std::string::npos ? text.size() : nl + 1;
        ++lines;
    }
    return lines;
}

} // namespace qv::test
