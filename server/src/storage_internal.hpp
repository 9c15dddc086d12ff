// Shared by the storage's translation units only.
#pragma once

#include <cstdint>
#include <vl/server/sqlite.hpp>
#include <vl/server/storage.hpp>

namespace vl::server::storage_detail {

inline StorageError to_error(sqlite::Error err) {
  return StorageError::sqlite(std::move(err.text), err.code);
}

// Ids arrive as unsigned 64-bit values and are stored as signed ones.
inline std::int64_t to_sql_id(std::uint64_t id) {
  return static_cast<std::int64_t>(id);
}

inline std::int64_t to_sql_int(std::uint64_t v) {
  return static_cast<std::int64_t>(v);
}

inline const char* kind_text(protocol::ChannelKind kind) {
  return kind == protocol::ChannelKind::Threaded ? "threaded" : "voice";
}

inline protocol::ChannelKind kind_from_text(std::string_view text) {
  return text == "threaded" ? protocol::ChannelKind::Threaded : protocol::ChannelKind::Voice;
}

}  // namespace vl::server::storage_detail
