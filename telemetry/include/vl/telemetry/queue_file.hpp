// The queue file that keeps the events a worker could not deliver, one JSON line each. Its
// operations block: the worker runs them on its pool, never on its loop.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <vector>

#include "vl/telemetry/event.hpp"

namespace vl::telemetry {

struct QueueDrain {
  std::vector<Event> events;
  bool cut = false;  // the file held more than a drain reads; the rest was dropped with it
};

// True when the file system reports metadata for `path`, whatever kind of entry it is.
bool queue_file_exists(const std::string& path);
// Reads at most `max_events` events and removes the file. Both this and persist_queue_file fail
// on a link or anything but a regular file at `path`.
std::expected<QueueDrain, std::string> drain_queue_file(const std::string& path,
                                                        std::size_t max_events);
// Appends `batch`, keeping the file's newest `max_lines` lines.
std::expected<void, std::string> persist_queue_file(const std::string& path,
                                                    const std::vector<Event>& batch,
                                                    std::size_t max_lines);

}  // namespace vl::telemetry
