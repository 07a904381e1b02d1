// Pieces of the parser and the decoding rules of json.cpp that the body reader (body.cpp) shares,
// so that both read and report the same way.
#pragma once

#include "pkg/errors/errors.h"

#include <boost/json/basic_parser.hpp>
#include <cstddef>
#include <string_view>

namespace qv::json::detail {

// The options of every parse: the depth limit, invalid UTF-8 kept.
boost::json::parse_options parse_options();
// "json: <what> at line L, column C" for an error at `offset` of `text`.
Error parse_error(std::string_view text, std::size_t offset, const boost::system::error_code& ec);
// Rewrites every \u escape of a lone surrogate as \ufffd in place (the same length); false when
// there was none.
bool replace_lone_surrogates(char* text, std::size_t size);
// Length of the well-formed UTF-8 sequence at s[i] (lead byte >= 0x80), or, negated, the length of
// its maximal ill-formed subpart.
int utf8_sequence(std::string_view s, std::size_t i);
// `json: key "<key>": <what>`
Error key_error(std::string_view key, std::string_view what);

} // namespace qv::json::detail
