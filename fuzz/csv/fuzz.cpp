// The CSV reader over arbitrary bytes, read from a file as the provisioning readers read it.
// Errors name a line within the input; records that were read, written back in the dialect
// (every field quoted), read back as the same records.
#include "fuzz/fuzz.h"

#include "pkg/csv/reader.h"

#include <algorithm>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

using namespace qv;

namespace {

// A file in memory holding `bytes`, positioned at its start.
struct MemFile {
    int fd;
    explicit MemFile(std::string_view bytes) : fd(::memfd_create("csv", MFD_CLOEXEC)) {
        fuzz::check(fd >= 0, "memfd_create");
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            fuzz::check(n > 0, "write");
            done += static_cast<std::size_t>(n);
        }
        ::lseek(fd, 0, SEEK_SET);
    }
    ~MemFile() { ::close(fd); }
};

using Records = std::vector<std::vector<std::string>>;

// Reads every record; on an error returns its text in `error`.
Records readAll(std::string_view bytes, std::string& error) {
    MemFile f(bytes);
    csv::Reader r(f.fd);
    Records out;
    std::vector<std::string> fields;
    for (;;) {
        auto more = r.read(fields);
        if (!more) {
            error = more.error().text();
            return out;
        }
        if (!*more) return out;
        fuzz::check(!fields.empty(), "a record has a field");
        out.push_back(fields);
    }
}

std::string quoteAll(const Records& records) {
    std::string s;
    for (const auto& rec : records) {
        for (std::size_t i = 0; i < rec.size(); ++i) {
            if (i > 0) s += ',';
            s += '"';
            for (char c : rec[i]) {
                if (c == '"') s += '"';
                s += c;
            }
            s += '"';
        }
        s += '\n';
    }
    return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = fuzz::text(data, size);
    std::string error;
    Records records = readAll(input, error);
    if (!error.empty()) {
        // "csv: line N, column C: ..." or "csv: line N: ..."; N is a line of the input.
        fuzz::check(error.starts_with("csv: line "), "the error names a line", error);
        const std::size_t line = std::stoul(error.substr(10));
        const std::size_t lines = 1 + static_cast<std::size_t>(std::count(input.begin(), input.end(), '\n'));
        fuzz::check(line >= 1 && line <= lines, "the line is within the input", error);
        return 0;
    }
    std::string again_error;
    Records again = readAll(quoteAll(records), again_error);
    fuzz::check(again_error.empty(), "written records read back", again_error);
    fuzz::check(again == records, "written records read back the same", quoteAll(records));
    return 0;
}
