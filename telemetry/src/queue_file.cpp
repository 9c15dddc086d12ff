// The queue file's blocking operations; they run on the worker's pool, never on its loop.
#include "vl/telemetry/queue_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <system_error>

namespace vl::telemetry {

namespace {

constexpr std::size_t kReadBuffer = 8192;
// A drain never holds more of the file than this in memory.
constexpr std::size_t kMaxDrainBytes = std::size_t{64} << 20;
constexpr std::size_t kWholeFile = std::numeric_limits<std::size_t>::max() - 1;

std::string errno_text() {
  return std::error_code(errno, std::system_category()).message();
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  // Closes now, so that a failing close is reported.
  bool close() { return ::close(std::exchange(fd_, -1)) == 0; }

 private:
  int fd_;
};

// Opens the queue file itself: a link is never followed, and anything but a regular file is an
// error. O_NONBLOCK keeps a FIFO planted there from blocking the open. `missing` tells ENOENT.
std::expected<Fd, std::string> open_regular(const std::string& path, int flags, bool& missing) {
  Fd fd(::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
  missing = !fd.ok() && errno == ENOENT;
  if (!fd.ok()) return std::unexpected(errno_text());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno_text());
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
  return fd;
}

// Up to `limit` bytes from the current position; `more` tells whether the file goes on after them.
std::expected<std::string, std::string> read_up_to(int fd, std::size_t limit, bool& more) {
  more = false;
  std::string content;
  if (struct stat st{}; ::fstat(fd, &st) == 0 && st.st_size > 0)
    content.reserve(std::min(static_cast<std::size_t>(st.st_size), limit));
  char buf[kReadBuffer];
  for (;;) {
    // One byte past the limit, to learn whether anything lies beyond it.
    const std::size_t want = std::min(sizeof buf, limit - content.size() + 1);
    const ssize_t n = ::read(fd, buf, want);
    if (n == 0) return content;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text());
    }
    const std::size_t got = static_cast<std::size_t>(n);
    if (content.size() + got > limit) {
      content.append(buf, limit - content.size());
      more = true;
      return content;
    }
    content.append(buf, got);
  }
}

std::expected<void, std::string> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text());
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Writes `data` to a new temporary beside `path` and renames it over `path`, so the file is never
// half-cut. mkostemp creates the temporary with O_EXCL (mode 0600) under a name nobody can
// foresee, so no planted file or link is ever opened in its place.
std::expected<void, std::string> replace_file(const std::string& path, std::string_view data) {
  std::string temp = path + ".XXXXXX";
  Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd.ok()) return std::unexpected(errno_text());
  auto done = write_all(fd.get(), data);
  if (done && !fd.close()) done = std::unexpected(errno_text());
  if (done && ::rename(temp.c_str(), path.c_str()) != 0) done = std::unexpected(errno_text());
  if (!done) ::unlink(temp.c_str());
  return done;
}

// The last `keep` lines of `text`, in which every line ends with '\n'.
std::string_view last_lines(std::string_view text, std::size_t keep) {
  std::size_t pos = text.size();  // start of the kept part
  for (std::size_t seen = 0; pos > 0 && seen < keep; ++seen) {
    const std::size_t prev = pos >= 2 ? text.rfind('\n', pos - 2) : std::string_view::npos;
    pos = prev == std::string_view::npos ? 0 : prev + 1;
  }
  return text.substr(pos);
}

std::size_t count_lines(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text) n += c == '\n';
  return n;
}

}  // namespace

bool queue_file_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::expected<QueueDrain, std::string> drain_queue_file(const std::string& path,
                                                        std::size_t max_events) {
  bool missing = false;
  auto fd = open_regular(path, O_RDONLY, missing);
  if (!fd) {
    if (missing) return QueueDrain{};
    return std::unexpected(fd.error());
  }
  bool more = false;
  auto content = read_up_to(fd->get(), kMaxDrainBytes, more);
  if (!content) return std::unexpected(content.error());
  std::string_view text = *content;
  if (more) text = text.substr(0, text.rfind('\n') + 1);  // a line that crosses the bound goes too
  auto read = parse_queue_text(text, max_events);
  QueueDrain drained{std::move(read.events), more || !read.rest.empty()};
  // What lies beyond the bounds goes with the file. A failed removal only means the events come
  // again.
  if (!drained.events.empty() || drained.cut) ::unlink(path.c_str());
  return drained;
}

std::expected<void, std::string> persist_queue_file(const std::string& path,
                                                    const std::vector<Event>& batch,
                                                    std::size_t max_lines) {
  if (const auto parent = std::filesystem::path(path).parent_path(); !parent.empty()) {
    std::error_code ignored;
    std::filesystem::create_directories(parent, ignored);
  }
  // Only the newest max_lines events of the batch can stay.
  const std::size_t first = batch.size() > max_lines ? batch.size() - max_lines : 0;
  std::string lines;
  lines.reserve((batch.size() - first) * 128);
  for (std::size_t i = first; i < batch.size(); ++i) {
    batch[i].to_json(lines);
    lines += '\n';
  }
  bool missing = false;
  auto fd = open_regular(path, O_RDWR | O_APPEND | O_CREAT, missing);
  if (!fd) return std::unexpected(fd.error());
  bool more = false;
  auto existing = read_up_to(fd->get(), kWholeFile, more);
  if (!existing) return std::unexpected(existing.error());
  // A last line cut short by an earlier failed write must not swallow the first new one.
  const bool cut = !existing->empty() && existing->back() != '\n';
  if (cut) *existing += '\n';
  const std::size_t have = count_lines(*existing);
  const std::size_t adding = batch.size() - first;
  if (have + adding <= max_lines) {
    if (auto written = write_all(fd->get(), cut ? "\n" + lines : lines); !written) return written;
    if (!fd->close()) return std::unexpected(errno_text());
    return {};
  }
  // Over the bound: the oldest lines go.
  std::string kept(last_lines(*existing, max_lines - adding));
  kept += lines;
  return replace_file(path, kept);
}

}  // namespace vl::telemetry
