/*
 * Checks the naming rules on plain strings, without files or a host. The tables pair each input
 * with its expected answer, and the path test relies on the same extension clean-up that is
 * checked just before it.
 */
#include "agents-plugin/history_and_disk/remote_paste/paths.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace remote_paste_paths_test {

using namespace remote_paste;

TEST(RemotePastePaths, ImageKindsAreTheNineExtensionsInAnyCase) {
  // Only the extension has to be valid UTF-8: "x.p\xffg" is refused, while "\xff\xfe.png" still
  // counts as png. "/d/x.png/" ends in a slash, so its file name is empty.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"/d/photo.JPG", "jpg"},     {"photo.jpeg", "jpeg"},      {"/d/IMG_0042.HEIC", "heic"},
      {"x.HeIf", "heif"},          {"a.b.tiff", "tiff"},        {"anim.gif", "gif"},
      {"w.webp", "webp"},          {"b.BMP", "bmp"},            {"/d/notes.png", "png"},
      {"scan.tif", std::nullopt},  {"/d/.png", std::nullopt},   {"photo.", std::nullopt},
      {"png", std::nullopt},       {"/d/x.png/", std::nullopt}, {"..", std::nullopt},
      {"", std::nullopt},          {"a.pngx", std::nullopt},    {"x.p\xffg", std::nullopt},
      {"caf\xc3\xa9.png", "png"},  {"\xff\xfe.png", "png"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(image_ext_of(path), want) << path;
}

TEST(RemotePastePaths, ADroppedImageIsNamedByItsStemOrDropped) {
  EXPECT_EQ(dropped_stem("/d/IMG_0042.HEIC"), "IMG_0042");
  EXPECT_EQ(dropped_stem("/d/a.b.png"), "a.b");
  EXPECT_EQ(dropped_stem("/d/caf\xc3\xa9.png"), "caf\xc3\xa9");
  EXPECT_EQ(dropped_stem("/d/\xff\xfe.png"), "dropped");
}

TEST(RemotePastePaths, ExtensionsAreSanitisedAndJoinedUnderTheClone) {
  // Both bytes of the accented letter are dropped, which leaves "x".
  const std::pair<const char*, const char*> cases[] = {
      {"JPG", "jpg"}, {".heic", "heic"}, {"tar.gz", "targz"}, {"a-b_c", "abc"}, {"toolongext", "toolo"},
      {"", "png"},    {"...", "png"},    {"..JPEG", "jpeg"},  {"\xc3\xa9x", "x"}, {"p n g", "png"},
  };
  for (const auto& [ext, want] : cases) EXPECT_EQ(sanitize_ext(ext), want) << ext;

  const std::string name = "0123456789abcdef0123456789abcdef";
  EXPECT_EQ(remote_paste_image_path("/home/u/clones/a1", name, "png"),
            "/home/u/clones/a1/.git/vantory-pasted-images/" + name + ".png");
  // A trailing slash on the clone path is not doubled, and the extension's own dot and capitals
  // are cleaned away.
  EXPECT_EQ(remote_paste_image_path("/home/u/clones/a1/", name, ".JPG"),
            "/home/u/clones/a1/.git/vantory-pasted-images/" + name + ".jpg");
  // The backslash stays as it is, since the POSIX style joins with "/" only.
  EXPECT_EQ(remote_paste_image_path("C:\\c", name, "tar.gz"), "C:\\c/.git/vantory-pasted-images/" + name + ".targz");
}

}  // namespace remote_paste_paths_test
