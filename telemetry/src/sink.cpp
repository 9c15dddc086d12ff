// HttpSink: libcurl's multi "socket action" interface driven by the Asio loop, so a request that
// stalls for its whole time limit never holds up the other work on that loop.
#include "vl/telemetry/sink.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <map>
#include <mutex>

#include "vl/runtime/log.hpp"
#include "vl/runtime/utf8.hpp"

namespace vl::telemetry {

namespace {

constexpr std::string_view kTarget = "voice_lumna::telemetry";

// All sinks share one process-wide libcurl setup; call_once makes concurrent first constructions
// wait for it.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool has_line_break(std::string_view s) {
  return s.find_first_of("\r\n") != std::string_view::npos;
}

// A control byte other than tab cannot go into a header value.
bool valid_header_value(std::string_view s) {
  for (const char ch : s) {
    // Where char is signed, a byte such as 0xC3 would be negative and fall below 0x20; the cast
    // lets UTF-8 bytes pass.
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

}  // namespace

std::string SinkError::message() const {
  switch (kind) {
    case Kind::Http:
      return fmt::format("http transport: {}", text);
    case Kind::Status:
      return fmt::format("ingest endpoint returned {}: {}", status, text);
    case Kind::Serialize:
      return fmt::format("serialize: {}", text);
  }
  return text;
}

// Joins the events into one JSON array: two events give [a,b], an empty batch gives [].
std::string batch_json(const std::vector<Event>& batch) {
  std::string out;
  out.reserve(128);
  out += '[';
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (i != 0) out += ',';
    batch[i].to_json(out);
  }
  out += ']';
  return out;
}

// The multi handle, the sockets curl asks us to watch and curl's one timer. Handlers hold it
// weakly: once the sink is gone they do nothing. Only touched on the loop's thread.
struct HttpSink::Impl : std::enable_shared_from_this<HttpSink::Impl> {
  struct Watched {
    // Tells two uses of the same descriptor number apart, since the system reuses numbers once a
    // socket is closed.
    std::uint64_t id;
    asio::posix::stream_descriptor descriptor;
    int want = 0;  // CURL_POLL_IN / OUT / INOUT
    // True while a wait in this direction is outstanding, so that arm() never starts a second one.
    bool reading = false;
    bool writing = false;
  };

  // One request in flight; the sender waits on `done_timer`, which the completion cancels.
  struct Transfer {
    // Keeps the multi handle alive until this transfer has left it, even if the sink goes first.
    std::shared_ptr<Impl> impl;
    CURL* easy = nullptr;
    CURLU* url = nullptr;
    curl_slist* headers = nullptr;
    std::string body;
    std::string response;
    char error[CURL_ERROR_SIZE] = {};
    bool accepted = false;  // a 2xx head was complete; the body is left unread
    bool done = false;
    CURLcode result = CURLE_OK;
    asio::steady_timer done_timer;

    // The timer is set to the end of time, so in practice only a cancel ends a wait on it. It is
    // built from `impl`, which must therefore stay declared before it.
    explicit Transfer(std::shared_ptr<Impl> owner)
        : impl(std::move(owner)),
          done_timer(impl->executor, asio::steady_timer::time_point::max()) {}
    // The easy handle leaves the multi handle before it is freed, and the header list and URL go
    // last because curl only borrows them. `easy` is still null when prepare() refused the
    // request.
    ~Transfer() {
      if (easy != nullptr) {
        curl_multi_remove_handle(impl->multi, easy);
        curl_easy_cleanup(easy);
      }
      curl_slist_free_all(headers);
      curl_url_cleanup(url);
    }
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
  };

  asio::any_io_executor executor;
  CURLM* multi = nullptr;
  asio::steady_timer timer;
  std::map<curl_socket_t, std::unique_ptr<Watched>> watched;
  std::uint64_t next_id = 1;

  explicit Impl(asio::any_io_executor ex) : executor(ex), timer(ex) {
    global_init();
    multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Impl::on_socket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Impl::on_timer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  }
  // The cleanup must run first, while `watched` and `timer` still exist, because curl may call
  // back into both.
  ~Impl() {
    curl_multi_cleanup(multi);  // closes cached connections through on_socket
    for (auto& [fd, w] : watched) w->descriptor.release();  // the descriptor belongs to curl
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // Called by curl when it wants a socket watched, watched differently or forgotten. A first call
  // for a socket creates its entry with a fresh id; later ones only change `want`.
  static int on_socket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
    auto* self = static_cast<Impl*>(userp);
    if (what == CURL_POLL_REMOVE) {
      if (auto it = self->watched.find(fd); it != self->watched.end()) {
        it->second->descriptor.release();  // cancels its waits; curl closes the descriptor itself
        self->watched.erase(it);
      }
      return 0;
    }
    auto& slot = self->watched[fd];
    if (!slot) {
      slot = std::make_unique<Watched>(
          Watched{self->next_id++, asio::posix::stream_descriptor(self->executor)});
      asio::error_code ec;
      slot->descriptor.assign(fd, ec);
    }
    slot->want = what;
    self->arm(fd);
    return 0;
  }

  // Called by curl to set its single timer; a negative value removes it. Even a timeout of 0 goes
  // through the loop, because curl must not be re-entered from its own callback.
  static int on_timer(CURLM*, long timeout_ms, void* userp) {
    auto* self = static_cast<Impl*>(userp);
    if (timeout_ms < 0) {
      self->timer.cancel();
      return 0;
    }
    // Setting a new expiry cancels the earlier wait, whose handler then sees operation_aborted and
    // does nothing.
    self->timer.expires_after(std::chrono::milliseconds(timeout_ms));
    self->timer.async_wait([weak = self->weak_from_this()](asio::error_code ec) {
      auto impl = weak.lock();
      if (!impl || ec == asio::error::operation_aborted) return;
      impl->act(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  // Starts the waits that are wanted and not yet outstanding. It looks the socket up again because
  // curl may have dropped it during act().
  void arm(curl_socket_t fd) {
    auto it = watched.find(fd);
    if (it == watched.end()) return;
    Watched& w = *it->second;
    if ((w.want & CURL_POLL_IN) != 0 && !w.reading) {
      w.reading = true;
      wait(w, asio::posix::stream_descriptor::wait_read, fd, CURL_CSELECT_IN);
    }
    if ((w.want & CURL_POLL_OUT) != 0 && !w.writing) {
      w.writing = true;
      wait(w, asio::posix::stream_descriptor::wait_write, fd, CURL_CSELECT_OUT);
    }
  }

  // Waits once for one direction. The handler carries the descriptor number and the id: if socket
  // 7 was closed and reopened as a new entry, the old handler finds another id and leaves the new
  // entry alone.
  void wait(Watched& w, asio::posix::stream_descriptor::wait_type type, curl_socket_t fd,
            int select) {
    w.descriptor.async_wait(
        type, [weak = weak_from_this(), fd, id = w.id, select](asio::error_code ec) {
          auto impl = weak.lock();
          if (!impl) return;
          auto it = impl->watched.find(fd);
          if (it == impl->watched.end() || it->second->id != id)
            return;  // removed or replaced meanwhile
          (select == CURL_CSELECT_IN ? it->second->reading : it->second->writing) = false;
          if (ec == asio::error::operation_aborted) return;
          // A failed wait is passed on as an error condition, so that curl itself finds the cause
          // and ends the transfer.
          impl->act(fd, ec ? CURL_CSELECT_ERR : select);
          impl->arm(fd);  // curl may still want this direction
        });
  }

  // Lets curl work on a ready socket or an expired timer, then collects the finished transfers.
  // One call can finish several, hence the loop.
  void act(curl_socket_t fd, int select) {
    int running = 0;
    curl_multi_socket_action(multi, fd, select, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Transfer* transfer = nullptr;
      // The pointer that prepare() stored with CURLOPT_PRIVATE leads from curl's handle back to
      // our transfer.
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &transfer);
      if (transfer == nullptr) continue;
      transfer->result = msg->data.result;
      transfer->done = true;
      // Wakes send(). The waiter resumes through the loop, not inside this call, so the transfer
      // is not destroyed while curl's messages are being read.
      transfer->done_timer.cancel();
    }
  }
};

namespace {

using Transfer = HttpSink::Impl::Transfer;

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* userp) {
  static_cast<Transfer*>(userp)->response.append(data, size * count);
  // Any other count would make curl abort the transfer with a write error.
  return size * count;
}

// Ends the transfer as soon as a 2xx head is complete: a success needs no body.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  const std::string_view line(data, size * count);
  // Headers arrive one line per call, and a blank line ends a head. An interim 100 or a redirect
  // is outside 200 to 299, so reading goes on.
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 && status <= 299) {
      t->accepted = true;
      // A short count makes curl end the transfer with an error; outcome() therefore looks at
      // `accepted` before the result code.
      return 0;
    }
  }
  return size * count;
}

// Fills the easy handle from a transfer whose body is already set. curl keeps pointers to `t`, its
// error buffer and its body, so `t` must not move until the handle is gone.
std::expected<void, SinkError> prepare(Transfer& t, const std::string& url,
                                       const std::optional<std::string>& token,
                                       std::chrono::milliseconds timeout) {
  if (token && !valid_header_value(*token))
    return std::unexpected(SinkError::http("invalid HTTP header value"));
  t.url = curl_url();
  // No scheme guessing: "host:port/path" is refused rather than taken for http.
  if (const CURLUcode rc = curl_url_set(t.url, CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK)
    return std::unexpected(SinkError::http(fmt::format("invalid URL: {}", curl_url_strerror(rc))));
  t.easy = curl_easy_init();
  CURL* e = t.easy;
  t.headers = curl_slist_append(t.headers, "content-type: application/json");
  // The list copies the string, so the temporary may go at once.
  if (token) t.headers = curl_slist_append(t.headers, ("x-quarn-token: " + *token).c_str());
  t.headers =
      curl_slist_append(t.headers, "Expect:");  // never wait for "100 Continue" on large bodies
  curl_easy_setopt(e, CURLOPT_CURLU, t.url);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // curl takes 0 as no time limit at all.
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers);
  curl_easy_setopt(e, CURLOPT_POST, 1L);
  // curl does not copy the body; it must stay unchanged until the transfer ends.
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.body.data());
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body.size()));
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.error);
  curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
  return {};
}

// Order matters: an accepted head wins over the error that ended it, then a status outside 2xx
// wins over a transport error. A 500 whose body timed out is thus reported as status 500 with an
// empty text.
SinkResult outcome(const Transfer& t) {
  if (t.accepted) return {};
  long status = 0;
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
  if (status > 0 && (status < 200 || status > 299)) {
    // A body that could not be read completely counts as empty.
    std::string body = t.result == CURLE_OK ? runtime::utf8_lossy(t.response) : std::string();
    return std::unexpected(
        SinkError::of_status(static_cast<std::uint16_t>(status), std::move(body)));
  }
  if (t.result == CURLE_OK) return {};  // a 2xx whose head ended the transfer on its own
  // The error buffer holds the more specific text when curl filled it; otherwise the general text
  // for the code is used.
  const std::string text =
      t.error[0] != '\0' ? std::string(t.error) : std::string(curl_easy_strerror(t.result));
  return std::unexpected(SinkError::http(text));
}

}  // namespace

HttpSink::HttpSink(asio::any_io_executor executor, std::string url,
                   std::optional<std::string> token, std::chrono::milliseconds timeout)
    : url_(std::move(url)),
      token_(std::move(token)),
      timeout_(timeout),
      impl_(std::make_shared<Impl>(executor)) {
  // Only line breaks cost the token here. Another control byte keeps it, and prepare() then
  // refuses each send.
  if (token_ && has_line_break(*token_)) {
    VL_WARN(kTarget, "telemetry: access token holds a line break; sending without it");
    token_.reset();
  }
}

HttpSink::~HttpSink() = default;

asio::awaitable<SinkResult> HttpSink::send(std::vector<Event> batch) {
  auto transfer = std::make_unique<Transfer>(impl_);
  transfer->body = batch_json(batch);
  // The events are already serialized, so their memory is released before the long wait.
  batch = {};
  if (auto ready = prepare(*transfer, url_, token_, timeout_); !ready)
    co_return std::unexpected(ready.error());
  // Adding the handle makes curl set its timer through on_timer(); the request then advances from
  // the loop. On failure the handle is freed and cleared here, so that the destructor does not
  // remove it from a multi handle it never joined.
  if (curl_multi_add_handle(impl_->multi, transfer->easy) != CURLM_OK) {
    curl_easy_cleanup(std::exchange(transfer->easy, nullptr));
    co_return std::unexpected(SinkError::http("could not start the request"));
  }
  // `done` decides, not the end of a wait, so a wakeup for another reason just waits again.
  while (!transfer->done) {
    co_await transfer->done_timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
  co_return outcome(*transfer);
}

}  // namespace vl::telemetry
