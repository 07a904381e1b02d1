// A histogram of latencies in fixed memory, in the manner of HDR histograms: each power of two of
// the range is split into 1,024 equal steps, so any value is kept with at most 1/1024 (about 0.1%)
// of error, whatever its size, and percentiles of millions of samples cost no sorting.
#pragma once

#include <array>
#include <cstdint>

namespace qv::hdr {

class Histogram {
  public:
    // Values are whole units (the caller chooses: microseconds for latencies), from 0 up to
    // kHighest; a larger value counts as kHighest (max() still says how large it was).
    static constexpr std::uint64_t kHighest = (std::uint64_t{1} << 36) - 1; // 19 hours in microseconds

    void record(std::uint64_t value);

    std::uint64_t count() const { return count_; }
    // The largest value recorded, exactly (0 when none).
    std::uint64_t max() const { return max_; }
    // The smallest value v such that at least `percent` per cent of the recorded values are at most
    // v, within the step of v's power of two (reported as the step's highest value, never below the
    // true one); 0 when nothing was recorded. `percent` from 0 to 100.
    std::uint64_t percentile(double percent) const;

  private:
    static constexpr int kSubBits = 11; // 2,048 steps per bucket, the lower half shared
    static constexpr std::size_t kHalf = std::size_t{1} << (kSubBits - 1);
    static constexpr int kBuckets = 36 - kSubBits + 1;
    static constexpr std::size_t kSlots = (kBuckets + 1) * kHalf;

    static std::size_t index(std::uint64_t value);
    static std::uint64_t highest_at(std::size_t index);

    std::array<std::uint64_t, kSlots> counts_{};
    std::uint64_t count_ = 0;
    std::uint64_t max_ = 0;
};

} // namespace qv::hdr
