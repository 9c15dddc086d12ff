// The window's frame cost: laying out the connected view with a long history (no rasterising),
// against an empty channel as the baseline; an idle window under Xvfb, which must wait on
// events with the 50 ms bound instead of spinning; building the atlas; and the window's start with
// the faces' characters of today against those they held before, from the cache and without it.
#include <benchmark/benchmark.h>
#include <imgui.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <utility>

#include "support/app_fixture.hpp"
#include "support/fixture_report.hpp"
#include "support/headless.hpp"
#include "support/xvfb.hpp"
#include "vl/app/client_app.hpp"
#include "vl/testing/temp_dir.hpp"
#include "vl/ui/fonts.hpp"
#include "vl/ui/frame.hpp"

namespace {

namespace ev = vl::engine::ev;
using vl::app::test::AppFixture;

void connected_frame(benchmark::State& state) {
  vl::ui::test::HeadlessImGui gui;
  AppFixture f;
  f.connect(1, {vl::app::test::voice(1, "General"), vl::app::test::text(2, "chat")});
  std::vector<vl::protocol::ChatMessage> page;
  for (std::uint64_t id = 1; id <= static_cast<std::uint64_t>(state.range(0)); ++id) {
    auto m = vl::app::test::message(
        id, id % 7 == 0 ? std::optional<std::uint64_t>(id - 1) : std::nullopt, id % 3 ? 9 : 1, 2);
    m.body =
        "message " + std::to_string(id) + " with a few words to wrap over the width of the view";
    page.push_back(std::move(m));
  }
  f.feed(ev::MessageHistory{2, page, true});
  f.app.selected_channel = 2;
  vl::ui::PanelState panels;
  auto frame = [&] {
    gui.frame([&] {
      vl::app::FrameInput in;
      in.now = f.t0;
      vl::app::begin_frame(f.app, in);
      vl::ui::draw_frame(f.app, panels, in);
    });
  };
  for (int i = 0; i < 3; ++i) frame();  // heights cached, scrolled to the newest message
  for (auto _ : state) frame();
  state.counters["messages"] = static_cast<double>(state.range(0));
}
// Thread CPU time per frame, NewFrame to Render; 0 messages is the baseline, and the frame at
// 100 000 messages should cost no more than twice the one at 100.
BENCHMARK(connected_frame)
    ->Arg(0)
    ->Arg(100)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// The user's voice channel selected, with its members in the channel list and in the view: the
// frame at 10 000 members should cost no more than twice the one at 10.
void voice_members_frame(benchmark::State& state) {
  vl::ui::test::HeadlessImGui gui;
  AppFixture f;
  f.connect(1, {vl::app::test::voice(1, "General"), vl::app::test::text(2, "chat")});
  f.feed(ev::JoinedVoice{1});
  std::vector<vl::protocol::UserInfo> users;
  const auto n = static_cast<std::uint32_t>(state.range(0));
  for (std::uint32_t id = 1; id <= n; ++id) {
    users.push_back(vl::app::test::user(id, "member " + std::to_string(id), 1,
                                        static_cast<vl::protocol::Presence>(id % 3)));
  }
  f.feed(ev::ChannelState{1, std::move(users)});
  for (std::uint32_t id = 2; id <= n; id += 5) f.feed(ev::Speaking{id, true});
  f.app.selected_channel = 1;
  vl::ui::PanelState panels;
  auto frame = [&] {
    gui.frame([&] {
      vl::app::FrameInput in;
      in.now = f.t0;
      vl::app::begin_frame(f.app, in);
      vl::ui::draw_frame(f.app, panels, in);
    });
  };
  for (int i = 0; i < 3; ++i) frame();
  for (auto _ : state) frame();
  state.counters["members"] = static_cast<double>(state.range(0));
}
BENCHMARK(voice_members_frame)
    ->Arg(10)
    ->Arg(10000)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// CPU seconds of a process so far (user + system).
double cpu_seconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), {});
  std::istringstream in(s.substr(s.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// An idle connect page under Xvfb with Mesa's software GL, no field focused: frames updated and
// painted per second and the share of one core over 10 s.
void idle_window(benchmark::State& state) {
  using namespace vl::ui::test;
  if (!xvfb_tools_present()) {
    state.SkipWithError("Xvfb missing");
    return;
  }
  for (auto _ : state) {
    auto x = Xvfb::start();
    if (!x) {
      state.SkipWithError("Xvfb did not start");
      return;
    }
    TempHome home;
    auto env = x->env();
    env.merge(home.env());
    const std::string log = home.path() + "/fixture.log";
    Process p =
        Process::spawn({std::string(VL_BIN_DIR) + "/voice-lumna-ui-fixture", "connect"}, env, log);
    x->wait_window("voice-lumna");
    std::this_thread::sleep_for(std::chrono::seconds(2));  // start-up (font atlas, shaders) done
    const double cpu0 = cpu_seconds(p.pid());
    const auto f0 = last_frame_counts(log);
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const double cpu1 = cpu_seconds(p.pid());
    const auto f1 = last_frame_counts(log);
    state.counters["frames_per_s"] = static_cast<double>(f1.updated - f0.updated) / 10.0;
    state.counters["drawn_per_s"] = static_cast<double>(f1.drawn - f0.drawn) / 10.0;
    state.counters["cpu_percent"] = (cpu1 - cpu0) / 10.0 * 100.0;
    p.signal(SIGTERM);
    p.wait(std::chrono::seconds(5));
  }
}
BENCHMARK(idle_window)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// What every face held before it took the text blocks people write (Latin Extended Additional,
// currency, letterlike, number forms, box drawing, block elements).
constexpr ImWchar kOldGlyphs[] = {
    0x0020, 0x024F, 0x0300, 0x036F, 0x0370, 0x03FF, 0x0400, 0x04FF, 0x2000, 0x206F, 0x2190, 0x21FF,
    0x2200, 0x22FF, 0x25A0, 0x25FF, 0x2600, 0x26FF, 0x2700, 0x27BF, 0xFFFD, 0xFFFD, 0,
};

// Building the font atlas alone (rasterising every face, no window; wall time, as the glyphs are
// rasterised on several threads): argument 0 with the old characters, 1 with today's characters
// but no emoji beyond U+FFFF, 2 with everything, 3 everything read back from the cache file; the
// glyphs baked and the texture's size.
void font_atlas(benchmark::State& state) {
  int glyphs = 0, width = 0, height = 0;
  vl::test::TempDir dir{"vl-atlas"};
  const std::filesystem::path cache = state.range(0) == 3 ? dir.path() / "atlas" : "";
  if (!cache.empty()) {
    ImFontAtlas atlas;
    vl::ui::add_fonts(atlas, nullptr, vl::ui::Pictographs::All, cache);
  }
  for (auto _ : state) {
    ImGuiContext* ctx = ImGui::CreateContext();
    ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
    if (state.range(0) == 0) {
      vl::ui::add_fonts(atlas, kOldGlyphs, vl::ui::Pictographs::Absent);
    } else {
      vl::ui::add_fonts(
          atlas, nullptr,
          state.range(0) == 1 ? vl::ui::Pictographs::BasicPlane : vl::ui::Pictographs::All, cache);
    }
    unsigned char* pixels = nullptr;
    atlas.GetTexDataAsRGBA32(&pixels, &width, &height);
    glyphs = 0;
    for (const ImFont* f : atlas.Fonts) glyphs += f->Glyphs.Size;
    ImGui::DestroyContext(ctx);
  }
  state.counters["glyphs"] = glyphs;
  state.counters["texture_MB"] = static_cast<double>(width) * height * 4 / (1024.0 * 1024.0);
}
BENCHMARK(font_atlas)
    ->ArgName("glyphs")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->Iterations(5)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The connected window under Xvfb from the program's start to its first frame on screen, and its
// resident memory then, for four arms: "old" gives the faces what they held before the text
// blocks grew and no emoji (Symbola and the mono face's DejaVu Sans still add what those ranges
// lack), "basic" today's characters without the emoji beyond U+FFFF, "full" today's. Each starts
// as the program does after its first start, reading the atlas its first start (not counted)
// kept in the cache; "cold" is that first start of "full", with an empty cache each time. The
// arms take turns, one start each a round, so a change in the machine's load falls on all of
// them; the differences are medians of each round's differences. "basic" should start within
// 100 ms of "old" and stay within 16 MB of it, "full" within 150 ms of "basic".
void window_start(benchmark::State& state) {
  using namespace vl::ui::test;
  if (!xvfb_tools_present()) {
    state.SkipWithError("Xvfb missing");
    return;
  }
  auto x = Xvfb::start();
  if (!x) {
    state.SkipWithError("Xvfb did not start");
    return;
  }
  struct Arm {
    const char* name;
    const char* glyphs;  // the fixture's argument, none for today's
    bool cold;
    std::unique_ptr<TempHome> home = std::make_unique<TempHome>();
    std::vector<double> ms{}, mb{};
  };
  Arm arms[] = {{"old", "old-glyphs", false},
                {"basic", "basic-plane", false},
                {"full", nullptr, false},
                {"cold", nullptr, true}};
  // One start to its first frame: false when it did not come.
  auto start = [&](Arm& arm) {
    std::vector<std::string> argv{std::string(VL_BIN_DIR) + "/voice-lumna-ui-fixture", "connected"};
    if (arm.glyphs != nullptr) argv.emplace_back(arm.glyphs);
    if (arm.cold) arm.home = std::make_unique<TempHome>();
    auto env = x->env();
    env.merge(arm.home->env());
    const std::string log = arm.home->path() + "/fixture.log";
    std::filesystem::remove(log);
    Process p = Process::spawn(argv, env, log);
    std::string line;
    const bool started = eventually(
        [&] {
          std::ifstream in(log);
          while (std::getline(in, line)) {
            if (line.starts_with("first frame ")) return true;
          }
          return false;
        },
        std::chrono::seconds(30), std::chrono::milliseconds(5));
    p.signal(SIGTERM);
    p.wait(std::chrono::seconds(5));
    if (!started) return false;
    double ms = 0.0;
    long kb = 0;
    std::sscanf(line.c_str(), "first frame %lf ms resident %ld kB", &ms, &kb);
    arm.ms.push_back(ms);
    arm.mb.push_back(static_cast<double>(kb) / 1024.0);
    return true;
  };
  for (Arm& arm : arms) {
    if (!arm.cold && !start(arm)) {
      state.SkipWithError("no first frame");
      return;
    }
    arm.ms.clear();
    arm.mb.clear();
  }
  std::size_t round = 0;
  for (auto _ : state) {
    // Each round in another order, so no arm always follows the same one.
    for (std::size_t i = 0; i < std::size(arms); ++i) {
      if (!start(arms[(i + round) % std::size(arms)])) {
        state.SkipWithError("no first frame");
        return;
      }
    }
    ++round;
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  auto difference = [&](const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> d;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) d.push_back(a[i] - b[i]);
    return median(d);
  };
  for (const Arm& arm : arms) {
    state.counters[std::string(arm.name) + "_ms"] = median(arm.ms);
    state.counters[std::string(arm.name) + "_MB"] = median(arm.mb);
  }
  state.counters["basic-old_ms"] = difference(arms[1].ms, arms[0].ms);
  state.counters["basic-old_MB"] = difference(arms[1].mb, arms[0].mb);
  state.counters["full-basic_ms"] = difference(arms[2].ms, arms[1].ms);
  state.counters["full-basic_MB"] = difference(arms[2].mb, arms[1].mb);
  state.counters["cold-basic_ms"] = difference(arms[3].ms, arms[1].ms);
}
BENCHMARK(window_start)->Iterations(9)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
