/*
 * Builds a loop and tries it out at once by waiting on a timer that is already due.
 */
#include "vl/runtime/run.hpp"

#include <asio/steady_timer.hpp>
#include <system_error>

namespace vl::runtime {

std::expected<std::unique_ptr<asio::io_context>, std::string> build_loop() {
  try {
    auto loop = std::make_unique<asio::io_context>(1);
    // Holds an error until the handler overwrites it, so a handler that did not run counts as
    // failure.
    std::error_code waited = asio::error::would_block;
    asio::steady_timer timer(*loop, std::chrono::steady_clock::now());
    timer.async_wait([&waited](std::error_code ec) { waited = ec; });
    loop->run();
    // Without this, the next run() would return at once.
    loop->restart();
    if (waited) return std::unexpected(waited.message());
    return loop;
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace vl::runtime
