// Event::from_json: a SAX reader that builds the value itself, so that a repeated member of the
// event can be refused (the library's own parser keeps the last one) and nesting stays bounded.
#include <array>

#include "vl/telemetry/event.hpp"

namespace vl::telemetry {

namespace {

// Queue lines come from disk: deeper nesting than this is refused rather than risked on the stack.
constexpr std::size_t kMaxDepth = 64;
// The order is a contract: an index here is also the index into seen_ and into the array that
// build() reads, and it fixes the positions of the array form. Index 1 is "kind" in all of them.
constexpr std::array<std::string_view, 7> kMembers = {"ts",   "kind", "level", "message",
                                                      "data", "tags", "source"};

// SAX handler for the nlohmann parser. A callback that returns false stops the parse, so a refused
// line costs no further work. Scalars go through put(), containers through open() and close().
class LineReader {
 public:
  using number_integer_t = JsonValue::number_integer_t;
  using number_unsigned_t = JsonValue::number_unsigned_t;
  using number_float_t = JsonValue::number_float_t;
  using string_t = JsonValue::string_t;
  using binary_t = JsonValue::binary_t;

  bool null() { return put(JsonValue(nullptr)) != nullptr; }
  bool boolean(bool v) { return put(JsonValue(v)) != nullptr; }
  bool number_integer(number_integer_t v) { return put(JsonValue(v)) != nullptr; }
  bool number_unsigned(number_unsigned_t v) { return put(JsonValue(v)) != nullptr; }
  bool number_float(number_float_t v, const string_t&) { return put(JsonValue(v)) != nullptr; }
  bool string(string_t& v) { return put(JsonValue(std::move(v))) != nullptr; }
  bool binary(binary_t&) { return fail("binary values are not JSON"); }

  // The size argument is only a hint from the parser; the container starts empty and grows as its
  // values arrive.
  bool start_object(std::size_t) { return open(JsonValue::object()); }
  bool start_array(std::size_t) { return open(JsonValue::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  // With one container open, a key belongs to the event object itself, so only there are repeats
  // refused. Deeper down the last one wins: {"a":1,"a":2} inside "data" keeps 2.
  bool key(string_t& k) {
    if (stack_.size() == 1) {
      for (std::size_t i = 0; i < kMembers.size(); ++i) {
        if (kMembers[i] != k) continue;
        if (seen_[i]) return fail("repeated member \"" + k + "\"");
        seen_[i] = true;
      }
    }
    // Kept until the next put(). A nested object may overwrite it freely, because open() has
    // already placed that object under its own key.
    key_ = std::move(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    if (error_.empty()) error_ = ex.what();
    return false;
  }

  JsonValue& root() { return root_; }
  const std::string& error() const { return error_; }

 private:
  // Stores the value where the parse stands: as the root, at the end of the open array, or under
  // key_ in the open object. It returns the stored value's address, which open() needs, and never
  // null, so a scalar cannot stop the parse.
  JsonValue* put(JsonValue value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    JsonValue& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(value));
      return &top.back();
    }
    JsonValue& slot = top[key_];
    slot = std::move(value);
    return &slot;
  }
  bool open(JsonValue container) {
    // The check counts the containers already open: the 64th is accepted with 63 on the stack, and
    // the 65th is refused.
    if (stack_.size() >= kMaxDepth) return fail("nesting deeper than 64 levels");
    // The pointer stays valid while the container is open: new values go only to the innermost
    // one, so the array or object that holds it cannot grow and move it.
    stack_.push_back(put(std::move(container)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }
  // Returns false so that a callback can record the reason and stop the parse in one statement.
  bool fail(std::string text) {
    error_ = std::move(text);
    return false;
  }

  JsonValue root_;
  std::vector<JsonValue*> stack_;  // the open containers, outermost first
  std::string key_;
  std::array<bool, kMembers.size()> seen_{};
  std::string error_;
};

using Result = std::expected<Event, std::string>;

// A kind or level as its name, or as an object with the name as its only key and null as value.
template <class Enum, class Parse>
std::optional<Enum> read_enum(const JsonValue& v, Parse parse) {
  if (v.is_string()) return parse(v.get_ref<const std::string&>());
  // {"x":null} reads like "x"; a second key or a value other than null gives nullopt.
  if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) return parse(v.begin().key());
  return std::nullopt;
}

// Null counts as absent and leaves `out` untouched; false means a value of the wrong type.
bool read_optional_text(const JsonValue& v, std::optional<std::string>& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

// On false, `out` may already hold the tags before the bad one; build() then drops the whole
// event.
bool read_tags(const JsonValue& v, std::vector<std::string>& out) {
  if (!v.is_array()) return false;
  for (const auto& tag : v) {
    if (!tag.is_string()) return false;
    out.push_back(tag.get<std::string>());
  }
  return true;
}

// Moves the values out of the parsed tree, so the tree's "data" must not be read afterwards.
bool read_data(JsonValue& v, std::map<std::string, JsonValue>& out) {
  if (!v.is_object()) return false;
  for (auto& [key, value] : v.items()) out.emplace(key, std::move(value));
  return true;
}

// The seven members in field order; absent members are passed as nullptr.
Result build(std::array<JsonValue*, 7> m) {
  Event e;
  if (m[0] == nullptr || !m[0]->is_string()) return std::unexpected("\"ts\" missing or not a text");
  e.ts = m[0]->get<std::string>();
  if (m[1] == nullptr) return std::unexpected("\"kind\" missing");
  const auto kind = read_enum<EventKind>(*m[1], parse_kind);
  if (!kind) return std::unexpected("unknown kind");
  e.kind = *kind;
  // An absent or null level keeps the default of Event, while an unknown name refuses the event.
  if (m[2] != nullptr && !m[2]->is_null()) {
    const auto level = read_enum<EventLevel>(*m[2], parse_level);
    if (!level) return std::unexpected("unknown level");
    e.level = *level;
  }
  if (m[3] != nullptr && !read_optional_text(*m[3], e.message))
    return std::unexpected("bad \"message\"");
  if (m[4] != nullptr && !read_data(*m[4], e.data))
    return std::unexpected("\"data\" is not an object");
  if (m[5] != nullptr && !read_tags(*m[5], e.tags))
    return std::unexpected("\"tags\" is not a list of texts");
  if (m[6] != nullptr && !read_optional_text(*m[6], e.source))
    return std::unexpected("bad \"source\"");
  return e;
}

// Members with other names are ignored. The pointers lead into `root`, which must outlive the call
// to build().
Result from_object(JsonValue& root) {
  std::array<JsonValue*, 7> members{};
  for (std::size_t i = 0; i < kMembers.size(); ++i) {
    const auto it = root.find(kMembers[i]);
    if (it != root.end()) members[i] = &*it;
  }
  return build(members);
}

// No position can be left out. Null stands for an absent level, message or source, but is refused
// for the other four.
Result from_array(JsonValue& root) {
  if (root.size() != 7) return std::unexpected("an event array holds exactly 7 values");
  std::array<JsonValue*, 7> members{};
  for (std::size_t i = 0; i < members.size(); ++i) members[i] = &root[i];
  return build(members);
}

}  // namespace

std::expected<Event, std::string> Event::from_json(std::string_view text) {
  LineReader reader;
  // The last two arguments are strict mode, which refuses text after the value, and
  // ignore_comments, which is off, so a comment is a parse error.
  if (!JsonValue::sax_parse(text, &reader, nlohmann::json::input_format_t::json, true, false))
    return std::unexpected(reader.error().empty() ? std::string("parse error") : reader.error());
  JsonValue& root = reader.root();
  if (root.is_object()) return from_object(root);
  if (root.is_array()) return from_array(root);
  return std::unexpected("not an event");
}

}  // namespace vl::telemetry
