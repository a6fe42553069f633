// The folder and file rules of a vault: every refused case gives its own
// sentence and leaves items.json as it was; bounded reads and commits.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "engine_test_support.hpp"
#include "expect_error.hpp"
#include "vault_client/engine.hpp"
#include "vault_client/local_vault_records.hpp"
#include "vault_client/vault_files.hpp"

namespace {

using namespace engine_test;

constexpr const char* kFile = "文件操作失败，请检查位置与权限；没有自动重试。";
constexpr const char* kNotDir = "保险库目录必须为真实目录。";
constexpr const char* kFolderMode = "保险库目录权限必须为 0700。";
constexpr const char* kNotRegular = "请选择普通文件，不能使用符号链接。";
constexpr const char* kFileMode = "保险库私有文件权限必须为 0600。";
// 8 MiB is 8,388,608 bytes; kTooLarge is the read limit's message and kCommitTooLarge the commit
// limit's.
constexpr const char* kTooLarge = "文件超过当前 8 MiB 上限，未开始导入。";
constexpr const char* kCommitTooLarge = "保存后超过当前 8 MiB 保险库上限；没有提交任何修改。";
constexpr const char* kFormat = "文件格式不支持或已经损坏。";

// A minimal valid document: format 2, generation 3 and one item at revision 1 carrying kEnvelope.
const std::string kItems =
    std::string(R"({"format":2,"vault_id":"0f8fad5b-d9cb-469f-a165-70867728950e",)") +
    R"("generation":3,"items":[{"id":"6fa459ea-ee8a-4ca4-894e-db77e160355e","revision":1,)" +
    R"("envelope":)" + kEnvelope + "}]}";

// A vault folder as the file layer sees it (no key material needed).
fs::path make_vault(const fs::path& parent, const std::string& items = kItems) {
  // Folder mode 0700, and write_text gives each of the three files its default mode 0600, so the
  // untouched vault passes every file check.
  const fs::path folder = parent / "vault";
  fs::create_directory(folder);
  ::chmod(folder.c_str(), 0700);
  write_text(folder / "device.json", "{}");
  write_text(folder / "items.json", items);
  write_text(folder / "write.lock", "");
  return folder;
}

// Parses through the same record reader the code under test uses; a parse failure is flagged as a
// test failure.
client::Disk parsed(const std::string& json) {
  auto disk = record::read<client::Disk>(std::string_view(json));
  EXPECT_TRUE(disk);
  return std::move(*disk);
}

// Each case runs twice, once through Engine::select and once through commit_items, and both paths
// must give the same sentence, keep the original bytes and leave no temporary file.
TEST(VaultFiles, RefusedFoldersAndFilesKeepItemsJsonAndGiveTheirSentence) {
  struct Case {
    const char* what;
    // arrange damages the fresh vault and returns the path handed to select or commit, which is
    // not always the folder itself.
    std::function<fs::path(const fs::path& folder, const fs::path& parent)> arrange;
    const char* message;
  };
  const Case cases[] = {
      {"folder 0750",
       [](const fs::path& f, const fs::path&) {
         ::chmod(f.c_str(), 0750);
         return f;
       },
       kFolderMode},
      {"folder behind a symbolic link",
       [](const fs::path& f, const fs::path& parent) {
         // The real folder stays valid; only the path through the symbolic link is refused as not
         // a directory.
         fs::create_directory_symlink(f, parent / "link");
         return parent / "link";
       },
       kNotDir},
      {"folder is a file", [](const fs::path& f, const fs::path&) { return f / "items.json"; },
       kNotDir},
      {"items.json 0644",
       [](const fs::path& f, const fs::path&) {
         ::chmod((f / "items.json").c_str(), 0644);
         return f;
       },
       kFileMode},
      {"items.json a symbolic link",
       [](const fs::path& f, const fs::path& parent) {
         // The real bytes are moved outside the folder and linked back, so a symbolic link
         // pointing at a valid file is still refused.
         fs::rename(f / "items.json", parent / "elsewhere.json");
         fs::create_symlink(parent / "elsewhere.json", f / "items.json");
         return f;
       },
       kNotRegular},
      {"items.json a FIFO",
       [](const fs::path& f, const fs::path&) {
         // The original bytes are kept aside under kept.json, and a FIFO takes the name
         // items.json.
         fs::rename(f / "items.json", f / "kept.json");
         EXPECT_EQ(::mkfifo((f / "items.json").c_str(), 0600), 0);
         return f;
       },
       kNotRegular},
      {"items.json missing",
       [](const fs::path& f, const fs::path&) {
         // A missing items.json falls under the general file-operation sentence, not a type or
         // mode sentence.
         fs::rename(f / "items.json", f / "kept.json");
         return f;
       },
       kFile},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const bool committing : {false, true}) {
      TempDir tmp;
      const fs::path folder = make_vault(tmp.path());
      const fs::path path = c.arrange(folder, tmp.path());
      // Wherever the original bytes went, they must stay as they were.
      const fs::path original = fs::exists(folder / "kept.json") ? folder / "kept.json"
                                : fs::exists(tmp.path() / "elsewhere.json")
                                    ? tmp.path() / "elsewhere.json"
                                    : folder / "items.json";
      if (committing) {
        auto done = client::commit_items(path, parsed(kItems));
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error(), c.message);
      } else {
        client::Engine engine;
        auto selected = engine.select(path);
        ASSERT_FALSE(selected);
        EXPECT_EQ(selected.error(), c.message);
        EXPECT_FALSE(engine.status().selected);
      }
      EXPECT_EQ(read_text(original), kItems);
      for (const auto& e : fs::directory_iterator(folder))
        EXPECT_NE(e.path().filename().string().rfind(".tmp", 0), 0u) << "temporary file left";
    }
  }
}

// Select also checks device.json's mode, the presence of write.lock, and the JSON shape, format
// and vault id of items.json.
TEST(VaultFiles, SelectChecksTheOtherFilesAndTheFormat) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> arrange;
    const char* message;
  };
  const Case cases[] = {
      {"device.json 0644", [](const fs::path& f) { ::chmod((f / "device.json").c_str(), 0644); },
       kFileMode},
      {"write.lock missing", [](const fs::path& f) { fs::remove(f / "write.lock"); }, kFile},
      {"items.json not JSON", [](const fs::path& f) { write_text(f / "items.json", "{"); },
       kFormat},
      {"items.json unknown field",
       [](const fs::path& f) {
         write_text(f / "items.json",
                    R"({"format":2,"vault_id":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
                    R"("generation":1,"items":[],"extra":1})");
       },
       kFormat},
      {"format 3",
       [](const fs::path& f) {
         write_text(f / "items.json",
                    R"({"format":3,"vault_id":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
                    R"("generation":1,"items":[]})");
       },
       "保险库格式不支持。"},
      {"vault id not a UUID",
       [](const fs::path& f) {
         write_text(f / "items.json",
                    R"({"format":2,"vault_id":"not-a-uuid","generation":1,"items":[]})");
       },
       "保险库格式不支持。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const fs::path good = make_vault(tmp.path());
    fs::create_directory(tmp.path() / "other");
    const fs::path bad = make_vault(tmp.path() / "other");
    // Only the second vault is damaged; the good one is selected first so a refusal can be seen to
    // drop that selection.
    c.arrange(bad);
    client::Engine engine;
    ASSERT_TRUE(engine.select(good));
    auto selected = engine.select(bad);
    ASSERT_FALSE(selected);
    EXPECT_EQ(selected.error(), c.message);
    EXPECT_FALSE(engine.status().selected);  // the earlier selection is gone too
  }

  // Other textual forms of the vault id, whitespace after the object, and a
  // leftover temporary file are all fine.
  for (const char* id :
       {"0F8FAD5BD9CB469FA16570867728950E", "{0f8fad5b-d9cb-469f-a165-70867728950e}",
        "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e"}) {
    // An uppercase id without hyphens, an id in braces and the urn:uuid form are all accepted, as
    // are a trailing newline and a stray .tmp file.
    TempDir tmp;
    const fs::path folder = make_vault(tmp.path(), std::string(R"({"format":2,"vault_id":")") + id +
                                                       R"(","generation":1,"items":[]})" + "\n");
    write_text(folder / ".tmpAbC123", "garbage");
    client::Engine engine;
    auto selected = engine.select(folder);
    ASSERT_TRUE(selected) << id << ": " << selected.error();
    EXPECT_TRUE(selected->selected);
    EXPECT_FALSE(selected->unlocked);
    EXPECT_EQ(selected->location, folder.string());
  }
}

// 8,388,608 is 8 × 1024 × 1024: a file of exactly that size is read, and one byte more is refused.
TEST(VaultFiles, ReadsAreBoundedAtEightMebibytes) {
  TempDir tmp;
  const fs::path exact = tmp.path() / "exact";
  const fs::path over = tmp.path() / "over";
  write_text(exact, std::string(8'388'608, 'a'));
  write_text(over, std::string(8'388'609, 'a'));
  // With true the 0600 mode is enforced; with false, as for import files, it is not, as the checks
  // below show.
  auto bytes = client::read_file(exact, true);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), 8'388'608u);
  auto refused = client::read_file(over, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kTooLarge);

  // An import file is read without the permission check, but still only
  // a regular file.
  ::chmod(exact.c_str(), 0644);
  EXPECT_ERROR(client::read_file(exact, true), kFileMode);
  EXPECT_TRUE(client::read_file(exact, false));
  // Even without the mode check a directory is refused as not a regular file.
  EXPECT_ERROR(client::read_file(tmp.path(), false), kNotRegular);
}

TEST(VaultFiles, CommitsUpToEightMebibytesAndRefusesOneByteMore) {
  TempDir tmp;
  const fs::path folder = make_vault(tmp.path());
  // Pad the vault id (not checked by the file layer) to hit the limit exactly.
  client::Disk disk = parsed(kItems);
  // base is the serialised size before padding; adding 8,388,608 − base plain ASCII characters to
  // the vault id brings the total to exactly the limit, which the assertion confirms.
  const std::size_t base = client::serialize_items(disk)->size();
  disk.vault_id += std::string(8'388'608 - base, 'x');
  ASSERT_EQ(client::serialize_items(disk)->size(), 8'388'608u);
  ASSERT_TRUE(client::commit_items(folder, disk));
  EXPECT_EQ(fs::file_size(folder / "items.json"), 8'388'608u);
  const std::string committed = read_text(folder / "items.json");

  // One more byte is refused, and items.json keeps the exactly 8 MiB document from the previous
  // commit.
  disk.vault_id += "x";
  auto refused = client::commit_items(folder, disk);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kCommitTooLarge);
  EXPECT_EQ(read_text(folder / "items.json"), committed);

  // Reading it back is within the read limit too.
  auto back = client::read_items(folder);
  // The 8 MiB file reads back; its generation is still 3 from kItems, since commit_items writes
  // the Disk as given.
  ASSERT_TRUE(back);
  EXPECT_EQ(back->generation, 3u);
}

// The stale temporary file survives the commit, and the commit leaves none of its own.
TEST(VaultFiles, CommitReplacesWithAPrivateFileAndLeavesNoTemporaryFile) {
  TempDir tmp;
  const fs::path folder = make_vault(tmp.path());
  write_text(folder / ".tmpZZZZZZ", "stale");  // an interrupted write's leftover
  client::Disk disk = parsed(kItems);
  // A new generation makes the committed bytes differ from the old ones.
  disk.generation = 4;
  ASSERT_TRUE(client::commit_items(folder, disk));
  EXPECT_EQ(read_text(folder / "items.json"), *client::serialize_items(disk));
  struct stat st {};
  ASSERT_EQ(::stat((folder / "items.json").c_str(), &st), 0);
  // The replacement items.json is created with mode 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::size_t temporaries = 0;
  for (const auto& e : fs::directory_iterator(folder))
    temporaries += e.path().filename().string().rfind(".tmp", 0) == 0;
  // Exactly one .tmp entry remains: the stale one written before the commit.
  EXPECT_EQ(temporaries, 1u);  // only the stale one
}

// The digest is taken from the parsed Disk, so spacing in the source text has no effect, while a
// changed revision alters it.
TEST(VaultFiles, DigestIgnoresWhitespaceButNotValues) {
  const std::string spaced =
      std::string("{ \"format\" : 2,\n \"vault_id\": \"0f8fad5b-d9cb-469f-a165-70867728950e\",") +
      "\"generation\":3, \"items\": [ {\"id\":\"6fa459ea-ee8a-4ca4-894e-db77e160355e\"," +
      "\"revision\":1,\"envelope\":" + kEnvelope + "} ] }\n";
  const auto a = client::expected_items_digest(parsed(kItems));
  const auto b = client::expected_items_digest(parsed(spaced));
  client::Disk changed = parsed(kItems);
  changed.items[0].revision = 2;
  const auto c = client::expected_items_digest(changed);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*a, *b);
  EXPECT_NE(*a, *c);
}

TEST(VaultFiles, WriteNewNeverReplacesAnExistingFile) {
  TempDir tmp;
  const fs::path path = tmp.path() / "device.json";
  const std::string bytes = "new";
  // The span views the string's bytes without copying them.
  const std::span<const unsigned char> span(reinterpret_cast<const unsigned char*>(bytes.data()),
                                            bytes.size());
  // write_new creates the file when it is absent.
  ASSERT_TRUE(client::write_new(path, span));
  EXPECT_EQ(read_text(path), "new");
  write_text(path, "old");
  // On an existing file it fails with the general file sentence and keeps the old content.
  auto again = client::write_new(path, span);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), kFile);
  EXPECT_EQ(read_text(path), "old");
}

}  // namespace
