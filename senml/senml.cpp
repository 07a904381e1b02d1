// The SenML support library's error values.
#include "senml/senml.h"

namespace qv::senml {

// Each value is one object with external linkage, through the header's extern declarations, so
// other sources share it instead of making their own.
const Error ErrVersionChange = errors::Plain("version change");
const Error ErrUnsupportedFormat = errors::Plain("unsupported format");
const Error ErrEmptyName = errors::Plain("empty name");
const Error ErrBadChar = errors::Plain("invalid char");
const Error ErrTooManyValues = errors::Plain("more than one value in the record");
const Error ErrNoValues = errors::Plain("no value or sum field found");

} // namespace qv::senml
