// The interface model's per-frame costs: an older history page going into a large store (as one
// block, beside message-by-message insertion as the baseline), the rows of a long channel with a
// deep reply chain (read, updated after a post, rebuilt), and an idle frame.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <random>

#include "vl/app/bars.hpp"
#include "vl/app/channel_list.hpp"
#include "vl/app/channel_view.hpp"
#include "vl/app/chat.hpp"
#include "vl/app/client_app.hpp"
#include "vl/app/composer.hpp"
#include "vl/app/events.hpp"

namespace {

using vl::app::ChannelChat;
using vl::protocol::ChatMessage;

ChatMessage msg(std::uint64_t id, std::optional<std::uint64_t> parent = std::nullopt) {
  ChatMessage m;
  m.id = id;
  m.channel_id = 1;
  m.parent_id = parent;
  m.user_id = static_cast<std::uint32_t>(id % 7);
  m.user_name = "user";
  m.body = fmt::format("message number {} with a body of ordinary length", id);
  return m;
}

// `count` messages from id `first` on: every third answers a random earlier one.
ChannelChat history_store(std::uint64_t first, std::uint64_t count) {
  std::mt19937_64 rng(1);
  std::vector<ChatMessage> page;
  for (std::uint64_t id = first; id < first + count; ++id) {
    std::optional<std::uint64_t> parent;
    if (id % 3 == 0 && id > first) parent = first + rng() % (id - first);
    page.push_back(msg(id, parent));
  }
  ChannelChat chat;
  chat.insert_page(std::move(page));
  (void)chat.rows();
  return chat;
}

std::vector<ChatMessage> older_page(std::uint64_t below, std::uint64_t size) {
  std::vector<ChatMessage> page;
  for (std::uint64_t id = below - size; id < below; ++id) page.push_back(msg(id));
  return page;
}

// As many messages as a store keeps; the older pages fill a store up to that.
constexpr std::uint64_t kStore = ChannelChat::kMaxMessages;
constexpr std::uint64_t kPage = 200;
constexpr std::uint64_t kPages = 30;  // older pages fit below the store's first id
constexpr std::uint64_t kOlderStore = kStore - kPage * kPages;

void BM_OlderPageAsBlock(benchmark::State& state) {
  ChannelChat chat = history_store(kPage * kPages + 1, kOlderStore);
  std::uint64_t below = kPage * kPages + 1;
  for (auto _ : state) {
    state.PauseTiming();
    auto page = older_page(below, kPage);
    below -= kPage;
    state.ResumeTiming();
    chat.insert_page(std::move(page));
    chat.set_has_more(true);
  }
}
BENCHMARK(BM_OlderPageAsBlock)->Iterations(kPages)->Unit(benchmark::kMicrosecond);

void BM_OlderPageOneByOneBaseline(benchmark::State& state) {
  ChannelChat chat = history_store(kPage * kPages + 1, kOlderStore);
  std::uint64_t below = kPage * kPages + 1;
  for (auto _ : state) {
    state.PauseTiming();
    auto page = older_page(below, kPage);
    below -= kPage;
    state.ResumeTiming();
    for (auto& m : page) chat.insert(std::move(m));
  }
}
BENCHMARK(BM_OlderPageOneByOneBaseline)->Iterations(kPages)->Unit(benchmark::kMicrosecond);

constexpr std::uint64_t kChain = 6'000;

// 4 000 ordinary messages first, then a chain of 6 000 replies, each answering the one before.
ChannelChat deep_store() {
  ChannelChat chat = history_store(1, kStore - kChain);
  std::vector<ChatMessage> chain;
  chain.push_back(msg(kStore - kChain + 1));
  for (std::uint64_t id = kStore - kChain + 2; id <= kStore; ++id) chain.push_back(msg(id, id - 1));
  chat.insert_page(std::move(chain));
  (void)chat.rows();
  return chat;
}

vl::app::ClientApp app_with(ChannelChat chat) {
  auto [cmd_tx, cmd_rx] = vl::runtime::make_channel<vl::engine::EngineCommand>();
  auto [ev_tx, ev_rx] = vl::runtime::make_channel<vl::engine::EngineEvent>();
  auto app = vl::app::ClientApp::create(std::move(cmd_tx), std::move(ev_rx), {},
                                        vl::app::Clock::now(), nullptr);
  app.connected = true;
  app.my_user_id = 3;
  app.channels = {{.id = 0, .name = "general", .kind = vl::protocol::ChannelKind::Voice},
                  {.id = 1, .name = "chat", .kind = vl::protocol::ChannelKind::Threaded}};
  app.selected_channel = 1;
  app.chats[1] = std::move(chat);
  return app;
}

// What the history draws in a frame: 40 visible rows, read by index.
void BM_FrameRowsByIndex(benchmark::State& state) {
  auto app = app_with(deep_store());
  const std::size_t first = kStore - kChain / 2;
  for (auto _ : state) {
    const auto h = vl::app::channel_view::history(app, 1);
    for (std::size_t i = first; i < first + 40 && i < h.row_count; ++i) {
      benchmark::DoNotOptimize(vl::app::channel_view::message_row(app, 1, i));
    }
  }
}
BENCHMARK(BM_FrameRowsByIndex)->Unit(benchmark::kMicrosecond);

// A post answering the deepest message of the chain, then the rows of the next frame.
void BM_RowsAfterPostAtChainEnd(benchmark::State& state) {
  ChannelChat chat = deep_store();
  std::uint64_t parent = kStore;
  for (auto _ : state) {
    chat.insert(msg(parent + 1, parent));
    ++parent;
    benchmark::DoNotOptimize(chat.rows().size());
  }
}
BENCHMARK(BM_RowsAfterPostAtChainEnd)->Unit(benchmark::kMicrosecond);

// A post answering an old message near the top of the history: its place is found by a scan.
void BM_RowsAfterPostUnderOldMessage(benchmark::State& state) {
  ChannelChat chat = deep_store();
  std::uint64_t id = 10 * kStore;
  for (auto _ : state) {
    chat.insert(msg(++id, 2));
    benchmark::DoNotOptimize(chat.rows().size());
  }
}
BENCHMARK(BM_RowsAfterPostUnderOldMessage)->Unit(benchmark::kMicrosecond);

void BM_RowsFullRebuild(benchmark::State& state) {
  const ChannelChat chat = deep_store();
  for (auto _ : state) {
    chat.invalidate_rows();
    benchmark::DoNotOptimize(chat.rows().size());
  }
}
BENCHMARK(BM_RowsFullRebuild)->Unit(benchmark::kMillisecond);

// An idle frame: no input, no events; the model's part of the frame alone.
void BM_IdleFrame(benchmark::State& state) {
  auto app = app_with(ChannelChat{});
  vl::app::FrameInput input;
  for (auto _ : state) {
    input.now = vl::app::Clock::now();
    benchmark::DoNotOptimize(vl::app::begin_frame(app, input));
  }
}
BENCHMARK(BM_IdleFrame);

// An idle frame with what the drawing asks of the model for the connected text view (bars,
// channel list, view, composer and 40 history rows) in a channel of 1000 messages.
void BM_IdleFrameWithPageQueries(benchmark::State& state) {
  auto app = app_with(history_store(1, 1000));
  vl::app::FrameInput input;
  for (auto _ : state) {
    input.now = vl::app::Clock::now();
    benchmark::DoNotOptimize(vl::app::begin_frame(app, input));
    benchmark::DoNotOptimize(vl::app::bars::connection_state(app));
    benchmark::DoNotOptimize(vl::app::bars::own_dot(app));
    benchmark::DoNotOptimize(vl::app::bars::rates_text(app));
    benchmark::DoNotOptimize(vl::app::channel_list::list_view(app));
    benchmark::DoNotOptimize(vl::app::channel_view::view(app));
    benchmark::DoNotOptimize(vl::app::composer::reply_bar(app, 1));
    const auto h = vl::app::channel_view::history(app, 1);
    for (std::size_t i = 0; i < 40 && i < h.row_count; ++i) {
      benchmark::DoNotOptimize(vl::app::channel_view::message_row(app, 1, i));
    }
  }
}
BENCHMARK(BM_IdleFrameWithPageQueries);

}  // namespace

BENCHMARK_MAIN();
