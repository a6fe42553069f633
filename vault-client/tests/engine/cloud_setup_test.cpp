// The first device of a cloud vault from the operator's set-up file.
#include <gtest/gtest.h>

#include "cloud_engine_support.hpp"

namespace cloud_engine_test {
namespace {

constexpr const char* kLimits = "主密码需要 12 至 1024 字节，设备名称需要 1 至 100 字节。";
constexpr const char* kNameRule = "设备名称需为 1 至 50 字符、最多 100 字节，不能包含控制字符。";
constexpr const char* kSetupValues = "初次设置文件的服务地址或初始化代码无效，未开始设置。";

// Concatenates without JSON escaping, so the "ab\\tcd" case writes a JSON \t escape into the file,
// which decodes to a tab.
std::string setup_text(const std::string& address, const std::string& code) {
  return "{\"地址\":\"" + address + "\",\"初始化代码\":\"" + code + "\"}";
}

class CloudSetupTest : public CloudEngineTest {
 protected:
  void SetUp() override {
    CloudEngineTest::SetUp();
    chosen = dir.path() / "chosen";
    fs::create_directory(chosen);
    write_setup(setup_text(service().origin(), std::string(kBootstrap)));
  }

  // Removes the previous set-up file before writing, so each case starts with a new file at the
  // requested mode.
  void write_setup(const std::string& text, mode_t mode = 0600) const {
    fs::remove(setup);
    write_text(setup, text, mode);
  }

  // Always uses the fixture's set-up path and chosen directory; only the name and the passwords
  // vary.
  client::Result<client::CloudSetupResult> create(std::string_view name = "笔记本",
                                                  std::string_view password = kPassword,
                                                  std::string_view confirmation = kPassword) {
    return engine.create_cloud(setup, chosen, secret(password), secret(confirmation), name);
  }

  fs::path setup = dir.path() / "setup.json";
  fs::path chosen;
};

TEST_F(CloudSetupTest, RefusalsBeforeTheServiceIsAskedWriteNothingAndSendNothing) {
  const std::string origin = service().origin();
  const std::string code(kBootstrap);
  struct Case {
    const char* what;
    std::string name;
    std::string password;
    std::string confirmation;
    std::string setup;
    mode_t mode;
    std::string message;
  };
  const std::string p(kPassword);
  const std::string ok = setup_text(origin, code);
  // "short" and "shorr" are both too short, yet the mismatch message wins. A name of two spaces or
  // of 101 bytes gets the limits message, while 51 one-byte characters get the name rule. The
  // group-readable file is also over 16 KiB but gets the permission message, and the 16,385-byte
  // file is ok padded to one byte past 16,384.
  const std::vector<Case> cases = {
      {"confirmation differs before the length rule", "n", "short", "shorr", ok, 0600,
       "两次主密码不一致，未开始设置。"},
      {"password of 11 bytes", "n", "elevenbytes", "elevenbytes", ok, 0600, kLimits},
      {"name of two spaces", "  ", p, p, ok, 0600, kLimits},
      {"name of 101 bytes", std::string(101, 'n'), p, p, ok, 0600, kLimits},
      {"name of 51 characters", std::string(51, 'n'), p, p, ok, 0600, kNameRule},
      {"name with a tab", "my\tlaptop", p, p, ok, 0600, kNameRule},
      {"name with U+0085", "my\xC2\x85laptop", p, p, ok, 0600, kNameRule},
      {"set-up file readable by the group", "n", p, p, std::string(20'000, ' ') + ok, 0640,
       "保险库私有文件权限必须为 0600。"},
      {"set-up file of 16,385 bytes", "n", p, p, ok + std::string(16'385 - ok.size(), ' '), 0600,
       "初次设置文件超过 16 KiB，未开始设置。"},
      {"set-up file that is no object", "n", p, p, "[1,2]", 0600,
       "初次设置文件格式无效，未开始设置。"},
      {"address with a trailing slash", "n", p, p, setup_text(origin + "/", code), 0600,
       kSetupValues},
      {"code of 513 bytes", "n", p, p, setup_text(origin, std::string(513, 'c')), 0600,
       kSetupValues},
      {"code with a tab", "n", p, p, setup_text(origin, "ab\\tcd"), 0600, kSetupValues},
      {"empty code", "n", p, p, setup_text(origin, ""), 0600, kSetupValues},
  };
  // Each case starts with a's file selected, and every refusal must leave nothing selected.
  const fs::path previous = write_device(devices().a);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(engine.select_cloud(previous));
    write_setup(c.setup, c.mode);
    auto result = create(c.name, c.password, c.confirmation);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.message);
    EXPECT_FALSE(engine.status().selected);
  }
  // Every case was refused before any request was sent or any file was written.
  EXPECT_TRUE(service().log().empty());
  EXPECT_EQ(entries(chosen), 0u);
}

TEST_F(CloudSetupTest, AChosenLocationThatIsNoRealDirectoryIsRefusedBeforeTheService) {
  const fs::path link = dir.path() / "link";
  // The link points at the real chosen directory, yet it is refused before the service is
  // contacted.
  fs::create_directory_symlink(chosen, link);
  auto result = engine.create_cloud(setup, link, secret(kPassword), secret(kPassword), "n");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "请选择真实目录保存设备文件，不能使用符号链接。");
  EXPECT_TRUE(service().log().empty());
}

TEST_F(CloudSetupTest, AnInitialisedServiceCreatesNoFolder) {
  // Every limit at its largest accepted value gets as far as the service.
  write_setup(setup_text(service().origin(), std::string(512, 'c')));
  const std::string padded = read_text(setup);
  // Pads the set-up file to exactly 16,384 bytes, one below the size that is refused.
  write_setup(padded + std::string(16'384 - padded.size(), ' '));
  // Makes the double report an already initialised vault.
  service().set_vault(std::nullopt, true);
  // 50 letters plus two trailing spaces are 52 bytes, which trim to a 50-character name at the
  // limit.
  auto result = create(std::string(50, 'n') + "  ");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), cloud::messages::already_initialized);
  EXPECT_EQ(entries(chosen), 0u);
  EXPECT_EQ(service().count("POST", "enroll"), 0u);
  EXPECT_FALSE(engine.status().selected);
}

TEST_F(CloudSetupTest, EnrolsTheTrimmedNameOnlyOnceTheDeviceFileIsVerifiedOnDisk) {
  bool file_there_at_enrolment = false;
  // Runs on every request. When the enrol request arrives, it checks whether a device.json already
  // exists in a folder under chosen.
  service().on_request([&](const testing_doubles::LoggedRequest& r) {
    if (r.path != "enroll") return;
    for (const auto& e : fs::directory_iterator(chosen)) {
      file_there_at_enrolment = fs::is_regular_file(e.path() / "device.json");
    }
  });
  // Trimming the surrounding spaces leaves three CJK characters as the registered name.
  auto result = create(" 三个字 ");
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->enrollment_acknowledged);
  EXPECT_TRUE(file_there_at_enrolment);

  const auto listed = service().devices();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].name, "三个字");
  const fs::path file = chosen / ("云端设备-" + listed[0].id) / "device.json";
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(file.parent_path()), 0700u);
  EXPECT_EQ(result->status.location, file.string());
  EXPECT_TRUE(result->status.selected);
  EXPECT_FALSE(result->status.unlocked);
  EXPECT_TRUE(result->status.read_only);
  // Exactly these three requests are sent, in this order, with the enrol request last.
  EXPECT_EQ(requests(), (std::vector<std::string>{"GET health", "GET config", "POST enroll"}));

  // The new device manages the vault: it unlocks and lists itself.
  unlock();
  auto rows = engine.devices();
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->devices.size(), 1u);
  EXPECT_TRUE(rows->devices[0].current);
  EXPECT_EQ(rows->devices[0].name, "三个字");
}

TEST_F(CloudSetupTest, AFailedEnrolmentIsReportedWithTheNewFileSelected) {
  // The service now expects a different code from the one in the set-up file, so enrolment fails
  // after the device file is saved.
  service().set_bootstrap("another-code");
  auto result = create();
  ASSERT_TRUE(result) << result.error();
  EXPECT_FALSE(result->enrollment_acknowledged);
  EXPECT_TRUE(result->status.selected);
  ASSERT_TRUE(result->status.location);
  EXPECT_TRUE(fs::is_regular_file(*result->status.location));
  EXPECT_EQ(fs::path(*result->status.location).parent_path().parent_path(), chosen);
}

TEST_F(CloudSetupTest, WhenTheDeviceFileCannotBeSavedTheServiceHearsNothingOfIt) {
  // The chosen directory disappears after it was checked.
  service().on_request([&](const testing_doubles::LoggedRequest& r) {
    // Deleting chosen when the config request arrives makes it vanish after the location check and
    // before the save, so the enrol request is never sent.
    if (r.path == "config") fs::remove(chosen);
  });
  auto result = create();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "文件操作失败，请检查位置与权限；没有自动重试。");
  EXPECT_EQ(requests(), (std::vector<std::string>{"GET health", "GET config"}));
  EXPECT_FALSE(engine.status().selected);
}

}  // namespace
}  // namespace cloud_engine_test
