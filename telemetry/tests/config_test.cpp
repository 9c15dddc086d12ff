/*
 * Checks how telemetry settings are read from four environment variables and how the project name
 * is then turned into a queue file name and an ingest URL. The environment belongs to the whole
 * process, so the fixture clears the variables before each test and puts the old values back
 * afterwards. The name takes two routes: sanitize_project replaces characters for the file name,
 * while ingest_url percent-encodes them.
 */
#include "vl/telemetry/config.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace vl::telemetry {
namespace {

// Sets or unsets the four variables for one test and restores them afterwards.
class Env : public ::testing::Test {
 protected:
  // The order matters: saved_[i] holds the old value of kNames[i].
  static constexpr const char* kNames[] = {"QUARN_ENDPOINT", "QUARN_TOKEN", "QUARN_PROJECT",
                                           "QUARN_DEBUG"};
  void SetUp() override {
    for (const char* n : kNames) {
      const char* v = std::getenv(n);
      // The value is copied before unsetenv, which may invalidate the pointer from getenv. An
      // empty optional means the variable was unset, which TearDown keeps apart from set but
      // empty.
      saved_.push_back(v ? std::optional<std::string>(v) : std::nullopt);
      unsetenv(n);
    }
  }
  void TearDown() override {
    for (std::size_t i = 0; i < saved_.size(); ++i) {
      if (saved_[i])
        setenv(kNames[i], saved_[i]->c_str(), 1);
      else
        unsetenv(kNames[i]);
    }
  }
  std::vector<std::optional<std::string>> saved_;
};

TEST_F(Env, Defaults) {
  const auto c = TelemetryConfig::from_env();
  EXPECT_EQ(c.endpoint, "http://localhost:5173");
  EXPECT_FALSE(c.token.has_value());
  EXPECT_EQ(c.project, "unknown");
  EXPECT_EQ(c.queue_path, ".quarn-unknown-queue.jsonl");
  EXPECT_EQ(c.flush_interval, std::chrono::seconds(2));
  EXPECT_EQ(c.batch_size, 5u);
  EXPECT_EQ(c.max_pending, 10000u);
  EXPECT_FALSE(c.debug);
  EXPECT_EQ(ingest_url(c), "http://localhost:5173/api/ingest/unknown");
}

TEST_F(Env, Values) {
  struct Case {
    const char* endpoint;
    const char* token;
    const char* project;
    const char* debug;
    std::optional<std::string> want_token;
    std::string want_queue;
    std::string want_url;
    bool want_debug;
  };
  // Only "1" turns debug on; "true" and "01" do not. An empty token counts as none, but an empty
  // project stays empty and does not become "unknown". Values that are not UTF-8, such as "\xff",
  // are treated as if unset.
  const Case cases[] = {
      {"http://h:1///", "abc", "my app.beta", "1", "abc", ".quarn-my_app_beta-queue.jsonl",
       "http://h:1/api/ingest/my%20app.beta", true},
      {"http://h:1", "", "", "true", std::nullopt, ".quarn--queue.jsonl", "http://h:1/api/ingest/",
       false},
      {"", "t", "\xc3\xa4/x~", "01", "t", ".quarn-__x_-queue.jsonl", "/api/ingest/%C3%A4%2Fx~",
       false},
      {"http://h", "\xff", "\xff", "\xff", std::nullopt, ".quarn-unknown-queue.jsonl",
       "http://h/api/ingest/unknown", false},
  };
  // Each round sets all four variables, so nothing carries over from the row before.
  for (const auto& c : cases) {
    setenv("QUARN_ENDPOINT", c.endpoint, 1);
    setenv("QUARN_TOKEN", c.token, 1);
    setenv("QUARN_PROJECT", c.project, 1);
    setenv("QUARN_DEBUG", c.debug, 1);
    const auto cfg = TelemetryConfig::from_env();
    EXPECT_EQ(cfg.token, c.want_token) << c.project;
    EXPECT_EQ(cfg.queue_path, c.want_queue) << c.project;
    EXPECT_EQ(ingest_url(cfg), c.want_url) << c.project;
    EXPECT_EQ(cfg.debug, c.want_debug) << c.project;
  }
}

TEST_F(Env, WithProjectKeepsTheRest) {
  setenv("QUARN_ENDPOINT", "http://x:9/", 1);
  setenv("QUARN_TOKEN", "tok", 1);
  setenv("QUARN_PROJECT", "other", 1);
  setenv("QUARN_DEBUG", "1", 1);
  const auto c = TelemetryConfig::from_env().with_project("voice-lumna-client");
  EXPECT_EQ(c.project, "voice-lumna-client");
  EXPECT_EQ(c.queue_path, ".quarn-voice-lumna-client-queue.jsonl");
  // The trailing slash stays in the stored endpoint; ingest_url removes it only when building the
  // URL.
  EXPECT_EQ(c.endpoint, "http://x:9/");
  EXPECT_EQ(c.token, "tok");
  EXPECT_TRUE(c.debug);
  EXPECT_EQ(c.batch_size, 5u);
  EXPECT_EQ(ingest_url(c), "http://x:9/api/ingest/voice-lumna-client");
}

TEST(SanitizeProject, PerCharacter) {
  EXPECT_EQ(sanitize_project("voice-lumna-client"), "voice-lumna-client");
  // Replacement goes by character, not by byte: the two-byte letter, the four-byte emoji and the
  // dot give one underscore each, hence "a___b_c".
  EXPECT_EQ(sanitize_project("a\xc3\xa4\xf0\x9f\x98\x80.b_c"), "a___b_c");
  EXPECT_EQ(sanitize_project("\xc3\xa4"), "_");
}

}  // namespace
}  // namespace vl::telemetry
