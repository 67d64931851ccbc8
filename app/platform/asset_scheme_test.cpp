// Which file an asset: request names, and that the scope answers exactly the
// paths it was given.
#include "app/platform/asset_scheme.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace asset_scheme_test {
namespace {

// Checks the decoding, the scope and the content types as plain functions, with no display or
// files needed.
TEST(AssetScheme, RequestsNameExactlyTheAllowedFiles) {
  struct Case {
    std::string host;
    std::string path;
    // None means the request must be refused.
    std::optional<std::string> file;
  };
  // The refusals cover a foreign host, an escape cut short, one without hex digits, an encoded NUL
  // and a path with no leading slash.
  const std::vector<Case> cases{
      {"localhost", "/%2Fhome%2Fu%2Fclip%20one.webm", "/home/u/clip one.webm"},  // one encoded segment
      {"localhost", "/home/u/clip.webm", "/home/u/clip.webm"},
      {"localhost", "/%2Fhome%2Fu%2F%C3%A9.mp4", "/home/u/\xC3\xA9.mp4"},
      {"example.com", "/%2Fhome%2Fu%2Fclip.webm", std::nullopt},
      {"localhost", "/%2Fhome%2Fu%2Fclip.web%", std::nullopt},
      {"localhost", "/%2Fhome%2Fu%2Fclip.web%zz", std::nullopt},
      {"localhost", "/%2Fhome%00.webm", std::nullopt},
      {"localhost", "", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::asset_file_path(c.host, c.path), c.file) << c.host << c.path;

  platform::AssetScope scope;
  scope.allow("/home/u/clip.webm");
  EXPECT_TRUE(scope.allows("/home/u/clip.webm"));
  // The last of these would name the allowed file on disk, but the scope compares text.
  for (const char* other : {"/home/u/clip.webm/", "/home/u", "/home/u/", "/home/u/other.webm", "/home/u/./clip.webm"})
    EXPECT_FALSE(scope.allows(other)) << other;

  // The extension is lowered before the lookup, so mixed case still matches.
  EXPECT_EQ(platform::asset_content_type("/a/b.WebM"), "video/webm");
  EXPECT_EQ(platform::asset_content_type("/a/b.mov"), "video/quicktime");
  EXPECT_EQ(platform::asset_content_type("/a/b.m4v"), "video/mp4");
  // The only dot is in the folder's name, so the file has no extension.
  EXPECT_EQ(platform::asset_content_type("/a.mp4/b"), "application/octet-stream");
}

}  // namespace
}  // namespace asset_scheme_test
