// The layer check: every module includes only its own headers and those of the modules it links,
// directly or through others, as CMake's module graph (modules.txt in the build directory) says.
// So a library module cannot reach up into the command layer, and a link the code needs cannot
// be left out of the build.
#include "tests/support/tempdir.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Module {
    std::string dir;                // its folder under the source root, the prefix of its headers
    std::vector<std::string> links; // the modules it links directly
};
using Graph = std::map<std::string, Module>;

// One line per module: NAME DIR LINKED...
Graph parseGraph(std::istream& in) {
    Graph g;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string name;
        Module m;
        if (!(words >> name >> m.dir)) continue;
        for (std::string dep; words >> dep;)
            m.links.push_back(dep);
        g[name] = m;
    }
    return g;
}

std::set<std::string> reachable(const Graph& g, const std::string& from) {
    std::set<std::string> seen{from};
    std::vector<std::string> todo{from};
    while (!todo.empty()) {
        auto it = g.find(todo.back());
        todo.pop_back();
        if (it == g.end()) continue;
        for (const std::string& dep : it->second.links)
            if (seen.insert(dep).second) todo.push_back(dep);
    }
    return seen;
}

// The module whose folder holds the header, or empty.
std::string owner(const Graph& g, const std::string& header) {
    std::string best, best_dir;
    for (const auto& [name, m] : g)
        if (header.starts_with(m.dir + "/") && m.dir.size() > best_dir.size()) best = name, best_dir = m.dir;
    return best;
}

// Every quoted include of the modules' sources that their links do not allow, as
// "FILE includes HEADER (...)".
std::vector<std::string> violations(const Graph& g, const fs::path& root) {
    static const std::regex include(R"(^\s*#\s*include\s*"([^"]+)\")");
    std::vector<std::string> out;
    for (const auto& [name, m] : g) {
        const fs::path dir = root / m.dir;
        if (!fs::is_directory(dir)) continue; // a generated module
        const std::set<std::string> allowed = reachable(g, name);
        for (const auto& e : fs::recursive_directory_iterator(dir)) {
            const auto ext = e.path().extension();
            if (!e.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
            std::ifstream in(e.path());
            std::string line;
            std::smatch match;
            while (std::getline(in, line)) {
                if (!std::regex_search(line, match, include)) continue;
                const std::string header = match[1];
                const std::string of = owner(g, header);
                const std::string file = fs::relative(e.path(), root).string();
                if (of.empty())
                    out.push_back(file + " includes " + header + " (of no module)");
                else if (!allowed.contains(of))
                    out.push_back(file + " includes " + header + " (module " + of + ", which " + name +
                                  " does not link)");
            }
        }
    }
    return out;
}

TEST(Layers, EveryModuleIncludesOnlyWhatItLinks) {
    std::ifstream in(QV_MODULE_GRAPH);
    ASSERT_TRUE(in) << QV_MODULE_GRAPH;
    const Graph g = parseGraph(in);
    // The graph holds the layers it is meant to keep apart.
    for (const char* m : {"errors", "json", "http", "sdk", "cli", "devserver"})
        EXPECT_TRUE(g.contains(m)) << m;
    EXPECT_FALSE(reachable(g, "sdk").contains("cli"));
    EXPECT_FALSE(reachable(g, "devserver").contains("cli"));
    const auto found = violations(g, QV_SOURCE_DIR);
    for (const std::string& v : found)
        ADD_FAILURE() << v;
}

TEST(Layers, AnIncludeOutsideTheLinksIsFound) {
    qv::test::TempDir tmp;
    std::istringstream graph("base lib/base\n"
                             "mid lib/mid base\n"
                             "top app mid\n"
                             "other lib/other\n");
    const Graph g = parseGraph(graph);
    tmp.write("lib/base/base.h", "#pragma once\n");
    tmp.write("lib/mid/mid.cpp", "#include \"lib/mid/mid.h\"\n#include \"lib/base/base.h\"\n");
    tmp.write("app/ok.cpp", "#include \"lib/base/base.h\"\n#include <lib/other/x.h>\n");
    tmp.write("lib/base/up.cpp", "#  include \"app/app.h\"\n");
    tmp.write("lib/mid/side.h", "#include \"lib/other/other.h\"\n#include \"tests/x.h\"\n");
    auto found = violations(g, tmp.path());
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::string>{
                         "lib/base/up.cpp includes app/app.h (module top, which base does not link)",
                         "lib/mid/side.h includes lib/other/other.h (module other, which mid does not link)",
                         "lib/mid/side.h includes tests/x.h (of no module)",
                     }));
}

} // namespace
