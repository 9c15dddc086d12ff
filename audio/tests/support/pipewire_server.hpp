// A private PipeWire sound server, as a desktop runs it, for tests and benchmarks: a runtime
// directory and D-Bus session bus of its own, pipewire, wireplumber and pipewire-pulse, and a
// null sink and a null source as the defaults. While it lives, this process's environment
// points ALSA's pipewire plugin at it. Destroying it stops every process it started, also
// those a daemon started in turn (they share one process group).
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vl::audio::test {

class PipeWireServer {
  struct Key {
    explicit Key() = default;
  };

 public:
  // The default sink and source it makes.
  static constexpr const char* kSink = "vl_speaker";
  static constexpr const char* kSource = "vl_mic";

  // Starts the daemons and waits (generously) until the defaults are in place; the text says
  // which step failed and what the daemons printed.
  static std::expected<std::unique_ptr<PipeWireServer>, std::string> start();
  ~PipeWireServer();
  PipeWireServer(const PipeWireServer&) = delete;
  PipeWireServer& operator=(const PipeWireServer&) = delete;

  // Runs pactl against this server; its exit status (nullopt when it hung) and output.
  std::pair<std::optional<int>, std::string> pactl(const std::vector<std::string>& args);
  // Everything the daemons printed so far.
  std::string logs() const;
  // The daemons by program name, for benchmarks that look at their cost.
  const std::vector<std::pair<std::string, pid_t>>& daemons() const { return daemons_; }

  explicit PipeWireServer(Key);  // through start() only

 private:
  std::optional<std::string> launch();
  // Waits (generously) until `ready` holds; the failure says what did not come up, and which
  // daemon ended meanwhile and how.
  std::optional<std::string> await_ready(const std::string& what,
                                         const std::function<bool()>& ready);
  bool start_daemon(const std::vector<std::string>& argv);
  // Starts `argv` in the server's process group with the daemons' environment; its output
  // goes to `log` in the server's directory. The pid, or -1.
  pid_t spawn(const std::vector<std::string>& argv, const std::string& log);
  std::pair<std::optional<int>, std::string> run(const std::vector<std::string>& argv);
  void stop();

  std::filesystem::path dir_;
  std::filesystem::path runtime_;
  std::map<std::string, std::string> env_;                       // what the daemons and pactl get
  std::map<std::string, std::optional<std::string>> saved_env_;  // this process's, restored
  pid_t group_ = -1;
  std::vector<std::pair<std::string, pid_t>> daemons_;
  std::vector<std::string> log_names_;
};

}  // namespace vl::audio::test
