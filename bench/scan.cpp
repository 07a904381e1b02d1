// The scanner's own throughput: a page already in memory checked and indexed by each width of the
// scanner, received in the pieces a transfer hands over, checked by its shape and printed, each
// several times; bytes per second of the text (the best, the median and the slowest run: the
// machine is shared). Where simdjson is installed, its DOM parse of the same page is a row too (a
// general parser that builds a whole tape: a yardstick), with the ratio of each scanner row's
// median to its median.
//
// Usage: qv-bench-scan FILE [ROUNDS]   (FILE: a things page, such as things_100000.json)
#include "pkg/json/scan.h"

#include "pkg/json/body.h"
#include "pkg/json/print.h"
#include "pkg/json/simd.h"
#include "pkg/sdk/sdk.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>
#if defined(QV_BENCH_SIMDJSON)
#include <simdjson.h>
#endif

namespace json = qv::json;

namespace {

// The median of the row, in GB/s.
double row(const char* what, std::size_t bytes, int rounds, const std::function<void()>& run,
           double yardstick = 0) {
    std::vector<double> secs;
    for (int r = 0; r < rounds; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        run();
        secs.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(secs.begin(), secs.end());
    const auto gbs = [&](double s) { return static_cast<double>(bytes) / s / 1e9; };
    const double median = gbs(secs[secs.size() / 2]);
    std::printf("  %-44s %8.2f GB/s %8.2f GB/s %8.2f GB/s", what, gbs(secs.front()), median,
                gbs(secs.back()));
    if (yardstick > 0) std::printf("  %5.2fx", median / yardstick);
    std::printf("\n");
    return median;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: qv-bench-scan FILE [ROUNDS]\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in || text.empty()) {
        std::fprintf(stderr, "qv-bench-scan: cannot read %s\n", argv[1]);
        return 1;
    }
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 15;
    const std::size_t size = text.size();
    text.append(json::detail::kPadding, '\0');
    const std::string_view padded(text.data(), size);

    std::printf("\n== scanner: a %.1f MiB things page in memory (%d rounds)\n",
                static_cast<double>(size) / (1 << 20), rounds);
    std::printf("  %-44s %13s %13s %13s  %s\n", "pass", "best", "median", "slowest", "x simdjson");
    bool ok = true;
    double yardstick = 0;
#if defined(QV_BENCH_SIMDJSON)
    {
        simdjson::dom::parser parser;
        const std::string what =
            std::string("simdjson DOM parse (") + simdjson::get_active_implementation()->name() + ")";
        static_assert(json::detail::kPadding >= simdjson::SIMDJSON_PADDING);
        yardstick = row(what.c_str(), size, rounds, [&] {
            auto doc = parser.parse(text.data(), size, false);
            ok = doc.error() == simdjson::SUCCESS && ok;
        });
    }
#endif
    json::Ends ends;
    json::Nexts nexts;
    const std::pair<const char*, json::detail::ScanWidth> widths[] = {
        {"scanner, widest instructions (check + index)", json::detail::ScanWidth::widest},
        {"scanner, AVX-512", json::detail::ScanWidth::avx512},
        {"scanner, AVX2", json::detail::ScanWidth::avx2},
        {"scanner, SSE2", json::detail::ScanWidth::sse2},
        {"scanner, byte by byte", json::detail::ScanWidth::bytes}};
    for (const auto& [what, width] : widths)
        row(
            what, size, rounds,
            [&] {
                bool wide = false;
                ok = json::detail::scan_text(padded, width, ends, nexts, wide) && ok;
            },
            yardstick);
    row(
        "received in 16 KiB pieces, checked by shape", size, rounds,
        [&] {
            json::BodyReceiver receiver;
            receiver.expect(size);
            for (std::size_t at = 0; at < size; at += 16384)
                receiver.write(text.data() + at, std::min<std::size_t>(16384, size - at));
            auto body = receiver.finish();
            ok = body && !json::check(*body, {&qv::sdk::thingsPageShape()}) && ok;
        },
        yardstick);
    auto body = json::body_of(padded);
    if (!body) return 1;
    std::string out;
    row(
        "printed by shape (pretty, no colour)", size, rounds,
        [&] {
            out.clear();
            json::print(*body, {&qv::sdk::thingsPageShape()}, {out}, {});
        },
        yardstick);
    if (!ok) {
        std::fprintf(stderr, "qv-bench-scan: the page did not check\n");
        return 1;
    }
    return 0;
}
