/*
 * Whole-file helpers over POSIX calls and stdio, used around the database and its import. Failures
 * mostly come back as errors naming the path, while say, fsync_dir and remove_database ignore
 * theirs. The importer calls remove_database on its staging path first, since create_private
 * refuses an existing file, and fsync_dir after its final rename.
 */
#include "devserver/files.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

namespace qv::devserver {

void say(const std::string& line) {
    std::string text = "quorvane-devserver: " + line + "\n";
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, text.data(), text.size());
}

std::string sys_error(const std::string& what, int err) {
    return what + ": " + std::strerror(err);
}

Error create_private(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return errors::New(sys_error("cannot create " + path));
    ::close(fd);
    return {};
}

Result<std::string> read_file(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return fail(errors::New(sys_error("cannot read " + path)));
    std::string text;
    char buf[65536];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        text.append(buf, n);
    // A zero from fread means end or error, and the stream can be asked which only before fclose.
    const bool bad = std::ferror(f) != 0;
    std::fclose(f);
    if (bad) return fail(errors::New("cannot read " + path));
    return text;
}

Result<bool> is_database(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return fail(errors::New(sys_error("cannot read " + path)));
    static constexpr char magic[] = "SQLite format 3"; // with its closing NUL, as in the file
    char head[sizeof magic] = {};
    const std::size_t n = std::fread(head, 1, sizeof head, f);
    const bool bad = std::ferror(f) != 0;
    std::fclose(f);
    if (bad) return fail(errors::New("cannot read " + path));
    // The magic is 16 bytes with its NUL; a shorter file, even an empty one, gives false, not an
    // error.
    return n == sizeof magic && std::memcmp(head, magic, sizeof magic) == 0;
}

Error write_whole(const std::string& path, std::string_view text) {
    const std::string part = path + ".part-" + std::to_string(::getpid());
    int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return errors::New(sys_error("cannot write " + part));
    int err = 0;
    while (!text.empty() && err == 0) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        // After a short write, say 4 of 10 bytes, the next pass sends the other 6; EINTR retries
        // with the text unchanged.
        if (n > 0)
            text.remove_prefix(static_cast<std::size_t>(n));
        else if (n < 0 && errno != EINTR)
            err = errno;
    }
    // Closing can report a late write error, so it comes before the rename.
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err == 0 && ::rename(part.c_str(), path.c_str()) != 0) err = errno;
    if (err == 0) return {};
    ::unlink(part.c_str());
    // The saved err is passed because unlink may have changed errno.
    return errors::New(sys_error("cannot write " + path, err));
}

void fsync_dir(const std::string& file) {
    std::filesystem::path dir = std::filesystem::path(file).parent_path();
    // A bare file name has an empty parent path, hence ".".
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

void remove_database(const std::string& file) {
    for (const char* suffix : {"", "-wal", "-shm"})
        ::unlink((file + suffix).c_str());
}

} // namespace qv::devserver
