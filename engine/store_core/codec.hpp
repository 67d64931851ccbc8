// Reading and writing the store file store.json: the envelope
// {"format":1,"hlcHigh":...,"store":...} around the StoreDoc, compact, records
// with their named members in a fixed order and then their extra members.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "engine/store_core/doc.hpp"
#include "kit/io_error.hpp"

namespace store {

struct ParsedStore {
  StoreDoc doc;
  std::optional<std::string> hlc_high;  // the "hlcHigh" text when it was a string
};

// Bytes of a whole store file -> the document, or "unparsable" / "invalid".
// Purely structural: ids, stamps and the schema version are not judged here.
std::expected<ParsedStore, Refusal> parse_store_file(std::string_view bytes);

// Reads an Owner from a JSON value: an object with a string "state", "engineId"
// and "hostId" strings or null, other members kept. Failure carries no detail.
std::optional<threads::Owner> read_owner(const json::Value& value);

// The file's bytes for a document and its clock.
std::string encode_store_bytes(const StoreDoc& doc, const hlc::Clock& clock);

// The document as a JSON value, member for member as store.json holds it under "store".
json::Value doc_to_value(const StoreDoc& doc);

// Encodes and writes store.json safely (write_atomic into `store_dir`).
kit::IoResult<> encode_store_file(const std::filesystem::path& store_dir, const std::filesystem::path& file,
                                  const StoreDoc& doc, const hlc::Clock& clock);

// A store file read whole: the document, its "hlcHigh" and its length in bytes.
struct ReadStore {
  StoreDoc doc;
  std::optional<std::string> hlc_high;
  std::uint64_t bytes = 0;
};
// "unreadable" when the file cannot be read (missing, no permission, any I/O
// error), else the codes of parse_store_file.
std::expected<ReadStore, Refusal> read_store_file(const std::filesystem::path& file);

}  // namespace store
