// The whole program end to end, through its real window under Xvfb: host the LAN server on the
// fixed ports 5050/5051 (CTest runs it under the "lan_ports" lock), connect to it, join voice,
// chat with a second client of the client library in this process, hear that client's tone in
// the window's playback file, edit, disconnect, stop the server and close the program.
// Every step leaves a screenshot under build/artifacts/e2e/.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <cmath>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <numbers>
#include <sstream>
#include <thread>

#include "support/program_home.hpp"
#include "support/xvfb.hpp"
#include "vl/client_core/client.hpp"
#include "vl/client_core/encoder.hpp"
#include "vl/runtime/deadline.hpp"
#include "vl/testing/files.hpp"
#include "vl/testing/ports.hpp"
#include "vl/testing/tone.hpp"

namespace vl::ui::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace sm = protocol::server;
using client_core::Client;
using vl::test::can_bind;
using vl::test::slurp;
using vl::test::tone_power;

const std::string kProgram = std::string(VL_BIN_DIR) + "/voice-lumna";
const fs::path kShots = fs::path(VL_BIN_DIR).parent_path() / "artifacts" / "e2e";

constexpr double kToneHz = 440.0;
// Colours the window uses.
constexpr Rgb kOffline{255, 128, 128}, kConnected{144, 238, 144}, kRunning{79, 181, 110};
constexpr Rgb kOnline{59, 165, 90}, kButton{36, 69, 109}, kBorder{62, 62, 71};
constexpr std::uint8_t kVoiceChannel = 0;  // "general", the LAN server's first channel
constexpr std::uint8_t kTextChannel = 1;   // "chat"

std::vector<float> read_floats(const fs::path& path) {
  const std::string bytes = slurp(path);
  std::vector<float> out(bytes.size() / sizeof(float));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  return out;
}

// The second user: a client of the client library on a loop thread of its own, driven from the
// test thread one routine at a time.
class Peer {
 public:
  Peer() : thread_([this] { io_.run(); }) {}
  ~Peer() {
    if (client_) run(close());
    work_.reset();
    io_.stop();
    thread_.join();
  }

  // Runs `routine` on the peer's loop and waits for its result (nullopt after `limit`).
  template <class T>
  std::optional<T> run(asio::awaitable<T> routine, std::chrono::seconds limit = 20s) {
    auto f = asio::co_spawn(io_, std::move(routine), asio::use_future);
    if (f.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return f.get();
  }

  asio::awaitable<bool> connect(std::uint16_t port) {
    client_core::ConnectOptions options;
    options.server_addr = asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
    options.server_name = "localhost";
    options.name = "bob";
    options.client_token.fill(0xb0);
    auto c = co_await Client::connect(io_, options);
    if (!c) co_return false;
    client_.emplace(std::move(*c));
    co_return true;
  }

  asio::awaitable<bool> close() {
    auto closing = co_await Client::close(std::move(*client_));
    client_.reset();
    co_await closing.join();
    co_return true;
  }

  Client& client() { return *client_; }
  asio::io_context::executor_type executor() { return io_.get_executor(); }

  // The first message of type T that `pred` accepts, waiting at most 10 s; the others stay
  // queued for later checks.
  template <class T>
  asio::awaitable<std::optional<T>> next(std::function<bool(const T&)> pred) {
    for (auto it = backlog_.begin(); it != backlog_.end(); ++it) {
      if (auto* m = std::get_if<T>(&*it); m && pred(*m)) {
        T out = std::move(*m);
        backlog_.erase(it);
        co_return out;
      }
    }
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= left.zero()) co_return std::nullopt;
      auto got = co_await runtime::with_timeout(left, client_->server_rx.recv());
      if (!got || !*got) co_return std::nullopt;
      if (auto* m = std::get_if<T>(&**got); m && pred(*m)) co_return std::move(*m);
      backlog_.push_back(std::move(**got));
    }
  }

  asio::awaitable<bool> subscribe(std::uint8_t channel) {
    if (!co_await client_->subscribe_chat(channel)) co_return false;
    co_return (co_await next<sm::MessageHistory>([](const auto&) { return true; })).has_value();
  }

  asio::awaitable<bool> join(std::uint8_t channel) {
    if (!co_await client_->join_channel(channel)) co_return false;
    co_return (co_await next<sm::ChannelState>([channel](const sm::ChannelState& s) {
      return s.channel_id == channel;
    })).has_value();
  }

  asio::awaitable<bool> post(std::uint8_t channel, std::optional<std::uint64_t> parent,
                             std::string body) {
    co_return (co_await client_->post_message(channel, parent, std::move(body))).has_value();
  }

  // `seconds` of a sine at `hz`, one Opus packet every 10 ms as a microphone would give them.
  asio::awaitable<bool> speak(double hz, int seconds) {
    auto encoder = client_core::new_voice_encoder();
    if (!encoder) co_return false;
    asio::steady_timer timer(io_);
    auto due = std::chrono::steady_clock::now();
    std::array<float, 480> frame{};
    std::array<std::uint8_t, client_core::kMaxPacketBytes> packet{};
    std::size_t t = 0;
    for (int i = 0; i < seconds * 100; ++i) {
      for (float& s : frame) {
        s = 0.5f * static_cast<float>(
                       std::sin(2 * std::numbers::pi * hz * static_cast<double>(t++) / 48000.0));
      }
      auto n = client_core::encode_voice_frame(*encoder, frame, packet);
      if (!n || !client_->send_voice(std::span(packet.data(), *n))) co_return false;
      due += 10ms;
      timer.expires_at(due);
      co_await timer.async_wait(asio::use_awaitable);
    }
    co_return true;
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::optional<Client> client_;
  std::deque<protocol::ServerMessage> backlog_;
  std::thread thread_;
};

// The window, its screenshots (of the window alone, in window coordinates) and its clicks.
class Window {
 public:
  Window(const Xvfb& x, std::string id) : x_(x), id_(std::move(id)) {}

  // Takes a screenshot, keeps it as `name`.png, and returns it.
  std::optional<Image> shot(const std::string& name) const {
    return window_shot(x_, id_, (kShots / (name + ".png")).string());
  }
  // Screenshots until `pred` holds on one; the last one is kept as `name`.png.
  std::optional<Image> shot_when(const std::string& name,
                                 const std::function<bool(const Image&)>& pred,
                                 std::chrono::milliseconds timeout = 10s) const {
    std::optional<Image> img;
    const bool held = eventually(
        [&] {
          img = shot(name);
          return img && pred(*img);
        },
        timeout, kPoll);
    return held ? img : std::nullopt;
  }
  void click(int x, int y) const { x_.click(id_, x, y); }
  void type(const std::string& text) const {
    x_.run("xdotool type --window " + id_ + " --delay 40 '" + text + "'");
  }

 private:
  const Xvfb& x_;
  std::string id_;
};

// Points of the window (680 x 520, its layout is fixed), in window coordinates.
constexpr int kStartX = 340, kStartY = 317;            // "Server starten (LAN-Mode)"
constexpr int kStopX = 243, kStopY = 335;              // "Stoppen"
constexpr int kConnectOwnX = 373, kConnectOwnY = 335;  // "Mit lokalem Server verbinden"
constexpr int kVoiceRowX = 46, kVoiceRowY = 92;        // "general" in the channel list
constexpr int kJoinX = 500, kJoinY = 84;               // "Beitreten"
constexpr int kTextRowX = 36, kTextRowY = 159;         // "# chat", below the own member line
constexpr int kInputX = 400, kInputY = 445;            // the composer's input
constexpr int kSendX = 644, kSendY = 438;              // "Senden"
constexpr int kFirstBodyX = 400, kFirstBodyY = 106;    // the first message's body
constexpr int kDisconnectX = 548, kDisconnectY = 16;   // "disconnect"
// The history's area, and the line of the first message's header.
constexpr int kHistoryX = 222, kHistoryY = 70, kHistoryW = 458, kHistoryH = 340;
constexpr int kHeaderY = 78, kHeaderH = 16;

bool grey(Rgb p) {
  return p.r >= 70 && p.r <= 150 && std::abs(p.r - p.g) < 6 && std::abs(p.g - p.b) < 6;
}

// Mid-grey pixels (the weak "(edited)") right of the first message's author name.
int edited_mark_pixels(const Image& img) {
  int author_end = kHistoryX;
  for (int y = kHeaderY; y < kHeaderY + kHeaderH; ++y)
    for (int x = kHistoryX; x < 600; ++x)
      if (const Rgb p = img.at(x, y); p.r > 200 && p.g > 200 && p.b > 200)
        author_end = std::max(author_end, x);
  int n = 0;
  for (int y = kHeaderY; y < kHeaderY + kHeaderH; ++y)
    for (int x = author_end + 2; x < 600; ++x) n += grey(img.at(x, y)) ? 1 : 0;
  return n;
}

// The left edges of the message boxes in the history: columns with a run of at least 20 border
// pixels, with the first and last row of that run.
struct Edge {
  int x, top, bottom;
};
std::vector<Edge> box_edges(const Image& img) {
  std::vector<Edge> out;
  for (int x = kHistoryX; x < kHistoryX + 120; ++x) {
    int run = 0;
    for (int y = kHistoryY; y <= kHistoryY + kHistoryH; ++y) {
      if (y < kHistoryY + kHistoryH && img.count(kBorder, x, y, 1, 1, 4) == 1) {
        ++run;
        continue;
      }
      if (run >= 20) out.push_back({x, y - run, y - 1});
      run = 0;
    }
  }
  return out;
}

// Windows of 100 ms of the playback file in which the tone stands clearly above the rest.
int tone_windows(const std::vector<float>& samples) {
  int n = 0;
  constexpr std::size_t kWindow = 4800;
  for (std::size_t at = 0; at + kWindow <= samples.size(); at += kWindow) {
    const std::span<const float> w(samples.data() + at, kWindow);
    const double tone = tone_power(w, kToneHz);
    if (tone > 0.005 && tone > 100 * tone_power(w, 2 * kToneHz + 70)) ++n;
  }
  return n;
}

TEST(WindowEndToEnd, HostJoinTalkChatAndCloseThroughTheWindow) {
  if (!xvfb_tools_present()) GTEST_SKIP() << "Xvfb, xdotool or imagemagick missing";
  auto x = Xvfb::start(1000, 700);
  ASSERT_TRUE(x);
  TempHome home;
  fs::create_directories(kShots);
  for (const auto& old : fs::directory_iterator(kShots)) fs::remove(old.path());

  // ALSA devices backed by files: the microphone reads silence, the speaker writes the file
  // this test listens to.
  const fs::path mic = fs::path(home.path()) / "mic.raw";
  const fs::path speaker = fs::path(home.path()) / "speaker.raw";
  std::ofstream(mic, std::ios::binary).flush();
  const std::string alsa = home.path() + "/asound.conf";
  std::ofstream(alsa) << "pcm.mic { type file slave.pcm { type null } file \"/dev/null\" infile \""
                      << mic.string() << "\" format \"raw\" }\n"
                      << "pcm.speaker { type file slave.pcm { type null } file \""
                      << speaker.string() << "\" format \"raw\" }\n"
                      << "pcm.!default { type asym playback.pcm \"speaker\" capture.pcm \"mic\" }\n"
                      << "ctl.!default { type hw card 0 }\n";
  auto env = x->env();
  env.merge(home.env());
  env["ALSA_CONFIG_PATH"] = alsa;
  env["NO_COLOR"] = "1";
#ifdef __SANITIZE_ADDRESS__
  // SDL's D-Bus library frees nothing before exit, and the unwinder cannot follow it: leaks are
  // checked by the in-process tests, not in the program run as a whole.
  env["ASAN_OPTIONS"] = "detect_leaks=0";
#endif
  const std::string log = home.path() + "/program.log";
  const std::string pid_file = home.path() + "/cache/voice-lumna/lock.pid";
  ASSERT_TRUE(can_bind(5050));
  Process p = Process::spawn({kProgram}, env, log);
  const std::string id = x->wait_window("voice-lumna");
  ASSERT_FALSE(id.empty()) << slurp(log);
  Window w(*x, id);
  ASSERT_TRUE(w.shot_when("00-connect-page", [](const Image& i) {
    return i.count(kOffline, 540, 0, 140, 34, 30) > 8;
  })) << slurp(log);

  // Hosting: the running line in green. A click that arrives before the window's first frames
  // is lost, so click again until the server is up.
  bool hosting = false;
  for (int attempt = 0; attempt < 4 && !hosting; ++attempt) {
    w.click(kStartX, kStartY);
    hosting = eventually([] { return !can_bind(5050) && !can_bind(5051); }, 3s, kPoll);
  }
  ASSERT_TRUE(hosting) << slurp(log);
  EXPECT_TRUE(w.shot_when(
      "01-hosting", [](const Image& i) { return i.count(kRunning, 150, 272, 380, 22, 10) > 50; }));

  w.click(kConnectOwnX, kConnectOwnY);
  ASSERT_TRUE(w.shot_when("02-connected", [](const Image& i) {
    return i.count(kConnected, 590, 0, 90, 34, 30) > 8;
  })) << slurp(log);

  // The second user comes in and follows the text channel.
  Peer bob;
  ASSERT_EQ(bob.run(bob.connect(5050)), true);
  ASSERT_EQ(bob.run(bob.subscribe(kTextChannel)), true);

  // Voice: the channel is selected, then joined; the own member line appears under it.
  w.click(kVoiceRowX, kVoiceRowY);
  ASSERT_TRUE(w.shot_when("03-voice-selected", [](const Image& i) {
    return i.count(kButton, kJoinX - 30, kJoinY - 8, 60, 16, 14) > 100;
  }));
  w.click(kJoinX, kJoinY);
  ASSERT_TRUE(w.shot_when("04-voice-joined", [](const Image& i) {
    return i.count(kOnline, 20, 100, 30, 22, 10) > 15;
  })) << slurp(log);

  // Text: the channel is selected and a message posted through the composer.
  w.click(kTextRowX, kTextRowY);
  ASSERT_TRUE(w.shot_when("05-text-selected", [](const Image& i) {
    return i.count(kButton, kSendX - 20, kSendY - 8, 40, 16, 14) > 100;
  }));
  const std::string body = "Hallo aus dem Fenster";
  w.click(kInputX, kInputY);
  w.type(body);
  w.click(kSendX, kSendY);
  auto posted = bob.run(bob.next<sm::MessagePosted>(
      [](const sm::MessagePosted& m) { return m.msg.channel_id == kTextChannel; }));
  ASSERT_TRUE(posted && *posted) << slurp(log);
  const protocol::ChatMessage first = (*posted)->msg;
  EXPECT_EQ(first.body, body);
  EXPECT_EQ(first.parent_id, std::nullopt);
  EXPECT_NE(first.user_id, bob.client().user_id);
  ASSERT_TRUE(w.shot_when("06-posted", [](const Image& i) { return box_edges(i).size() == 1; }));

  // Bob's reply is drawn under the message, one indent step (18 px) to the right.
  ASSERT_EQ(bob.run(bob.post(kTextChannel, first.id, "Antwort von bob")), true);
  std::vector<Edge> edges;
  EXPECT_TRUE(w.shot_when("07-reply", [&](const Image& i) {
    edges = box_edges(i);
    return edges.size() == 2;
  }));
  if (edges.size() == 2) {
    EXPECT_EQ(edges[1].x - edges[0].x, 18);
    EXPECT_GT(edges[1].top, edges[0].bottom);
  }

  // Bob joins the voice channel and speaks: the tone reaches the window's speaker file.
  ASSERT_EQ(bob.run(bob.join(kVoiceChannel)), true);
  const auto heard_before = read_floats(speaker).size();
  auto speaking = asio::co_spawn(bob.executor(), bob.speak(kToneHz, 2), asio::use_future);
  // While the tone plays, bob's dot in the channel list is filled.
  EXPECT_TRUE(w.shot_when(
      "08-speaking", [](const Image& i) { return i.count(kOnline, 20, 126, 30, 22, 10) > 60; },
      2s));
  ASSERT_EQ(speaking.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(speaking.get());
  // The tail of the tone is still on its way to the speaker file.
  EXPECT_TRUE(eventually([&] { return tone_windows(read_floats(speaker)) >= 15; }, 20s, kPoll));
  const auto heard = read_floats(speaker);
  ASSERT_GT(heard.size(), heard_before);
  EXPECT_GE(tone_windows(heard), 15) << heard.size() << " samples played";

  // Editing the own message: a click on it makes it the target, the composer's send edits it.
  w.click(kFirstBodyX, kFirstBodyY);
  w.click(kInputX, kInputY);
  const std::string edited = "Hallo, bearbeitet";
  w.type(edited);
  w.click(kSendX, kSendY);
  auto edit = bob.run(
      bob.next<sm::MessageEdited>([&](const sm::MessageEdited& e) { return e.id == first.id; }));
  ASSERT_TRUE(edit && *edit) << slurp(log);
  EXPECT_EQ((*edit)->body, edited);
  EXPECT_TRUE(w.shot_when("09-edited", [](const Image& i) { return edited_mark_pixels(i) > 20; }));

  // Disconnect: bob sees the window's user leave; the connect page shows the running server.
  w.click(kDisconnectX, kDisconnectY);
  EXPECT_TRUE(w.shot_when("10-disconnected", [](const Image& i) {
    return i.count(kOffline, 540, 0, 140, 34, 30) > 8 &&
           i.count(kRunning, 150, 272, 380, 22, 10) > 50;
  }));
  auto left = bob.run(
      bob.next<sm::UserLeft>([&](const sm::UserLeft& l) { return l.user_id == first.user_id; }));
  EXPECT_TRUE(left && *left);
  ASSERT_EQ(bob.run(bob.close()), true);

  // "Stoppen": the ports are free again and the stopped view is back.
  w.click(kStopX, kStopY);
  EXPECT_TRUE(eventually([] { return can_bind(5050) && can_bind(5051); }, 10s, kPoll));
  EXPECT_TRUE(w.shot_when("11-stopped", [](const Image& i) {
    return i.count(kRunning, 150, 272, 380, 22, 10) == 0 &&
           i.count(kButton, kStartX - 60, kStartY - 8, 120, 16, 14) > 300;
  }));

  expect_lan_program_closes(p, log, pid_file);
}

}  // namespace
}  // namespace vl::ui::test
