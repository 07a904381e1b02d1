// Bulk provisioning files: things, channels and connections in CSV or JSON, chosen by the extension.
#pragma once

#include "pkg/errors/errors.h"
#include "pkg/sdk/sdk.h"

#include <string>
#include <vector>

namespace qv::cli {

// "malformed CSV": a connections record with fewer than two fields.
extern const Error errMalformedCSV;

// CSV: one element per record, the name from the first field. JSON: an array of records.
Result<std::vector<sdk::Thing>> thingsFromFile(const std::string& path);
Result<std::vector<sdk::Channel>> channelsFromFile(const std::string& path);
// CSV: field 1 a thing, field 2 a channel, per record. JSON: {"channel_ids": [...], "thing_ids": [...]}.
Result<sdk::ConnectionIDs> connectionsFromFile(const std::string& path);

} // namespace qv::cli
