/*
 * Runs embedded_server_thread_main on real ports and checks what a host relies on: a single
 * report, an end once the stop sender fires or goes away, and ports that can be bound again. Three
 * tests give the function a thread of its own; the last calls it directly in a forked child, so
 * that the lowered descriptor limit stays out of the test process. Ports are probed for release
 * only after the join, because a report alone does not prove that a socket is closed.
 */
#include "vl/engine/embedded_server.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "vl/testing/ports.hpp"

namespace vl::engine {
namespace {

using namespace std::chrono_literals;
using server::EmbeddedServerError;

using vl::test::can_bind;
using vl::test::free_ports;
using vl::test::HeldPort;

// True when nothing more is queued and every sender is gone.
bool ended(runtime::Receiver<EmbeddedReady>& ready) {
  // try_recv takes a queued report out, and an open but empty channel gives another error than
  // Closed. Ask this only after the thread has ended.
  const auto next = ready.try_recv();
  return !next && next.error() == runtime::RecvError::Closed;
}

// One run of the thread, with the host's ends of both channels.
struct Hosted {
  runtime::Receiver<EmbeddedReady> ready;
  // Optional so that a test can destroy the sender alone, which the thread must treat like a sent
  // stop.
  std::optional<runtime::OneshotSender<std::monostate>> stop;
  std::thread thread;

  Hosted(std::uint16_t control_port, std::uint16_t voice_port) {
    auto [ready_tx, ready_rx] = runtime::make_channel<EmbeddedReady>();
    auto [stop_tx, stop_rx] = runtime::make_oneshot();
    ready = std::move(ready_rx);
    stop.emplace(std::move(stop_tx));
    thread = std::thread(embedded_server_thread_main, std::move(ready_tx), std::move(stop_rx),
                         control_port, voice_port);
  }
  ~Hosted() {
    // The sender has to go before the join, or a server still running would be waited for without
    // end. This also covers an ASSERT that leaves the test early, since destroying a joinable
    // std::thread terminates the process.
    stop.reset();
    if (thread.joinable()) thread.join();
  }
  // The outer expected tells whether a report came within 20 s, the inner one whether the server
  // started.
  std::expected<EmbeddedReady, runtime::RecvError> report() { return ready.recv_for(20s); }
};

TEST(EmbeddedServer, ReportsBothAddressesAndStopsWhenSignalledOrAbandoned) {
  for (const bool send_stop : {true, false}) {
    SCOPED_TRACE(send_stop ? "stop sent" : "stop sender dropped");
    const auto [control, voice] = free_ports();
    Hosted host(control, voice);
    auto report = host.report();
    ASSERT_TRUE(report);
    ASSERT_TRUE(*report) << (*report).error().message();
    EXPECT_EQ((*report)->first.port(), control);
    EXPECT_EQ((*report)->second.port(), voice);
    EXPECT_TRUE((*report)->first.address().is_unspecified());
    // Linux thread names hold 15 characters and the terminating null, and the expected name uses
    // all 15.
    char name[16] = {};
    ::pthread_getname_np(host.thread.native_handle(), name, sizeof name);
    EXPECT_STREQ(name, "voice-lumna-emb");
    EXPECT_FALSE(can_bind(control));
    EXPECT_FALSE(can_bind(voice));

    if (send_stop) {
      ASSERT_TRUE(host.stop->send());
    } else {
      host.stop.reset();
    }
    host.thread.join();
    // Exactly one report, and both ports free again.
    EXPECT_TRUE(ended(host.ready));
    EXPECT_TRUE(can_bind(control));
    EXPECT_TRUE(can_bind(voice));
  }
}

TEST(EmbeddedServer, PortInUseIsReportedAndFreesTheOther) {
  for (const bool control_taken : {true, false}) {
    SCOPED_TRACE(control_taken ? "control port taken" : "voice port taken");
    const auto [control, voice] = free_ports();
    HeldPort taken(control_taken ? control : voice);
    ASSERT_TRUE(taken.bound());
    Hosted host(control, voice);
    auto report = host.report();
    ASSERT_TRUE(report);
    ASSERT_FALSE(*report);
    EXPECT_EQ((*report).error().kind, EmbeddedServerError::Kind::Server);
    EXPECT_TRUE((*report).error().message().starts_with("embedded server: "))
        << (*report).error().message();
    host.thread.join();  // ends by itself
    // Only the other port can be probed here, as the test itself still holds the taken one.
    EXPECT_TRUE(can_bind(control_taken ? voice : control));
  }
}

TEST(EmbeddedServer, HostGoneBeforeTheStartStillEndsAndFreesThePorts) {
  const auto [control, voice] = free_ports();
  std::thread thread;
  {
    auto [ready_tx, ready_rx] = runtime::make_channel<EmbeddedReady>();
    auto [stop_tx, stop_rx] = runtime::make_oneshot();
    thread = std::thread(embedded_server_thread_main, std::move(ready_tx), std::move(stop_rx),
                         control, voice);
  }
  // Both host ends died with the block above, perhaps before the thread first ran, so nobody can
  // hear the report or send a stop. The join returns only if the thread ends regardless.
  thread.join();
  EXPECT_TRUE(can_bind(control));
  EXPECT_TRUE(can_bind(voice));
}

TEST(EmbeddedServer, LoopThatCannotBeBuiltIsReported) {
#ifdef __SANITIZE_ADDRESS__
  // UBSan's vptr check reads memory through a pipe, which a process without descriptors cannot
  // open: it then reports every checked call as a fault.
  GTEST_SKIP() << "needs file descriptors for the sanitizers' own checks";
#endif
  const pid_t pid = ::fork();
  if (pid == 0) {
    // No descriptor left for the loop's own.
    const rlimit none{3, 3};
    ::setrlimit(RLIMIT_NOFILE, &none);
    auto [ready_tx, ready_rx] = runtime::make_channel<EmbeddedReady>();
    auto [stop_tx, stop_rx] = runtime::make_oneshot();
    embedded_server_thread_main(std::move(ready_tx), std::move(stop_rx), 0, 0);
    auto report = ready_rx.try_recv();
    // The child's verdict travels as its exit status, because a failed EXPECT there would not
    // count in the parent.
    const bool runtime_error = report && !*report &&
                               (*report).error().kind == EmbeddedServerError::Kind::Runtime &&
                               (*report).error().message().starts_with("embedded runtime: ");
    const bool one_report = ended(ready_rx);
    ::_exit(runtime_error && one_report ? 0 : 1);
  }
  int status = 0;
  // A signal can interrupt the wait, which is then simply repeated.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace vl::engine
