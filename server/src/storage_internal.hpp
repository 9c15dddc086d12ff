// Shared by the storage's translation units only: the SQLite-to-storage error mapping, the
// statement runners built on it, and the id and kind conversions.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <type_traits>
#include <utility>
#include <vl/server/sqlite.hpp>
#include <vl/server/storage.hpp>

namespace vl::server::storage_detail {

template <class T>
using Result = std::expected<T, StorageError>;
// A statement as `Db::cached` or `Db::prepare` returns it.
using Prepared = std::expected<sqlite::Query, sqlite::Error>;

inline StorageError to_error(sqlite::Error err) {
  return StorageError::sqlite(std::move(err.text), err.code);
}

// The value of `r`, or its SQLite failure as a storage error.
template <class T>
Result<T> mapped(std::expected<T, sqlite::Error>&& r) {
  if (!r) return std::unexpected(to_error(std::move(r.error())));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

// Binds `args` to ?1, ?2, ... in order (a failed bind is reported by the next step or run).
template <class... Args>
void bind_all(sqlite::Query& q, const Args&... args) {
  int index = 0;
  (q.bind(++index, args), ...);
}

// Runs a writing statement to its end with `args` bound. Sqlite when preparing, binding or
// running fails.
template <class... Args>
Result<void> execute(Prepared q, const Args&... args) {
  if (!q) return std::unexpected(to_error(std::move(q.error())));
  bind_all(*q, args...);
  return mapped(q->run());
}

// Steps a query with `args` bound once: what `read` makes of the first row, nullopt when there
// is none. Sqlite when preparing, binding or stepping fails.
template <class Read, class... Args>
auto first_row(Prepared q, Read&& read, const Args&... args)
    -> Result<std::optional<std::invoke_result_t<Read&, const sqlite::Query&>>> {
  if (!q) return std::unexpected(to_error(std::move(q.error())));
  bind_all(*q, args...);
  auto row = q->step();
  if (!row) return std::unexpected(to_error(std::move(row.error())));
  if (!*row) return std::nullopt;
  return read(std::as_const(*q));
}

// Steps a query with `args` bound to its end, handing every row to `each`. Sqlite when
// preparing, binding or stepping fails.
template <class Each, class... Args>
Result<void> each_row(Prepared q, Each&& each, const Args&... args) {
  if (!q) return std::unexpected(to_error(std::move(q.error())));
  bind_all(*q, args...);
  for (;;) {
    auto row = q->step();
    if (!row) return std::unexpected(to_error(std::move(row.error())));
    if (!*row) return {};
    each(std::as_const(*q));
  }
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
