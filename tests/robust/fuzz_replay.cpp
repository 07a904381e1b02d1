// A short, fixed run of one fuzz target inside the normal test suite (the test is named after the
// target, QV_FUZZ_TARGET): every seed of its corpus, the seed's prefixes and a fixed set of small
// mutations of it, through the target's own entry function (linked in from fuzz/<name>/*.cpp).
// A target that finds a fault aborts the program.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) __attribute__((weak));

namespace {

std::vector<std::string> seeds() {
    std::vector<std::filesystem::path> paths;
    for (const auto& e : std::filesystem::directory_iterator(QV_FUZZ_CORPUS))
        if (e.is_regular_file()) paths.push_back(e.path());
    std::sort(paths.begin(), paths.end());
    std::vector<std::string> out;
    for (const auto& p : paths) {
        std::ifstream in(p, std::ios::binary);
        out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return out;
}

void run(const std::string& input) {
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}

// Deterministic variants of a seed: a byte replaced, removed or duplicated, at places and with
// values from a fixed pseudo-random sequence.
std::vector<std::string> variants(const std::string& seed, std::size_t count) {
    static constexpr char kBytes[] = {'\0', '"', '\\', ',', '\n', '\r', '[',    '{',    '}', ']',
                                      ':',  '-', '0',  'e', '.',  ' ',  '\xff', '\xc3', 'u', '/'};
    std::vector<std::string> out;
    if (seed.empty()) return out;
    std::uint64_t x = 0x9e3779b97f4a7c15ULL ^ seed.size();
    auto next = [&x] {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    };
    for (std::size_t i = 0; i < count; ++i) {
        std::string v = seed;
        const std::size_t at = next() % v.size();
        switch (next() % 3) {
        case 0:
            v[at] = kBytes[next() % sizeof kBytes];
            break;
        case 1:
            v.erase(at, 1);
            break;
        default:
            v.insert(at, 1, v[at]);
            break;
        }
        out.push_back(std::move(v));
    }
    return out;
}

} // namespace

TEST(FuzzCorpus, QV_FUZZ_TARGET) {
    if (LLVMFuzzerInitialize != nullptr) {
        int argc = 0;
        char** argv = nullptr;
        LLVMFuzzerInitialize(&argc, &argv);
    }
    const auto corpus = seeds();
    ASSERT_FALSE(corpus.empty()) << "no seeds in " << QV_FUZZ_CORPUS;
    for (const std::string& seed : corpus) {
        run(seed);
        const std::size_t step = std::max<std::size_t>(1, seed.size() / 64);
        for (std::size_t n = 0; n < seed.size(); n += step)
            run(seed.substr(0, n));
        for (const std::string& v : variants(seed, 200))
            run(v);
    }
}
