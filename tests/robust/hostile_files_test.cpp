// Provisioning files that are not what they should be: directories, FIFOs, a quote left open at the
// end of a long file, and files far larger than the request they become (read as a stream). What
// only a process shows (a FIFO that must not block it, its peak memory) runs the built program.
#include "tests/support/app.h"
#include "tests/support/run.h"
#include "tests/support/server.h"
#include "tests/support/tempdir.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>

namespace qv::test {
namespace {

const char* const kGroups[] = {"things", "channels", "connect"};

RunResult provision(const std::string& what, const std::string& path, const RecordingServer& srv) {
    return run_cli({"provision", what, path, "TOKEN", "-m", srv.url()});
}

TEST(HostileFile, DirectoryOrFifoIsRefusedClearly) {
    TempDir dir;
    std::filesystem::create_directory(dir.path() / "folder.csv");
    std::filesystem::create_directory(dir.path() / "folder");
    ASSERT_EQ(::mkfifo((dir.path() / "pipe.json").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((dir.path() / "pipe.csv").c_str(), 0600), 0);
    RecordingServer srv;
    for (const char* name : {"folder.csv", "folder", "pipe.json", "pipe.csv"}) {
        const std::string path = (dir.path() / name).string();
        for (const char* what : kGroups) {
            auto r = provision(what, path, srv); // a FIFO without a writer must not block
            EXPECT_EQ(r.out, "\nopen " + path + ": not a regular file\n\n") << what << " " << name;
            EXPECT_EQ(r.exit_code, 1) << what << " " << name;
        }
    }
    EXPECT_TRUE(srv.requests().empty());
}

TEST(HostileFile, UnterminatedQuoteAtTheEndOfAHugeFileNamesItsLine) {
    TempDir dir;
    const auto path = dir.path() / "things.csv";
    {
        std::ofstream out(path);
        for (int i = 1; i <= 200000; ++i)
            out << "thing-" << i << ",channel-" << i << '\n';
        out << "\"never closed,x\nand so on\n";
    }
    RecordingServer srv;
    for (const char* what : kGroups) {
        auto r = run_app({"provision", what, path.string(), "TOKEN", "-m", srv.url()});
        EXPECT_EQ(r.out, "\ncsv: line 200001, column 1: quoted field is not closed\n\n") << what;
        EXPECT_EQ(r.exit_code, 1) << what;
    }
    EXPECT_TRUE(srv.requests().empty());
}

// A things file of `records` records whose first field is a short name and whose second field,
// ignored, is `filler` bytes long: the request holds only the names.
std::filesystem::path paddedThings(const TempDir& dir, std::size_t records, std::size_t filler) {
    const auto path = dir.path() / "things.csv";
    std::ofstream out(path, std::ios::binary);
    const std::string pad(filler, 'x');
    for (std::size_t i = 0; i < records; ++i)
        out << 't' << i << ',' << pad << '\n';
    return path;
}

// Runs `provision things` on the file under /usr/bin/time and returns the program's peak resident
// size in bytes (0 in a sanitizer build); the request must carry every record.
long provisionPeak(const std::filesystem::path& path, std::size_t records) {
    RecordingServer srv;
    srv.on("POST", "/things/bulk", json_reply(201, R"({"things":[]})"));
    auto r = run_process(
        "/usr/bin/time",
        {"-f", "peak %M", QV_CLI_PATH, "provision", "things", path.string(), "TOKEN", "-m", srv.url()},
        {.time_limit_s = 120});
    EXPECT_EQ(r.exit_code, 0) << r.out.substr(0, 200);
    auto reqs = srv.requests();
    EXPECT_EQ(reqs.size(), 1u);
    if (reqs.size() == 1) {
        const std::string last = "{\"name\":\"t" + std::to_string(records - 1) + "\"}]";
        EXPECT_TRUE(reqs[0].body.ends_with(last)) << reqs[0].body.substr(0, 100);
    }
#if defined(__SANITIZE_ADDRESS__)
    return 0; // shadow memory and the allocator's quarantine make the peak meaningless
#endif
    auto at = r.err.rfind("peak ");
    if (at == std::string::npos) {
        ADD_FAILURE() << "no peak in " << r.err;
        return 0;
    }
    return std::stol(r.err.substr(at + 5)) * 1024L;
}

// A 32 MB file that becomes a request of about 150 KB: the file is never held whole. (A plain
// check of the peak, not a measure of speed.)
TEST(HostileFile, LargeCsvIsReadAsAStream) {
    TempDir dir;
    const std::size_t records = 8192, filler = 4096;
    const auto path = paddedThings(dir, records, filler);
    const long file = static_cast<long>(std::filesystem::file_size(path));
    const long peak = provisionPeak(path, records);
    EXPECT_LT(peak, file / 2) << "peak " << peak << " bytes for a file of " << file;
}

// Several hundred MB: run with QV_HOSTILE_BIG=1 (it takes a few seconds and as much disk).
TEST(HostileFile, SeveralHundredMegabytesAreReadAsAStream) {
    if (std::getenv("QV_HOSTILE_BIG") == nullptr) GTEST_SKIP() << "set QV_HOSTILE_BIG=1 to run";
    TempDir dir;
    const std::size_t records = 100000, filler = 4000;
    const auto path = paddedThings(dir, records, filler);
    const long file = static_cast<long>(std::filesystem::file_size(path));
    const long peak = provisionPeak(path, records);
    std::printf("file %ld bytes, peak resident %ld bytes\n", file, peak);
    EXPECT_LT(peak, 64L << 20);
}

} // namespace
} // namespace qv::test
