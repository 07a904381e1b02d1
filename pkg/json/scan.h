// The scanner: one pass over a JSON text as it arrives, 64 bytes at a time on bit masks (simd.h),
// that checks it and records where each object and array ends (the index a Body keeps). It is sure
// only of a text that parse surely accepts: not of an invalid text, nor of one that reaches a limit
// of parse's (deep nesting, long exponents) or holds a lone surrogate escape; those go to parse's
// own grammar (body.cpp), which gives parse's outcome and error.
#pragma once

#include "pkg/json/buffer.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace qv::json {

// Per object or array of a text, in the order in which they open: the offset of its closing
// bracket (Ends), and the number of the first container after it, past those nested in it (Nexts).
using Ends = std::vector<std::uint64_t, LargeAllocator<std::uint64_t>>;
using Nexts = std::vector<std::uint32_t, LargeAllocator<std::uint32_t>>;

namespace detail {

// How the scanner reads a text: with the widest instructions the processor has (chosen when the
// scan is made), or with the ones named: AVX-512BW, AVX2, those every x86-64 processor has (SSE2),
// or byte by byte. A width the processor lacks runs as the next narrower one. All find the same
// (tests and a fuzz target compare them).
enum class ScanWidth { widest, avx512, avx2, sse2, bytes };

// Every width that may be named, widest first.
inline constexpr ScanWidth kScanWidths[] = {ScanWidth::avx512, ScanWidth::avx2, ScanWidth::sse2,
                                            ScanWidth::bytes};

// Whether this processor runs the width itself (not a narrower one in its place).
bool has_width(ScanWidth width);

class Scanner {
  public:
    Scanner(Ends& ends, Nexts& nexts, ScanWidth width = ScanWidth::widest);
    ~Scanner();
    Scanner(const Scanner&) = delete;
    Scanner& operator=(const Scanner&) = delete;

    // The length the text will have, to size the index once.
    void expect(std::size_t length);
    // The text received so far (it grows from call to call; it may move).
    void feed(std::string_view received);
    // The whole text, followed by kPadding zero bytes: whether parse surely accepts it.
    bool finish(std::string_view text);
    // Some number may lie beyond a double's range.
    bool wide_numbers() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A whole text (followed by kPadding zero bytes) through a Scanner.
bool scan_text(std::string_view text, ScanWidth width, Ends& ends, Nexts& nexts, bool& wide_numbers);

// Where the containers of a text that parse accepted end (`containers`: the number of its objects
// and arrays), byte by byte.
void index_containers(std::string_view text, std::size_t containers, Ends& ends, Nexts& nexts);

} // namespace detail

} // namespace qv::json
