// The settings saves of the interface, written through the real settings file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/app_fixture.hpp"
#include "vl/app/connect_page.hpp"
#include "vl/app/settings_page.hpp"
#include "vl/testing/files.hpp"

namespace vl::app {
namespace {

// Replaces the fixture's recording saver with a real ConfigFile in a directory of its own, so the
// tests read back what a user's file would hold. The fixture's saved list therefore stays empty
// here.
class SaveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's name keeps tests apart that run at the same time in separate processes. The same
    // path can come back in a later run, so whatever an aborted run left is removed before the
    // directory is made.
    dir_ = std::filesystem::temp_directory_path() /
           ("vl-app-save-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
            "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    file_ = std::make_unique<engine::ConfigFile>(dir_ / "config.toml");
    // The callback looks up file_ at each save, so a test can put another ConfigFile there without
    // setting the saver again.
    f_.app.saver = [this](const engine::ClientConfig& c) { return file_->save(c); };
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string text() const {
    std::ifstream in(dir_ / "config.toml");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::filesystem::path dir_;
  std::unique_ptr<engine::ConfigFile> file_;
  test::AppFixture f_;
};

TEST_F(SaveTest, TypingTheAdminTokenSavesTheFileWithoutIt) {
  f_.app.settings.name = "Jörg";
  f_.app.admin_token = "hunter2-secret";
  connect_page::form_changed(f_.app);
  const std::string saved = text();
  EXPECT_NE(saved.find("name = \"Jörg\""), std::string::npos) << saved;
  EXPECT_EQ(saved.find("hunter2"), std::string::npos) << saved;
  // The token is a field of the app and not of its settings, so the loaded file can equal the
  // settings in full.
  EXPECT_EQ(file_->load(), f_.app.settings);
}

TEST_F(SaveTest, BoundKeyAndChosenDeviceReachTheFile) {
  f_.feed(engine::ev::PttKeyBound{"F1"});
  EXPECT_NE(text().find("ptt_key = \"F1\""), std::string::npos) << text();
  settings_page::device_clicked(f_.app, settings_page::Direction::Input, "pulse");
  EXPECT_NE(text().find("input_device = \"pulse\""), std::string::npos) << text();
  // Choosing the automatic device removes the key from the file instead of writing an empty value.
  settings_page::device_clicked(f_.app, settings_page::Direction::Input, std::nullopt);
  EXPECT_EQ(text().find("input_device"), std::string::npos) << text();
}

// Settings behind a link that was pointed elsewhere while the program ran: the save that finds
// it says so on the status line, which stays as a load failure's does until Connecting.
TEST_F(SaveTest, ASettingsFileChangedElsewhereIsToldUntilConnecting) {
  namespace fs = std::filesystem;
  vl::test::write_file(dir_ / "mine.toml", "name = \"Ann\"\n");
  vl::test::write_file(dir_ / "other.toml", "name = \"Other\"\n");
  fs::create_symlink("mine.toml", dir_ / "link.toml");
  // Opened and loaded through the link while it still leads to mine.toml; the F1 save that follows
  // succeeds and lands there.
  file_ = std::make_unique<engine::ConfigFile>(dir_ / "link.toml");
  f_.app.settings = file_->load();
  f_.feed(engine::ev::PttKeyBound{"F1"});
  EXPECT_EQ(f_.app.status, "PTT bound to F1");
  fs::remove(dir_ / "link.toml");
  fs::create_symlink("other.toml", dir_ / "link.toml");
  f_.feed(engine::ev::PttKeyBound{"F2"});
  const std::string changed = "settings file changed elsewhere; not saved this run";
  EXPECT_EQ(f_.app.status, changed);
  // A bound key normally writes its own status, as F1 did above. These three events must not
  // replace the warning; Connecting is the first that does.
  f_.feed(engine::ev::PttKeyBound{"F3"});
  f_.feed(engine::ev::Disconnected{});
  f_.feed(engine::ev::ConnectFailed{engine::connect_error::Other{"x"}});
  EXPECT_EQ(f_.app.status, changed);
  f_.feed(engine::ev::Connecting{});
  EXPECT_EQ(f_.app.status, "connecting…");
  EXPECT_EQ(vl::test::read_file(dir_ / "other.toml"), "name = \"Other\"\n");
  // The save made before the link moved is still in mine.toml, while other.toml was not written
  // to.
  EXPECT_NE(vl::test::slurp(dir_ / "mine.toml").find("ptt_key = \"F1\""), std::string::npos);
}

}  // namespace
}  // namespace vl::app
