/*
 * Loads, checks and rewrites the JSON file of saved profiles. Two field tables drive both
 * directions: the text writer walks them to produce JSON, and the parser decodes through them
 * before it checks names. Loading opens the file, lets the reader refuse a wrong kind, mode or
 * size, and only then parses. A change runs in a fixed order: resolve the link, make the folder,
 * take the lock, load, let the callback edit the copy, then replace the file. Failures travel back
 * as error values, and the lock is released when its descriptor closes.
 */
#include "pkg/config/config.h"

#include "pkg/fs/fd.h"
#include "pkg/json/fields.h"
#include "pkg/json/print.h"
#include "pkg/json/raw.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace qv::config {

namespace {

// Drops the decoder's own prefix so that it does not land in the middle of a longer message, after
// the path or after "profile 2: ".
std::string withoutPrefix(std::string text) {
    if (text.starts_with("json: ")) text.erase(0, 6);
    return text;
}

constexpr json::Fields<Profile, 7> kProfileFields{{
    {"name", &Profile::Name},
    {"url", &Profile::URL},
    {"reader_url", &Profile::ReaderURL},
    {"bootstrap_url", &Profile::BootstrapURL},
    {"insecure", &Profile::Insecure},
    {"user", &Profile::User},
    {"token", &Profile::Token},
}};
static_assert(json::covers(kProfileFields));

// The profiles, always written (an empty list as []); each element's decoding error names the
// profile by its place in the list.
constexpr json::Computed<File> kProfileList{
    [](const File&) { return false; },
    [](std::string& out, const File& f, json::Form form) {
        // Written by hand because each element goes through the profile table; the comma comes
        // before every element but the first, so an empty list gives [].
        out += '[';
        for (std::size_t i = 0; i < f.Profiles.size(); ++i) {
            if (i > 0) out += ',';
            json::write_fields(out, f.Profiles[i], kProfileFields, form);
        }
        out += ']';
    },
    [](json::Decoder& d, const std::optional<json::BodyValue>& v, std::string_view key, File& f) -> Error {
        // An absent key and a JSON null, the one value that starts with 'n', both leave the list
        // empty rather than fail.
        if (!v || d.first(*v) == 'n') return {};
        if (d.first(*v) != '[') return json::Decoder::wrong(key, "an array", d.first(*v));
        std::size_t n = 0;
        return d.each(*v, [&](json::Decoder& dd, const json::BodyValue& e) -> Error {
            // Counted before decoding, so an error in the first element says "profile 1", the same
            // numbering that parse uses.
            ++n;
            Profile p;
            if (Error err = json::decode_record(dd, e, "profile", p, kProfileFields))
                return errors::PlainError("profile " + std::to_string(n) + ": " + withoutPrefix(err.text()));
            f.Profiles.push_back(std::move(p));
            return {};
        });
    },
};

constexpr json::Fields<File, 2> kFileFields{{
    {"current", &File::Current},
    {"profiles", kProfileList},
}};
static_assert(json::covers(kFileFields, 1));

Error notValid(std::string_view path, std::string_view detail) {
    return errors::PlainError(std::string(path) + ": not a valid configuration file: " + std::string(detail));
}

// Reads the open file at `path` whole, refusing what the file's kind, its mode or its size rule out.
Result<std::string> readOpen(int fd, const std::string& path) {
    // The checks look at the open descriptor, not at the path, so they hold for the very file that
    // is read below even if the path is renamed meanwhile.
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return fail(errors::PlainError("cannot read " + path + ": " + errors::errno_text(errno)));
    if (!S_ISREG(st.st_mode)) return fail(errors::PlainError(path + " is not a regular file"));
    // Any permission bit for group or others refuses the file: 0640 & 077 leaves 040, while 0600
    // and 0400 leave 0.
    if ((st.st_mode & 077) != 0) {
        // The mask 07777 allows at most four octal digits, so the text and its closing null fit.
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return fail(errors::PlainError(path + " may be used by group or others (mode " + mode +
                                       "), and it holds tokens, so it is not read; make it yours alone "
                                       "with chmod 600 " +
                                       path));
    }
    std::string out;
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) return out;
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errors::PlainError("cannot read " + path + ": " + errors::errno_text(errno)));
        }
        // Tested before appending, so the string never grows past the limit; a file of exactly
        // 1048576 bytes is still accepted.
        if (out.size() + static_cast<std::size_t>(n) > kMaxFileSize)
            return fail(
                errors::PlainError(path + " is larger than 1M, more than a configuration file holds"));
        out.append(buf, static_cast<std::size_t>(n));
    }
}

// One write may take only part of the data, so the view is cut by what was written until nothing
// is left.
Error writeAll(int fd, std::string_view s) {
    while (!s.empty()) {
        ssize_t n = ::write(fd, s.data(), s.size());
        if (n < 0 && errno == EINTR) continue;
        // A write that returns 0 sets no errno, so it is reported as EIO; retrying it could loop
        // forever.
        if (n <= 0) return errors::PlainError(errors::errno_text(n < 0 ? errno : EIO));
        s.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// The folder of the file, made (mode 0700) when it is missing.
Error makeFolder(const std::filesystem::path& dir) {
    // A bare file name has no parent path, which means the current folder, and that needs no
    // making.
    if (dir.empty()) return {};
    std::error_code ec;
    if (std::filesystem::is_directory(dir, ec)) return {};
    // An error here is not looked at, because the mkdir below then fails too and reports it.
    // EEXIST is accepted there since another run may have made the folder in between.
    if (dir.has_parent_path() && dir.parent_path() != dir)
        std::filesystem::create_directories(dir.parent_path(), ec);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return errors::PlainError("cannot make the folder " + dir.string() + ": " +
                                  errors::errno_text(errno));
    return {};
}

// Holds the lock on the file beside the configuration, which serialises the runs that change it.
// The lock file is never removed: a run that removed it could let two others lock two files.
class Lock {
  public:
    static Result<Lock> take(const std::string& lock_path, const std::string& shown,
                             std::chrono::milliseconds wait) {
        // O_NOFOLLOW makes the open fail if the lock's name is a symbolic link.
        fs::Fd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!fd)
            return fail(errors::PlainError("cannot lock " + shown + ": " + lock_path + ": " +
                                           errors::errno_text(errno)));
        const auto until = std::chrono::steady_clock::now() + wait;
        // flock has no timeout of its own, so the lock is tried without blocking about every 10
        // ms. The deadline is looked at only after a failed try, so a wait of zero still makes one
        // attempt.
        while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK && errno != EINTR)
                return fail(errors::PlainError("cannot lock " + shown + ": " + errors::errno_text(errno)));
            if (std::chrono::steady_clock::now() >= until)
                return fail(errors::PlainError("another run has been changing " + shown + " for " +
                                               std::to_string(wait.count() / 1000) + " s (it holds " +
                                               lock_path + "); try again"));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // The lock belongs to the open descriptor, so moving it into the result keeps the lock
        // held until that object is destroyed.
        return Lock(std::move(fd));
    }

  private:
    explicit Lock(fs::Fd fd) : fd_(std::move(fd)) {}
    fs::Fd fd_; // closing it lets go of the lock
};

// Writes `text` to a new file in the folder of `target` and renames it over `target`: readers see
// the old file or the new one, never a part. The folder is flushed too, so the rename survives a
// power loss.
Error replace(const std::filesystem::path& target, std::string_view text, const std::string& shown) {
    const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : ".";
    // The temporary file sits beside the target because rename cannot cross file systems. For
    // "config.json" the template is ".config.json.XXXXXX", and mkostemp overwrites the X's in
    // place, so temp then holds the real name.
    std::string temp = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
    fs::Fd fd(::mkostemp(temp.data(), O_CLOEXEC)); // mode 0600
    // Callers build the error text before the call, so the unlink here cannot disturb the errno
    // they report.
    const auto failed = [&](std::string what) {
        ::unlink(temp.c_str());
        return errors::PlainError("cannot save " + shown + ": " + what);
    };
    if (!fd) return errors::PlainError("cannot save " + shown + ": " + errors::errno_text(errno));
    if (Error e = writeAll(fd.get(), text)) return failed(e.text());
    // The data must reach the disk before the rename; otherwise a power loss could leave the final
    // name on an incomplete file.
    if (::fchmod(fd.get(), 0600) != 0 || ::fsync(fd.get()) != 0) return failed(errors::errno_text(errno));
    if (::rename(temp.c_str(), target.c_str()) != 0) return failed(errors::errno_text(errno));
    // By now the new file is in place, so a failure to open or flush the folder is not reported as
    // a failed save.
    fs::Fd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder) ::fsync(folder.get());
    return {};
}

} // namespace

const Profile* File::find(std::string_view name) const {
    auto it = std::ranges::find(Profiles, name, &Profile::Name);
    return it == Profiles.end() ? nullptr : &*it;
}

// The pointer leads into the vector, so adding or removing profiles can invalidate it.
Profile* File::find(std::string_view name) {
    auto it = std::ranges::find(Profiles, name, &Profile::Name);
    return it == Profiles.end() ? nullptr : &*it;
}

std::string filePath(std::string_view explicit_path, std::string_view xdg_config_home,
                     std::string_view home) {
    if (!explicit_path.empty()) return std::string(explicit_path);
    // A relative value is passed over, and the choice falls through to the home folder.
    if (xdg_config_home.starts_with('/')) return std::string(xdg_config_home) + "/quorvane/config.json";
    // The slash is added only when missing: "/home/me" gives
    // "/home/me/.config/quorvane/config.json", and "/" gives no double slash.
    if (!home.empty())
        return std::string(home) + (home.ends_with('/') ? "" : "/") + ".config/quorvane/config.json";
    return {};
}

bool validName(std::string_view name) {
    if (name.empty() || name.size() > 64) return false;
    // Plain ASCII ranges keep the answer independent of the locale; the bytes of an accented
    // letter in UTF-8 fail.
    return std::ranges::all_of(name, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
               c == '_' || c == '-';
    });
}

Error badName(std::string_view name, std::string_view where) {
    return errors::PlainError("invalid profile name \"" + std::string(name) + "\" in " + std::string(where) +
                              ": a name is 1 to 64 letters, digits, '.', '_' or '-'");
}

// Works in two passes: the field table writes compact JSON, which is then read back as raw JSON
// and printed indented.
std::string text(const File& file) {
    std::string compact;
    json::write_fields(compact, file, kFileFields);
    auto raw = json::RawJson::from_text(compact, "configuration");
    if (!raw) return compact + "\n"; // cannot happen: the writer wrote it
    std::string out;
    json::pretty_to(out, *raw, false);
    out += '\n';
    return out;
}

Result<File> parse(std::string_view text, std::string_view path) {
    File f;
    Error e = json::decode_text(text, f, [](json::Decoder& d, const json::BodyValue& v, File& out) {
        return json::decode_record(d, v, "configuration", out, kFileFields);
    });
    if (e) return fail(notValid(path, withoutPrefix(e.text())));
    // An empty current name is allowed, but one that is set must be well formed. Whether a profile
    // of that name exists is not checked here.
    if (!f.Current.empty() && !validName(f.Current))
        return fail(notValid(path, badName(f.Current, "\"current\"").text()));
    for (std::size_t i = 0; i < f.Profiles.size(); ++i) {
        const std::string& name = f.Profiles[i].Name;
        const std::string where = "profile " + std::to_string(i + 1);
        if (!validName(name)) return fail(notValid(path, badName(name, where).text()));
        // Compares with the earlier profiles only, so the later one is blamed: if the first and
        // third are both "work", the message is that profile 3 has a name taken by profile 1.
        for (std::size_t j = 0; j < i; ++j)
            if (f.Profiles[j].Name == name)
                return fail(notValid(path, where + ": the name \"" + name + "\" is taken by profile " +
                                               std::to_string(j + 1)));
    }
    return f;
}

// Keeps three outcomes apart: an error, an empty optional for no file, and a parsed file. Callers
// must test the result before the optional.
Result<std::optional<File>> load(const std::string& path) {
    fs::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        // No file, also where a folder on its path is a file: nothing was saved there.
        if (errno == ENOENT || errno == ENOTDIR) return std::optional<File>();
        return fail(errors::PlainError("cannot read " + path + ": " + errors::errno_text(errno)));
    }
    auto text = readOpen(fd.get(), path);
    if (!text) return fail(text.error());
    auto file = parse(*text, path);
    if (!file) return fail(file.error());
    return std::optional<File>(std::move(*file));
}

// The callback runs with the lock held, so it must not call update on the same file: the inner
// call opens its own descriptor and would wait out its time and fail.
Error update(const std::string& path, const std::function<Error(File&)>& change,
             std::chrono::milliseconds wait) {
    if (path.empty())
        return errors::PlainError(
            "no place for the configuration file is known: set QUORVANE_CONFIG or HOME");
    // A link is followed: its target is the file that is replaced.
    std::error_code ec;
    std::filesystem::path target = path;
    if (std::filesystem::is_symlink(target, ec)) {
        auto resolved = std::filesystem::weakly_canonical(target, ec);
        if (!ec) target = resolved;
    }
    if (Error e = makeFolder(target.parent_path())) return e;
    // Named after the resolved target, so runs that come through a link and runs that name the
    // file directly meet at the same lock. The folder has to exist first, as the lock file is
    // created in it.
    auto lock = Lock::take(target.string() + ".lock", path, wait);
    if (!lock) return lock.error();
    // Read only after the lock is held, so the change builds on what the previous run saved and
    // does not overwrite it.
    auto now = load(target.string());
    if (!now) return now.error();
    File file = now->value_or(File{});
    // The callback edits a copy in memory, so returning here leaves the file on disk untouched.
    if (Error e = change(file)) return e;
    return replace(target, text(file), path);
}

} // namespace qv::config
