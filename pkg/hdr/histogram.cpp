#include "pkg/hdr/histogram.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace qv::hdr {

// Bucket b holds the values of bit width 11 + b (bucket 0 every value below 2,048) in steps of
// 2^b; each bucket after the first keeps only its upper half of steps, as its lower half is the
// bucket before.
std::size_t Histogram::index(std::uint64_t value) {
    const int bucket = std::bit_width(value | ((std::uint64_t{1} << kSubBits) - 1)) - kSubBits;
    const auto sub = static_cast<std::size_t>(value >> bucket);
    return (static_cast<std::size_t>(bucket + 1) << (kSubBits - 1)) + sub - kHalf;
}

std::uint64_t Histogram::highest_at(std::size_t i) {
    if (i < 2 * kHalf) return i;
    const int bucket = static_cast<int>(i >> (kSubBits - 1)) - 1;
    const std::uint64_t sub = (i & (kHalf - 1)) + kHalf;
    return ((sub + 1) << bucket) - 1;
}

void Histogram::record(std::uint64_t value) {
    max_ = std::max(max_, value);
    ++counts_[index(std::min(value, kHighest))];
    ++count_;
}

std::uint64_t Histogram::percentile(double percent) const {
    if (count_ == 0) return 0;
    const double share = std::clamp(percent, 0.0, 100.0) / 100.0;
    const auto wanted = std::max<std::uint64_t>(
        1, static_cast<std::uint64_t>(std::ceil(share * static_cast<double>(count_))));
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < kSlots; ++i) {
        seen += counts_[i];
        if (seen >= wanted) return std::min(highest_at(i), max_);
    }
    return max_;
}

} // namespace qv::hdr
