// A temporary directory for one test, removed with everything in it when the object goes away.
//
//   qv::test::TempDir dir;
//   auto csv = dir.write("things.csv", "name\nlamp\n");   // -> <dir>/things.csv
#pragma once

#include <filesystem>
#include <string_view>

namespace qv::test {

class TempDir {
  public:
    TempDir(); // a fresh directory under the system temp directory (fails the test if it cannot)
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Writes content to <dir>/name (parent directories made as needed) and returns the full path.
    std::filesystem::path write(std::string_view name, std::string_view content) const;

  private:
    std::filesystem::path path_;
};

} // namespace qv::test
