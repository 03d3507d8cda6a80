#include "base/file_io.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/scoped_umask.h"
#include "support/temp_dir.h"

namespace pelto {
namespace {

namespace fs = std::filesystem;

TEST(WriteNewFile, EachWriteMakesAFileOfItsOwnThatOnlyTheUserCanRead) {
  testing::TempDir folder;
  const testing::ScopedUmask umask(0);
  const auto first = write_new_file(folder.path(), "corvane-kwin-", ".js", "first");
  const auto second = write_new_file(folder.path(), "corvane-kwin-", ".js", "");
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(*first, *second);
  for (const auto& file : {*first, *second}) {
    EXPECT_EQ(file.parent_path(), folder.path());
    const std::string name = file.filename().string();
    EXPECT_TRUE(name.starts_with("corvane-kwin-") && name.ends_with(".js") && name.size() == 22) << name;
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
  EXPECT_EQ(testing::read_file(*first), "first");
  EXPECT_EQ(testing::read_file(*second), "");
}

TEST(WriteNewFile, FailsWhereTheFolderIsMissingAndLeavesNothing) {
  testing::TempDir folder;
  const auto file = write_new_file(folder / "missing", "script-", ".js", "text");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), "No such file or directory");
  EXPECT_TRUE(fs::is_empty(folder.path()));
}

}  // namespace
}  // namespace pelto
