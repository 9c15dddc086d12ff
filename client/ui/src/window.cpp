#include "vl/ui/window.hpp"

#include <SDL.h>
#include <SDL_opengl.h>
#include <SDL_syswm.h>
#include <backends/imgui_impl_opengl3.h>
#include <backends/imgui_impl_sdl2.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "font_builder.hpp"
#include "vl/ui/fonts.hpp"
#include "vl/ui/toolkit_input.hpp"

namespace vl::ui {

void FrameContext::request_repaint_after(std::chrono::milliseconds delay) {
  repaint_ = std::min(repaint_, std::max(delay, std::chrono::milliseconds(0)));
}

void configure_imgui() {
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;  // no imgui.ini in the working directory
  io.LogFilename = nullptr;
  io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
  ImGui::StyleColorsDark();
  ImGuiStyle& style = ImGui::GetStyle();
  style.WindowRounding = 6.0f;
  style.FrameRounding = 3.0f;
  style.PopupRounding = 4.0f;
  style.ItemSpacing = ImVec2(8.0f, 4.0f);
  no_toolkit_key_repeat(io);
  // Keys, text and clicks that come together are handed out across frames in their order.
  io.ConfigInputTrickleEventQueue = true;
}

namespace {

GuiError sdl_error(const char* what) {
  const char* e = SDL_GetError();
  return GuiError{std::string(what) + (e && *e ? std::string(": ") + e : std::string())};
}

// Whether SDL's event queue may take a wake-up event: from SDL_Init until SDL_Quit begins.
std::mutex g_wake_mutex;
bool g_wake_open = false;

struct WakeOpen {
  WakeOpen() { set(true); }
  ~WakeOpen() { set(false); }
  static void set(bool open) {
    std::lock_guard lock(g_wake_mutex);
    g_wake_open = open;
  }
};

// Owns what `run_window` creates, released in reverse order whatever way the loop ends.
struct Session {
  bool sdl = false;
  SDL_Window* window = nullptr;
  SDL_GLContext gl = nullptr;
  bool imgui = false;
  bool sdl_backend = false;
  bool gl_backend = false;

  // After a lost display: nothing is torn down; the process is about to end.
  void release_nothing() {
    sdl = imgui = sdl_backend = gl_backend = false;
    window = nullptr;
    gl = nullptr;
  }

  ~Session() {
    if (gl_backend) ImGui_ImplOpenGL3_Shutdown();
    if (sdl_backend) ImGui_ImplSDL2_Shutdown();
    if (imgui) ImGui::DestroyContext();
    if (gl) SDL_GL_DeleteContext(gl);
    if (window) SDL_DestroyWindow(window);
    if (sdl) SDL_Quit();
  }
};

// The clipboard as ImGui pastes it: the X owner's bytes where they can be read, a NUL among them
// dropped alone; else SDL's text, which ends at a NUL.
struct Clipboard {
  std::function<std::optional<std::string>(unsigned long)> read;
  unsigned long own_window = 0;
  const char* (*sdl)(void*) = nullptr;
  std::string text;

  static const char* get(void* user) {
    auto* c = static_cast<Clipboard*>(user);
    if (c->read) {
      if (std::optional<std::string> bytes = c->read(c->own_window)) {
        std::erase(*bytes, '\0');
        c->text = std::move(*bytes);
        return c->text.c_str();
      }
    }
    return c->sdl != nullptr ? c->sdl(nullptr) : nullptr;
  }
};

class FrameLoop {
 public:
  // `read_repeat` gives the desktop's key repeat when it can be read (at the start and whenever
  // the window gains the focus, so a changed setting takes effect); `x11` tells that SDL speaks
  // X11, whose key events then carry the X server's own times.
  FrameLoop(SDL_Window* window, std::function<std::optional<KeyRepeat>()> read_repeat, bool x11)
      : window_(window),
        id_(SDL_GetWindowID(window)),
        read_repeat_(std::move(read_repeat)),
        x11_(x11) {
    update_repeat();
  }

  // Collects what SDL has, waiting at most `timeout` for the first event, and hands it to ImGui.
  void collect(std::chrono::milliseconds timeout) {
    SDL_Event e;
    const int wait_ms =
        waiting_input() ? 0 : static_cast<int>(std::clamp<long>(timeout.count(), 0, 1000));
    if (wait_ms == 0 ? SDL_PollEvent(&e) : SDL_WaitEventTimeout(&e, wait_ms)) {
      handle(e);
      while (SDL_PollEvent(&e)) handle(e);
    }
    in_.before_frame();
  }

  // After the backend's NewFrame: its guess of the pointer from the global mouse state is
  // dropped (that state stays put during a drag under some X servers; the window's motion events
  // give the pointer).
  static void drop_backend_pointer(std::uint32_t from_id) {
    ImVector<ImGuiInputEvent>& q = ImGui::GetCurrentContext()->InputEventsQueue;
    for (int i = q.Size - 1; i >= 0; --i) {
      const ImGuiInputEvent& ev = q[i];
      if (ev.EventId >= from_id && ev.Type == ImGuiInputEventType_MousePos &&
          ev.MousePos.PosX != -FLT_MAX)
        q.erase(q.Data + i);
    }
  }

  // After ImGui's NewFrame: the events it took in this frame are the model's.
  void take() {
    input_.events = in_.taken();
    input_.focused = (SDL_GetWindowFlags(window_) & SDL_WINDOW_INPUT_FOCUS) != 0;
    input_.shift = ImGui::GetIO().KeyShift;
  }

  const SdlFrameInput& input() const { return input_; }
  bool quit() const { return quit_; }
  // The window's contents were lost or resized since the last call: draw even an unchanged frame.
  bool take_exposed() { return std::exchange(exposed_, false); }
  bool waiting_input() const { return in_.holding(); }

 private:
  void update_repeat() {
    const std::optional<KeyRepeat> r = read_repeat_ ? read_repeat_() : std::nullopt;
    in_.set_repeat(r.value_or(KeyRepeat{}));
  }

  std::uint32_t key_time(const SDL_KeyboardEvent& k) {
    // SDL stamps an event when it reads it, which a slow frame delays; the X server stamps it
    // when the key moved.
    if (!x11_) return k.timestamp;
    if (std::exchange(x_key_fresh_, false)) {
      x_minus_sdl_ = x_key_time_ - k.timestamp;
      return x_key_time_;
    }
    // A key SDL reports without an X event of its own (it puts its key state right when the
    // window gains the focus): the X server's clock, as far as SDL's has gone since.
    return k.timestamp + x_minus_sdl_;
  }

  void handle(const SDL_Event& e) {
    SdlInputEvent ev;
    switch (e.type) {
      case SDL_QUIT:
        quit_ = true;
        return;
      case SDL_SYSWMEVENT:
        if (e.syswm.msg != nullptr && e.syswm.msg->subsystem == SDL_SYSWM_X11) {
          const XEvent& x = e.syswm.msg->msg.x11.event;
          if (x.type == KeyPress || x.type == KeyRelease) {
            x_key_time_ = static_cast<std::uint32_t>(x.xkey.time);
            x_key_fresh_ = true;  // SDL reports its key next
          }
        }
        return;
      case SDL_WINDOWEVENT:
        if (e.window.windowID != id_) return;
        if (e.window.event == SDL_WINDOWEVENT_CLOSE) quit_ = true;
        if (e.window.event == SDL_WINDOWEVENT_EXPOSED || e.window.event == SDL_WINDOWEVENT_SHOWN ||
            e.window.event == SDL_WINDOWEVENT_RESTORED ||
            e.window.event == SDL_WINDOWEVENT_SIZE_CHANGED) {
          exposed_ = true;
        }
        if (e.window.event == SDL_WINDOWEVENT_FOCUS_GAINED ||
            e.window.event == SDL_WINDOWEVENT_FOCUS_LOST) {
          ev.kind = SdlInputKind::Focus;
          ev.pressed = e.window.event == SDL_WINDOWEVENT_FOCUS_GAINED;
          in_.add(std::move(ev));
          if (e.window.event == SDL_WINDOWEVENT_FOCUS_GAINED) update_repeat();
          return;
        }
        // The backend tracks which window the pointer is in, and the pointer leaving it.
        ImGui_ImplSDL2_ProcessEvent(&e);
        return;
      case SDL_KEYDOWN:
      case SDL_KEYUP:
        ev.kind = SdlInputKind::Key;
        ev.scancode = e.key.keysym.scancode;
        ev.keycode = e.key.keysym.sym;
        ev.mods = e.key.keysym.mod;
        ev.pressed = e.type == SDL_KEYDOWN;
        ev.repeat = e.key.repeat != 0;
        ev.time_ms = key_time(e.key);
        in_.add(std::move(ev));
        return;
      case SDL_TEXTINPUT:
        ev.kind = SdlInputKind::Text;
        ev.text = e.text.text;
        ev.time_ms = e.text.timestamp;
        in_.add(std::move(ev));
        return;
      case SDL_MOUSEMOTION:
        if (e.motion.windowID != id_) return;
        ev.kind = SdlInputKind::PointerMove;
        ev.x = static_cast<float>(e.motion.x);
        ev.y = static_cast<float>(e.motion.y);
        in_.add(std::move(ev));
        return;
      case SDL_MOUSEBUTTONDOWN:
      case SDL_MOUSEBUTTONUP:
        ev.kind = SdlInputKind::PointerButton;
        ev.button = e.button.button;
        ev.pressed = e.type == SDL_MOUSEBUTTONDOWN;
        ev.x = static_cast<float>(e.button.x);
        ev.y = static_cast<float>(e.button.y);
        in_.add(std::move(ev));
        return;
      case SDL_MOUSEWHEEL:
        ev.kind = SdlInputKind::Wheel;
        ev.x = static_cast<float>(e.wheel.x);
        ev.y = static_cast<float>(e.wheel.y);
        in_.add(std::move(ev));
        return;
      default:
        ImGui_ImplSDL2_ProcessEvent(&e);
        return;
    }
  }

  SDL_Window* window_;
  Uint32 id_;
  std::function<std::optional<KeyRepeat>()> read_repeat_;
  bool x11_;
  std::uint32_t x_key_time_ = 0;   // of the X key event SDL reported last
  bool x_key_fresh_ = false;       // SDL has not reported that key yet
  std::uint32_t x_minus_sdl_ = 0;  // the X server's time less SDL's, at that key
  SdlFrameInput input_;
  ToolkitInput in_;
  bool quit_ = false;
  bool exposed_ = false;
};

// A 64-bit digest of everything the GL backend reads from a frame's draw data, so a frame that
// would paint the same pixels as the one on screen can skip the draw and the swap.
class DrawDigest {
 public:
  std::uint64_t of(const ImDrawData& d) {
    h_ = 0x9E3779B97F4A7C15ull;
    add(d.DisplayPos);
    add(d.DisplaySize);
    add(d.FramebufferScale);
    add(d.CmdListsCount);
    for (int i = 0; i < d.CmdListsCount; ++i) {
      const ImDrawList& list = *d.CmdLists[i];
      add_bytes(list.VtxBuffer.Data,
                static_cast<std::size_t>(list.VtxBuffer.Size) * sizeof(ImDrawVert));
      add_bytes(list.IdxBuffer.Data,
                static_cast<std::size_t>(list.IdxBuffer.Size) * sizeof(ImDrawIdx));
      add(list.CmdBuffer.Size);
      for (const ImDrawCmd& c : list.CmdBuffer) {
        add(c.ClipRect);
        add(c.TextureId);
        add(c.VtxOffset);
        add(c.IdxOffset);
        add(c.ElemCount);
        add(c.UserCallback);
      }
    }
    return h_;
  }

 private:
  template <typename T>
  void add(const T& v) {
    add_bytes(&v, sizeof v);
  }
  void add_bytes(const void* data, std::size_t n) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (; n >= 8; p += 8, n -= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      mix(w);
    }
    std::uint64_t tail = n;
    for (std::size_t i = 0; i < n; ++i) tail = (tail << 8) | p[i];
    mix(tail);
  }
  void mix(std::uint64_t w) {
    h_ ^= w * 0xff51afd7ed558ccdull;
    h_ = ((h_ << 31) | (h_ >> 33)) * 0xc4ceb9fe1a85ec53ull;
  }
  std::uint64_t h_ = 0;
};

}  // namespace

void wake_frame_loop() {
  std::lock_guard lock(g_wake_mutex);
  if (!g_wake_open) return;
  SDL_Event e{};
  e.type = SDL_USEREVENT;
  SDL_PushEvent(&e);
}

std::expected<void, GuiError> run_window(const WindowOptions& options, AppCreator create) {
  // Our own signal rules hold (SIGTERM only sets the shutdown flag), and a missing display must
  // fail rather than fall back to an invisible off-screen driver.
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  if (std::getenv("SDL_VIDEODRIVER") == nullptr) SDL_SetHint(SDL_HINT_VIDEODRIVER, "x11,wayland");
  SDL_SetHint(SDL_HINT_APP_NAME, options.app_name.c_str());

  // Rasterising the faces takes longer than the window and the GL context together, and needs
  // neither: it runs beside them. The atlas outlives the ImGui context that borrows it, and the
  // worker is joined before the context exists (ImGui's allocator counts into the current
  // context) and on every early return.
  auto atlas = std::make_unique<ImFontAtlas>();
  bool atlas_built = false;
  std::jthread atlas_worker([&options, &atlas_built, a = atlas.get()] {
    atlas_built = options.fonts ? options.fonts(*a)
                                : add_fonts(*a, nullptr, Pictographs::All, options.font_cache);
    if (atlas_built) {
      // The GL backend asks for this form; converting here keeps it off the first frame.
      detail::convert_to_rgba32(*a);
    }
  });

  Session s;
  if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0)
    return std::unexpected(sdl_error("SDL_Init"));
  s.sdl = true;
  const WakeOpen wake_open;  // closed again before the session's SDL_Quit

  SDL_GL_SetAttribute(SDL_GL_CONTEXT_FLAGS, 0);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 2);
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 0);
  SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 0);

  s.window = SDL_CreateWindow(options.title.c_str(), SDL_WINDOWPOS_UNDEFINED,
                              SDL_WINDOWPOS_UNDEFINED, options.width, options.height,
                              SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI);
  if (s.window == nullptr) return std::unexpected(sdl_error("SDL_CreateWindow"));
  SDL_SetWindowMinimumSize(s.window, options.min_width, options.min_height);
  void* x11_display = nullptr;
  unsigned long x11_window = 0;
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (SDL_GetWindowWMInfo(s.window, &info) == SDL_TRUE && info.subsystem == SDL_SYSWM_X11) {
    x11_display = info.info.x11.display;
    x11_window = info.info.x11.window;
    if (options.guard_x11_display) options.guard_x11_display(x11_display);
  }
  auto x11_lost = [&] { return options.x11_lost ? options.x11_lost() : std::nullopt; };

  s.gl = SDL_GL_CreateContext(s.window);
  if (s.gl == nullptr) return std::unexpected(sdl_error("SDL_GL_CreateContext"));
  SDL_GL_MakeCurrent(s.window, s.gl);
  SDL_GL_SetSwapInterval(1);

  atlas_worker.join();
  if (!atlas_built) return std::unexpected(GuiError{"the font atlas could not be built"});
  IMGUI_CHECKVERSION();
  ImGui::CreateContext(atlas.get());
  s.imgui = true;
  configure_imgui();
  if (!ImGui_ImplSDL2_InitForOpenGL(s.window, s.gl))
    return std::unexpected(GuiError{"ImGui SDL2 backend"});
  s.sdl_backend = true;
  if (!ImGui_ImplOpenGL3_Init("#version 150"))
    return std::unexpected(GuiError{"ImGui OpenGL3 backend"});
  s.gl_backend = true;
  Clipboard clipboard;
  if (x11_display != nullptr && options.clipboard_text) {
    ImGuiIO& io = ImGui::GetIO();
    clipboard.read = options.clipboard_text;
    clipboard.own_window = x11_window;
    clipboard.sdl = io.GetClipboardTextFn;
    io.GetClipboardTextFn = &Clipboard::get;
    io.ClipboardUserData = &clipboard;  // the backend's reader takes none
  }

  std::unique_ptr<WindowApp> app = create();
  // The X server's key events, for their times.
  if (x11_display != nullptr) SDL_EventState(SDL_SYSWMEVENT, SDL_ENABLE);
  std::function<std::optional<KeyRepeat>()> read_repeat;
  if (x11_display != nullptr && options.key_repeat)
    read_repeat = [&options, x11_display] { return options.key_repeat(x11_display); };
  FrameLoop loop(s.window, std::move(read_repeat), x11_display != nullptr);
  auto next_wait = std::chrono::milliseconds(0);
  DrawDigest digest;
  std::optional<std::uint64_t> shown;  // digest of the frame on screen
  int shown_w = 0, shown_h = 0;
  std::uint64_t drawn = 0;
  for (;;) {
    loop.collect(next_wait);
    ImGui_ImplOpenGL3_NewFrame();
    // The atlas is in the GL texture now; its two copies in memory are not read again.
    if (ImGui::GetIO().Fonts->TexPixelsAlpha8 != nullptr) ImGui::GetIO().Fonts->ClearTexData();
    const std::uint32_t backend_from = ImGui::GetCurrentContext()->InputEventsNextEventId;
    ImGui_ImplSDL2_NewFrame();
    FrameLoop::drop_backend_pointer(backend_from);
    ImGui::NewFrame();
    loop.take();
    FrameContext ctx(loop.input(), drawn);
    app->frame(ctx);
    ImGui::Render();
    int w = 0, h = 0;
    SDL_GL_GetDrawableSize(s.window, &w, &h);
    // The frame update runs on every pass; painting costs far more (software GL), so only a
    // frame that looks different, or a window that lost its contents, is painted and swapped.
    const std::uint64_t d = digest.of(*ImGui::GetDrawData());
    const bool exposed = loop.take_exposed();
    if (exposed || shown != d || w != shown_w || h != shown_h) {
      glViewport(0, 0, w, h);
      const ImVec4 bg = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
      glClearColor(bg.x, bg.y, bg.z, 1.0f);
      glClear(GL_COLOR_BUFFER_BIT);
      ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
      SDL_GL_SwapWindow(s.window);
      shown = d;
      shown_w = w;
      shown_h = h;
      ++drawn;
    }
    if (ctx.close_requested() || loop.quit() || x11_lost()) break;
    next_wait = ctx.repaint_after();
  }
  app.reset();  // the application goes before the window it drew into
  if (auto cause = x11_lost()) {
    // Nothing that speaks to the dead display is torn down: destroying the window waits for an
    // UnmapNotify that never comes (Xlib spins in XIfEvent), and SDL_Quit closes SDL's second X
    // connection, which has not met the loss yet and would meet it there without a guard. The
    // process ends right after this, so what is left is never used again.
    s.release_nothing();
    return std::unexpected(GuiError{std::move(*cause)});
  }
  // The teardown waits on the X server (destroying the window waits for its UnmapNotify); a loss
  // met there spins in Xlib when guarded, so from here on it ends the process.
  if (x11_display != nullptr && options.unguard_x11_display)
    options.unguard_x11_display(x11_display);
  return {};
}

}  // namespace vl::ui
