// Fill-confirmation settings: the file, its checks and the two commands.
#include <gtest/gtest.h>

#include <future>

#include "desktop/browser_settings.hpp"
#include "desktop/dispatch.hpp"
#include "expect_error.hpp"
#include "fake_clock.hpp"
#include "sync_recorder.hpp"
#include "temp_dir.hpp"

namespace {

using browser_settings::FillLevel;
using desktop_test::mode_of;
using desktop_test::read_file;
using desktop_test::write_file;

constexpr std::string_view defaults_view =
    R"({"fill_level":"balanced","manual_start":false,"per_origin":{}})";

struct Settings : ::testing::Test {
  std::filesystem::path dir() const { return home.path() / "data"; }
  std::filesystem::path file() const { return dir() / "browser-settings.json"; }
  // The comma operator makes the directory and then sets it to 0700, since create_directory
  // applies the umask.
  void make_dir() { std::filesystem::create_directory(dir()), ::chmod(dir().c_str(), 0700); }
  std::string view_of_loaded() { return browser_settings::view(browser_settings::load(dir())); }

  desktop_test::TempDir home;
};

TEST_F(Settings, MissingDirectoryOrFileGivesDefaults) {
  // Without a directory, load gives defaults and no path. save then returns a value, which the
  // test reads as having nowhere to write.
  auto none = browser_settings::load(std::nullopt);
  EXPECT_FALSE(none.path.has_value());
  EXPECT_EQ(browser_settings::view(none), defaults_view);
  EXPECT_TRUE(browser_settings::save(none).has_value()) << "nothing to write without a directory";

  // A missing file still records dir/browser-settings.json as the path, so a later save knows
  // where to write.
  auto missing = browser_settings::load(dir());
  EXPECT_EQ(missing.path, file());
  EXPECT_EQ(browser_settings::view(missing), defaults_view);
}

// Each case is unusable as a whole: a version other than 1, a level with different case, an
// unknown key, a missing per_origin, a duplicate key, text that is not JSON, or a good file
// readable by group or others. Loading falls back to full defaults, not a partial merge.
TEST_F(Settings, UnusableFilesGiveDefaults) {
  make_dir();
  const char* good = R"({"version":1,"fill_level":"strict","manual_start":true,"per_origin":{}})";
  struct Case {
    std::string content;
    mode_t mode;
  } cases[] = {
      {R"({"version":2,"fill_level":"strict","manual_start":true,"per_origin":{}})", 0600},
      {R"({"version":1,"fill_level":"Strict","manual_start":true,"per_origin":{}})", 0600},
      {R"({"version":1,"fill_level":"strict","manual_start":true,"per_origin":{},"x":1})", 0600},
      {R"({"version":1,"fill_level":"strict","manual_start":true})", 0600},
      {R"({"version":1,"version":1,"fill_level":"strict","manual_start":true,"per_origin":{}})",
       0600},
      {"not json", 0600},
      {good, 0644},  // readable by others: not trusted
      {good, 0640},
  };
  for (const auto& c : cases) {
    write_file(file(), c.content, c.mode);
    EXPECT_EQ(view_of_loaded(), defaults_view) << c.content << " mode " << c.mode;
  }
  write_file(file(), good, 0600);
  // The same content at 0600 loads, and its view drops "version".
  EXPECT_EQ(view_of_loaded(), R"({"fill_level":"strict","manual_start":true,"per_origin":{}})");

  // A symbolic link to a good file is not followed.
  auto target = home.path() / "elsewhere.json";
  write_file(target, good, 0600);
  std::filesystem::remove(file());
  // The link points to a good 0600 file, so defaults here show that the link itself was refused.
  std::filesystem::create_symlink(target, file());
  EXPECT_EQ(view_of_loaded(), defaults_view);
}

TEST_F(Settings, PerOriginEntriesApplyToExactlyThatOrigin) {
  make_dir();
  write_file(file(),
             R"({"version":1,"fill_level":"convenient","manual_start":false,)"
             R"("per_origin":{"https://bank.example":"strict","https://b.example":"Strict"}})",
             0600);
  auto settings = browser_settings::load(dir());
  // The per-origin entry with the invalid level "Strict" is dropped on load, while the valid entry
  // is kept.
  EXPECT_EQ(browser_settings::view(settings), R"({"fill_level":"convenient","manual_start":false,)"
                                              R"("per_origin":{"https://bank.example":"strict"}})");
  auto modes = [&](std::string_view origin) {
    auto m = browser_settings::level_for(settings, origin);
    return std::tuple{m.level, m.list_mode, m.act_mode};
  };
  EXPECT_EQ(modes("https://bank.example"), std::tuple(FillLevel::strict, 0, 0));
  // Origins are matched as exact strings. A change of case, a trailing slash, an explicit port or
  // a different scheme each falls back to the global level.
  for (std::string_view other : {"https://BANK.example", "https://bank.example/",
                                 "https://bank.example:443", "http://bank.example"}) {
    EXPECT_EQ(modes(other), std::tuple(FillLevel::convenient, 2, 2)) << other;
  }
  // Changing the global level in memory changes the modes that level_for reports for origins
  // without their own entry.
  settings.fill_level = FillLevel::balanced;
  EXPECT_EQ(modes("https://other.example"), std::tuple(FillLevel::balanced, 2, 1));
}

struct SettingsCommands : Settings {
  // Runs one command through a dispatcher built from the command table and blocks on a promise
  // that the answer callback fulfils. dispatch must accept the name, and the arguments must parse
  // as JSON, since the parse result is dereferenced.
  desktop::Answer call(std::string_view name, std::string_view args_json) {
    desktop::Dispatcher d(desktop::command_table());
    auto promise = std::make_shared<std::promise<desktop::Answer>>();
    auto answer = promise->get_future();
    auto args = std::make_shared<record::Value>(*record::parse(args_json));
    EXPECT_TRUE(d.dispatch(name, args, context,
                           [promise](desktop::Answer a) { promise->set_value(std::move(a)); }));
    return answer.get();
  }
  // Builds fresh native state with settings loaded from disk, as at program start. Calling it
  // again picks up whatever was saved.
  void start() {
    desktop::Native native(clock);
    native.browser_settings = browser_settings::load(dir());
    context.native = std::make_shared<desktop::SharedNative>(std::move(native));
    context.runtime = &runtime;
  }

  testing_support::FakeClock clock;
  desktop::Runtime runtime{1};
  desktop::CommandContext context;
};

TEST_F(SettingsCommands, SetWritesTheExactBytesPrivately) {
  // The data directory does not exist yet: the writer makes it, private.
  start();
  EXPECT_EQ(call("browser_settings_get", "{}").value(), defaults_view);
  // The recorder captures the fsync and rename calls made while it exists.
  quillet_testing::SyncRecorder sync;
  auto set = call("browser_settings_set", R"({"fillLevel":"convenient","manualStart":true})");
  ASSERT_TRUE(set.has_value()) << set.error();
  // Never written in place: a flushed temporary file is renamed over the
  // settings, then the directory is flushed.
  const auto calls = sync.calls();
  using Kind = quillet_testing::SyncCall::Kind;
  // The recorded paths are resolved, so the expected paths are resolved with canonical too.
  const std::filesystem::path real = std::filesystem::canonical(dir());
  // Exactly three calls in order: the temporary file is flushed, then renamed over the settings
  // file in the same directory, then the directory is flushed so the rename itself is durable.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].kind, Kind::fsync);
  EXPECT_EQ(calls[0].path.parent_path(), real);
  EXPECT_NE(calls[0].path, real / "browser-settings.json");
  EXPECT_EQ(calls[1], (quillet_testing::SyncCall{Kind::rename, real / "browser-settings.json",
                                                 calls[0].path}));
  EXPECT_EQ(calls[2], (quillet_testing::SyncCall{Kind::fsync, real, {}}));
  EXPECT_EQ(set->view(), R"({"fill_level":"convenient","manual_start":true,"per_origin":{}})");
  // The file, unlike the view, starts with "version":1.
  EXPECT_EQ(read_file(file()),
            R"({"version":1,"fill_level":"convenient","manual_start":true,"per_origin":{}})");
  EXPECT_EQ(mode_of(file()), 0600u);
  EXPECT_EQ(mode_of(dir()), 0700u);
  for (const auto& entry : std::filesystem::directory_iterator(dir())) {
    EXPECT_EQ(entry.path().filename(), "browser-settings.json") << "no temporary file is left";
  }
  // Loaded again at the next start.
  start();
  EXPECT_EQ(call("browser_settings_get", "{}").value(), set->view());
}

TEST_F(SettingsCommands, BadLevelChangesNothing) {
  start();
  ASSERT_TRUE(call("browser_settings_set", R"({"fillLevel":"strict","manualStart":false})"));
  std::string before = read_file(file());
  for (std::string_view level : {R"("")", R"("Strict")", R"("none")"}) {
    auto answer = call("browser_settings_set", std::string(R"({"fillLevel":)") +
                                                   std::string(level) + R"(,"manualStart":true})");
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), "填充确认等级无效。");
  }
  EXPECT_EQ(read_file(file()), before);
  EXPECT_EQ(call("browser_settings_get", "{}").value(),
            R"({"fill_level":"strict","manual_start":false,"per_origin":{}})");
  // A missing key is rejected by the dispatcher's argument check, with its own message format.
  EXPECT_ERROR(call("browser_settings_set", R"({"fillLevel":"strict"})"),
               "invalid args `manualStart` for command `browser_settings_set`: command "
               "browser_settings_set missing required key manualStart");
}

TEST_F(SettingsCommands, FailedSaveKeepsTheNewValuesInMemory) {
  start();
  // Something that is not a directory stands where the data directory goes.
  write_file(dir(), "", 0600);
  auto answer = call("browser_settings_set", R"({"fillLevel":"strict","manualStart":true})");
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), "浏览器设置无法保存。");
  // The new values are kept in memory even though the save failed.
  EXPECT_EQ(call("browser_settings_get", "{}").value(),
            R"({"fill_level":"strict","manual_start":true,"per_origin":{}})");
}

}  // namespace
