// Bulk provisioning files: things, channels and connections in CSV or JSON, chosen by the extension.
#pragma once

#include "pkg/errors/errors.h"
#include "pkg/json/buffer.h"
#include "pkg/sdk/sdk.h"

#include <cstdint>
#include <string>
#include <vector>

namespace qv::cli {

// "malformed CSV": a connections record with fewer than two fields.
extern const Error errMalformedCSV;

// CSV: one element per record, the name from the first field. JSON: an array of records.
// At most `cap` bytes are read (0: no cap); a larger file, also one that grows while it is read, is
// an error naming the file and the cap.
Result<std::vector<sdk::Thing>> thingsFromFile(const std::string& path, std::uint64_t cap = 0);
Result<std::vector<sdk::Channel>> channelsFromFile(const std::string& path, std::uint64_t cap = 0);
// The body of the one request `provision things` / `provision channels` sends for the file: a JSON
// array of the records the readers above return, written as the file is read. `header`, when given,
// receives the warning about a first CSV record that looks like a header row ("" when none).
Result<json::Buffer> thingsRequest(const std::string& path, std::uint64_t cap = 0,
                                   std::string* header = nullptr);
Result<json::Buffer> channelsRequest(const std::string& path, std::uint64_t cap = 0,
                                     std::string* header = nullptr);
// CSV: field 1 a thing, field 2 a channel, per record. JSON: {"channel_ids": [...], "thing_ids": [...]}.
Result<sdk::ConnectionIDs> connectionsFromFile(const std::string& path, std::uint64_t cap = 0);

// The Connect requests that join exactly the pairs (ThingIDs[i], ChannelIDs[i]) of a connections
// file in CSV, where the service joins every listed thing with every listed channel. When the pairs
// are every thing with every channel (one thing, one channel, or a full grid; repeats allowed), the
// one request is the record as read; otherwise one request per thing, in order of first appearance,
// with that thing's channels in file order, each once.
std::vector<sdk::ConnectionIDs> connectRequests(sdk::ConnectionIDs pairs);

} // namespace qv::cli
