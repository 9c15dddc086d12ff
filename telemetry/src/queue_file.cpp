// The queue file's blocking operations; they run on the worker's pool, never on its loop.
#include "queue_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "vl/telemetry/worker.hpp"

namespace vl::telemetry {

namespace {

constexpr std::size_t kReadBuffer = 8192;

std::string errno_text() {
  return std::error_code(errno, std::system_category()).message();
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  // Closes now, so that a failing close is reported.
  bool close() { return ::close(std::exchange(fd_, -1)) == 0; }

 private:
  int fd_;
};

// The whole file; ENOENT gives an empty text with `missing` set.
std::expected<std::string, std::string> read_all(const std::string& path, bool& missing) {
  missing = false;
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) {
    if (errno == ENOENT) {
      missing = true;
      return std::string();
    }
    return std::unexpected(errno_text());
  }
  std::string content;
  char buf[kReadBuffer];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0) return content;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text());
    }
    content.append(buf, static_cast<std::size_t>(n));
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

std::expected<void, std::string> write_file(const std::string& path, int flags,
                                            std::string_view data) {
  // 0600: the lines carry server addresses, names and error texts.
  Fd fd(::open(path.c_str(), flags | O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.ok()) return std::unexpected(errno_text());
  if (auto written = write_all(fd.get(), data); !written) return written;
  if (!fd.close()) return std::unexpected(errno_text());
  return {};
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

std::expected<std::vector<Event>, std::string> drain_queue_file(const std::string& path) {
  bool missing = false;
  auto content = read_all(path, missing);
  if (!content) return std::unexpected(content.error());
  std::vector<Event> events = parse_queue_text(*content);
  if (!events.empty()) ::unlink(path.c_str());  // a failed removal only means the events come again
  return events;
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
  auto existing = read_all(path, missing);
  if (!existing) return std::unexpected(existing.error());
  // A last line cut short by an earlier failed write must not swallow the first new one.
  const bool cut = !existing->empty() && existing->back() != '\n';
  if (cut) *existing += '\n';
  const std::size_t have = count_lines(*existing);
  const std::size_t adding = batch.size() - first;
  if (have + adding <= max_lines) return write_file(path, O_APPEND, cut ? "\n" + lines : lines);
  // Over the bound: the oldest lines go. Written aside and renamed, so the file is never half-cut.
  std::string kept(last_lines(*existing, max_lines - adding));
  kept += lines;
  const std::string tmp = path + ".tmp";
  if (auto written = write_file(tmp, O_TRUNC, kept); !written) {
    ::unlink(tmp.c_str());
    return written;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const std::string err = errno_text();
    ::unlink(tmp.c_str());
    return std::unexpected(err);
  }
  return {};
}

}  // namespace vl::telemetry
