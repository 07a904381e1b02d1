// Random human-readable names such as "amber_harrow": an adjective, an underscore and a surname,
// lower-case letters a to z only, 8 to 27 characters in all.
#pragma once

#include <cstdint>
#include <random>
#include <string>

namespace qv::namegen {

class Generator {
  public:
    Generator();                            // seeded from std::random_device
    explicit Generator(std::uint64_t seed); // reproducible, for tests
    std::string name();

  private:
    std::mt19937_64 rng_;
};

} // namespace qv::namegen
