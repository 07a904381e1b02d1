// Declarations of the SenML support library that the message records share: the format codes of
// SenML documents and the library's error values.
#pragma once

#include "pkg/errors/errors.h"

namespace qv::senml {

// The encoding of a SenML document.
using Format = int;
inline constexpr Format JSON = 1;
inline constexpr Format CBOR = 3;

extern const Error ErrVersionChange;
extern const Error ErrUnsupportedFormat;
extern const Error ErrEmptyName;
extern const Error ErrBadChar;
extern const Error ErrTooManyValues;
extern const Error ErrNoValues;

} // namespace qv::senml
