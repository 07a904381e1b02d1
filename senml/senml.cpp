// The SenML support library's error values.
#include "senml/senml.h"

namespace qv::senml {

const Error ErrVersionChange = errors::PlainError("version change");
const Error ErrUnsupportedFormat = errors::PlainError("unsupported format");
const Error ErrEmptyName = errors::PlainError("empty name");
const Error ErrBadChar = errors::PlainError("invalid char");
const Error ErrTooManyValues = errors::PlainError("more than one value in the record");
const Error ErrNoValues = errors::PlainError("no value or sum field found");

} // namespace qv::senml
