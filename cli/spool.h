// Lines put aside until they are read back once, in order: what a listing that is printed whole at
// the end holds while its pages arrive, so that memory holds a page and not the listing.
#pragma once

#include "pkg/errors/errors.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace qv::cli {

// A file without a name in TMPDIR (or /tmp): no other process can open it, and it goes with the
// process however that ends. What goes into it is encrypted with a key that only this process
// holds, since listings carry credentials (the keys of things) that must not rest on a disk in
// the clear.
class Spool {
  public:
    // The error names the directory and why.
    static Result<std::unique_ptr<Spool>> open();
    ~Spool();
    Spool(const Spool&) = delete;
    Spool& operator=(const Spool&) = delete;

    // One line (without its line break; it may hold none).
    Error add(std::string_view line);
    // Every line in the order added, each handed to `each`; stops at the first error, its own or
    // one of `each`. Once only.
    Error each(const std::function<Error(std::string_view)>& each);

  private:
    struct Impl;
    explicit Spool(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace qv::cli
