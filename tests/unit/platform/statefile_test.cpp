// State image files: a file of another size than its chip's is refused and
// left as it is, a missing one is new.
#include "platform/host/statefile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

struct StateDir : ::testing::Test {
  std::string dir;
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
    // string literal.
    char t[] = "/tmp/gw-statefile-XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    dir = t;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string path() const { return dir + "/image.bin"; }
};

TEST_F(StateDir, AnImageOfTheWrongSizeIsRefusedAndLeftAsItIs) {
  const size_t size = 4096;
  // An empty file counts as damaged, not as new. The sizes 4095 and 4097 show that the comparison
  // is exact, with no rounding, padding or cutting.
  for (size_t damaged : {size_t(0), size_t(100), size - 1, size + 1}) {
    std::vector<uint8_t> content(damaged, 0x5A);
    ASSERT_TRUE(vb::write_file_atomic(path(), content.data(), content.size()));
    // The constructors do the opening, so the refusal has to come from them as an exception. Both
    // classes must keep the same rule.
    auto saved = [&] { vb::StateImage image(path(), size); };
    auto mapped = [&] { vb::MappedImage image(path(), size); };
    for (auto open : {std::function<void()>(saved), std::function<void()>(mapped)}) {
      try {
        open();
        ADD_FAILURE() << damaged << " bytes taken";
      } catch (const vb::StateFileError& e) {
        EXPECT_NE(e.message.find(path()), std::string::npos) << e.message;
        EXPECT_NE(e.message.find(std::to_string(size) + " bytes is expected"), std::string::npos) << e.message;
      }
      // Read again after each attempt, since a refusal must not resize or fill the file.
      EXPECT_EQ(*vb::read_file(path()), content) << damaged;
    }
  }
}

TEST_F(StateDir, AMissingImageIsNewAndErased) {
  {
    // The inner scope destroys the image before the check: without a request to save, its erased
    // bytes never reach the disk.
    vb::StateImage image(path(), 64);
    EXPECT_TRUE(image.created());
    EXPECT_EQ(image.bytes(), std::vector<uint8_t>(64, 0xFF));
  }
  EXPECT_FALSE(vb::read_file(path())) << "saved only when asked";
  {
    // A mapped image needs no save: the changed byte 3 is in the file after the scope, and its
    // neighbour keeps the erased value 0xFF.
    vb::MappedImage image(path(), 64);
    image.bytes()[3] = 0;
  }
  auto file = vb::read_file(path());
  ASSERT_TRUE(file);
  EXPECT_EQ(file->size(), 64u);
  EXPECT_EQ((*file)[3], 0);
  EXPECT_EQ((*file)[4], 0xFF);
}

}  // namespace
