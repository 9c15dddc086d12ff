// A chat flood against the in-memory server: one member posts 20 000 bodies of 4096 bytes to a
// channel another member is subscribed to, whose client applies every MessagePosted to its chat
// store (with the history view open). Run with the server's body limit and, as the baseline,
// without one. Reports the server's heap growth, the store's size and the posts per second the
// server's handling takes.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <variant>

#include "vl/app/chat.hpp"
#include "vl/protocol/codec.hpp"
#include "vl/protocol/records.hpp"
#include "vl/server/handler.hpp"
#include "vl/server/state.hpp"
#include "vl/server/storage.hpp"

namespace {

namespace proto = vl::protocol;
namespace sm = vl::protocol::server;
namespace cm = vl::protocol::client;
using Clock = std::chrono::steady_clock;

constexpr int kPosts = 20'000;
constexpr std::size_t kBody = 4096;

double heap_mb() {
  return static_cast<double>(mallinfo2().uordblks) / 1e6;
}

vl::server::SessionPtr member(vl::server::ServerState& state, asio::io_context& io,
                              std::string name, std::uint8_t token_byte, std::uint64_t voice) {
  vl::server::ClientToken token{};
  token.fill(token_byte);
  return state.register_session(token, std::move(name), 1, std::nullopt, proto::Role::Member, voice,
                                asio::ip::address_v4::loopback(),
                                vl::server::OutgoingQueue::create(io.get_executor()));
}

// Arg 1: the server's in-memory storage as it starts (32 MiB of bodies); 0: no limit.
void BM_ChatFlood(benchmark::State& st) {
  const bool bounded = st.range(0) != 0;
  for (auto _ : st) {
    malloc_trim(0);
    const double before = heap_mb();
    double server_mb = 0;
    std::size_t stored = 0;
    double handling_s = 0;
    {
      asio::io_context io;
      auto storage =
          bounded ? *vl::server::Storage::open_in_memory()
                  : *vl::server::Storage::open_in_memory(std::numeric_limits<std::uint64_t>::max());
      auto state = vl::server::ServerState::create(
          {{"general", proto::ChannelKind::Voice, 0}, {"chat", proto::ChannelKind::Threaded, 1}},
          storage, std::nullopt, false);
      storage.reset();
      auto poster = member(*state, io, "flood", 1, 100);
      auto reader = member(*state, io, "reader", 2, 101);
      (void)vl::server::handle_client_message(*state, *reader, cm::SubscribeChat{1}, 1);
      vl::app::ChannelChat chat;
      (void)chat.rows();  // the history is on screen
      const std::string body(kBody, 'x');
      std::uint64_t now = 1'700'000'000'000;
      for (int i = 0; i < kPosts; ++i) {
        const auto start = Clock::now();
        (void)vl::server::handle_client_message(*state, *poster,
                                                cm::PostMessage{1, std::nullopt, body}, ++now);
        handling_s += std::chrono::duration<double>(Clock::now() - start).count();
        for (const auto& frame : reader->outgoing->drain()) {
          auto msg = proto::decode_message<proto::ServerMessage>(frame.body());
          if (auto* posted = msg ? std::get_if<sm::MessagePosted>(&*msg) : nullptr) {
            chat.insert(std::move(posted->msg));
          }
        }
        (void)io.poll();                                 // the queue's wake-ups
        if (i % 32 == 0) (void)chat.take_row_changes();  // a frame of the window
      }
      stored = chat.messages().size();
      const double with_store = heap_mb();
      { vl::app::ChannelChat gone = std::move(chat); }
      server_mb = heap_mb() - before;
      st.counters["store_mb"] = with_store - heap_mb();
    }
    st.SetIterationTime(handling_s);
    st.counters["server_heap_growth_mb"] = server_mb;
    st.counters["store_messages"] = static_cast<double>(stored);
    st.counters["posts_per_s"] = kPosts / handling_s;
  }
}
BENCHMARK(BM_ChatFlood)
    ->ArgName("bounded")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(6)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
