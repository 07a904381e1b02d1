/*
 * Gathers lines in memory and, once 64 KiB are waiting, encrypts them as one block and appends it
 * to a temporary file. Reading back writes out what is still waiting, rewinds the file and
 * decrypts it from the start, cutting the plain text into lines again. One encryption context
 * serves all writes and carries its counter from block to block, so blocks must land in the file
 * in the order they were encrypted.
 */
#include "cli/spool.h"

#include "pkg/fs/fd.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace qv::cli {

namespace {

// Written and read in blocks of this size.
constexpr std::size_t kBlock = std::size_t{64} << 10;

struct CipherFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

// AES-256 in counter mode: a stream, so the file is as long as what went in, and the reader
// decrypts it in order with the same key and counter.
Cipher cipher(const unsigned char* key, const unsigned char* iv, bool encrypt) {
    Cipher c(EVP_CIPHER_CTX_new());
    if (!c || EVP_CipherInit_ex(c.get(), EVP_aes_256_ctr(), nullptr, key, iv, encrypt ? 1 : 0) != 1)
        return {};
    return c;
}

bool crypt(EVP_CIPHER_CTX* c, std::string& data) {
    // EVP_CipherUpdate may in general write up to a cipher block more than it was given, hence the
    // 16 spare bytes; in counter mode n equals the input size, and the resize cuts the spare off.
    std::string out(data.size() + 16, '\0');
    int n = 0;
    if (EVP_CipherUpdate(c, reinterpret_cast<unsigned char*>(out.data()), &n,
                         reinterpret_cast<const unsigned char*>(data.data()),
                         static_cast<int>(data.size())) != 1)
        return false;
    out.resize(static_cast<std::size_t>(n));
    data.swap(out);
    return true;
}

Error fileError(const std::string& dir, int err) {
    return errors::New("cannot keep the listing in a temporary file in " + dir + ": " +
                       errors::errno_text(err));
}

} // namespace

struct Spool::Impl {
    std::string dir;
    fs::Fd fd;
    unsigned char key[32];
    unsigned char iv[16];
    Cipher enc;
    std::string pending; // lines not yet written
    ~Impl() { OPENSSL_cleanse(key, sizeof key); }

    Error write_pending() {
        if (pending.empty()) return {};
        if (!crypt(enc.get(), pending)) return errors::New("cannot encrypt the listing's temporary file");
        std::string_view left = pending;
        while (!left.empty()) {
            const ssize_t n = ::write(fd.get(), left.data(), left.size());
            if (n < 0 && errno == EINTR) continue;
            // A write that returns 0 sets no errno, so EIO is reported for it.
            if (n <= 0) return fileError(dir, n < 0 ? errno : EIO);
            left.remove_prefix(static_cast<std::size_t>(n));
        }
        pending.clear();
        return {};
    }
};

Spool::Spool(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Spool::~Spool() = default;

Result<std::unique_ptr<Spool>> Spool::open() {
    auto impl = std::make_unique<Impl>();
    const char* tmp = std::getenv("TMPDIR");
    impl->dir = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    // With O_TMPFILE, O_EXCL keeps the file from being given a name later through linkat.
    int fd = ::open(impl->dir.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        // A file system without nameless files: a name that is removed at once.
        std::string path = impl->dir + "/quorvane-cli.XXXXXX";
        // mkostemp fills the real name into path, which unlink then needs; the open descriptor
        // keeps the file alive.
        fd = ::mkostemp(path.data(), O_CLOEXEC);
        if (fd >= 0) ::unlink(path.c_str());
    }
    if (fd < 0) return fail(fileError(impl->dir, errno));
    impl->fd = fs::Fd(fd);
    // Drawn anew for each spool, since two counter-mode streams under the same key and counter
    // would reveal how their plain texts differ.
    if (RAND_bytes(impl->key, sizeof impl->key) != 1 || RAND_bytes(impl->iv, sizeof impl->iv) != 1 ||
        !(impl->enc = cipher(impl->key, impl->iv, true)))
        return fail(errors::New("cannot make a key for the listing's temporary file"));
    return std::unique_ptr<Spool>(new Spool(std::move(impl)));
}

Error Spool::add(std::string_view line) {
    impl_->pending += line;
    impl_->pending += '\n';
    if (impl_->pending.size() >= kBlock) return impl_->write_pending();
    return {};
}

Error Spool::each(const std::function<Error(std::string_view)>& each) {
    Impl& s = *impl_;
    if (Error e = s.write_pending()) return e;
    if (::lseek(s.fd.get(), 0, SEEK_SET) != 0) return fileError(s.dir, errno);
    // The counter of enc has moved on with the writes, so reading needs a context of its own that
    // starts again at iv.
    Cipher dec = cipher(s.key, s.iv, false);
    if (!dec) return errors::New("cannot decrypt the listing's temporary file");
    // line carries an unfinished line across reads: with blocks "ab\ncd" and "e\n", the first
    // hands out ab and keeps cd, the second completes cde. Nothing is left over at the end, as add
    // closes each line with a line break.
    std::string block, line;
    std::vector<char> buf(kBlock);
    for (;;) {
        const ssize_t n = ::read(s.fd.get(), buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fileError(s.dir, errno);
        if (n == 0) break;
        block.assign(buf.data(), static_cast<std::size_t>(n));
        if (!crypt(dec.get(), block)) return errors::New("cannot decrypt the listing's temporary file");
        std::string_view rest = block;
        for (auto nl = rest.find('\n'); nl != std::string_view::npos; nl = rest.find('\n')) {
            line += rest.substr(0, nl);
            rest.remove_prefix(nl + 1);
            if (Error e = each(line)) return e;
            line.clear();
        }
        line += rest;
    }
    return {};
}

} // namespace qv::cli
