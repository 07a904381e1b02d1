/*
 * Makes a uniquely named directory and deletes its whole tree in the destructor; an empty path_
 * marks a failed constructor, with nothing to delete.
 */
#include "tests/support/tempdir.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <string>

namespace qv::test {

TempDir::TempDir() {
    // mkdtemp replaces the X's in place, so it needs a writable string.
    std::string tmpl = (std::filesystem::temp_directory_path() / "qv-test-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) {
        ADD_FAILURE() << "cannot make a temporary directory from " << tmpl;
        return;
    }
    path_ = tmpl;
}

TempDir::~TempDir() {
    if (path_.empty()) return;
    // With an error code remove_all reports failure there instead of throwing out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(std::string_view name, std::string_view content) const {
    std::filesystem::path file = path_ / name;
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) ADD_FAILURE() << "cannot write " << file;
    return file;
}

} // namespace qv::test
