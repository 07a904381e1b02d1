// The packs that `simulate` makes are SenML that the platform's normaliser takes, whatever the
// signals: each record named after its device, with its unit, value and time.
#include "cli/simulate.h"
#include "devserver/services.h"

#include <gtest/gtest.h>

namespace qv::devserver {
namespace {

TEST(SimulatedPacks, TheNormaliserAcceptsThem) {
    const std::vector<cli::Signal> signals{{"temperature", "Cel", 15, 30},
                                           {"humidity", "%RH", 30, 70},
                                           {"count", "", -1e12, 1e12},
                                           {"a.b/c_d:e-f", "m/s", 0, 1e-3}};
    cli::PackMaker packs(signals, 12, 99);
    for (int i = 0; i < 500; ++i) {
        const std::size_t device = static_cast<std::size_t>(i % 12);
        const std::string pack = packs.pack(device, 1.7e9 + i * 0.001);
        auto records = normalize_senml(pack, 1.8e9);
        ASSERT_TRUE(records) << pack << ": " << records.error().body;
        ASSERT_EQ(records->size(), signals.size()) << pack;
        for (std::size_t s = 0; s < signals.size(); ++s) {
            const auto& r = (*records)[s];
            EXPECT_EQ(r.at("name").as_string(), "sim-" + std::to_string(device + 1) + ":" + signals[s].name);
            const double v = r.at("value").to_number<double>();
            EXPECT_GE(v, signals[s].min - 0.005) << pack;
            EXPECT_LE(v, signals[s].max + 0.005) << pack;
            EXPECT_NEAR(r.at("time").as_double(), 1.7e9 + i * 0.001, 1e-3);
            EXPECT_EQ(r.contains("unit"), !signals[s].unit.empty());
        }
    }
}

} // namespace
} // namespace qv::devserver
