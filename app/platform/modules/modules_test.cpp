// The modules without a display: path functions, argument refusals, the
// opener's scope with this build's authority, the resource table with images
// and menus, the app group, the tray's answer and the dialog's argument
// readings.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include "app/platform/modules/dialog.hpp"
#include "app/platform/modules/menu.hpp"
#include "app/platform/modules/modules_test_support.hpp"
#include "app/platform/modules/opener.hpp"
#include "app/platform/modules/path.hpp"
#include "app/platform/modules/resources.hpp"
#include "kit/spawn_gate.hpp"
#include "testing/temp_dir.hpp"

namespace modules_headless_test {

namespace json = boost::json;
namespace pm = platform::modules;
using modules_test::Fixture;
using testing_support::Answer;

// ---- path ------------------------------------------------------------------

TEST(PathFunctions, NormalizeJoinResolve) {
  // Each pair is an input and its normal form. A trailing slash survives, so "/a/./b//c/../" drops
  // the dot and the doubled slash, lets ".." cancel c, and ends as "/a/b/". Surplus ".." segments
  // are kept in a relative path ("a/../.." gives "..") but vanish at the root ("/a/b/../../.."
  // gives "/"). A path that cancels to nothing becomes ".".
  const std::vector<std::pair<std::string, std::string>> normalize = {
      {"", "."},          {".", "."},           {"./", "./"},       {"/", "/"},          {"//", "/"},
      {"/a/./b//c/../", "/a/b/"},               {"a/../..", ".."},  {"../a/../../b", "../../b"},
      {"/../a", "/a"},    {"/a/b/../../..", "/"}, {"a/b/", "a/b/"}, {"a//b", "a/b"},    {"a/..", "."},
  };
  for (const auto& [in, out] : normalize) EXPECT_EQ(pm::normalize_path(in), out) << in;

  // The segments are joined first and normalized after, so the ".." of the third segment takes
  // away the second: "/a/b/../c" becomes "/a/c".
  EXPECT_EQ(pm::join_paths(std::vector<std::string>{"/a", "b", "../c"}), "/a/c");
  EXPECT_EQ(pm::join_paths(std::vector<std::string>{"a", "", "/b"}), "a/b");  // not reset by an absolute segment
  // An empty list gives the same answer as normalizing an empty path.
  EXPECT_EQ(pm::join_paths(std::vector<std::string>{}), ".");

  // Unlike join, resolve starts again at an absolute segment: "/b" discards both "a" and the
  // working directory, and only "c" is added to it.
  EXPECT_EQ(pm::resolve_paths(std::vector<std::string>{"a", "/b", "c"}, "/cwd"), "/b/c");
  // The working directory goes in front when no segment is absolute, giving "/cwd/a/../b/". The
  // result loses its trailing slash, which normalize would have kept.
  EXPECT_EQ(pm::resolve_paths(std::vector<std::string>{"a", "../b/"}, "/cwd"), "/cwd/b");
  EXPECT_EQ(pm::resolve_paths(std::vector<std::string>{}, "/cwd"), "/cwd");
  // The root is the one result here that ends in a slash, because dropping it would leave an empty
  // path.
  EXPECT_EQ(pm::resolve_paths(std::vector<std::string>{"/x", "/"}, "/cwd"), "/");
}

// Checks the three name functions against one table, so that each path shows how its base name,
// directory and extension relate.
TEST(PathFunctions, NamesOfAPath) {
  struct Case {
    std::string path;
    // An empty optional means that the function must return no value for this path, not an empty
    // string.
    std::optional<std::string> base, dir, ext;
  };
  // Trailing slashes do not count as a last segment, so "a//b//" is still b in a. A leading dot
  // (".bashrc") and a final dot ("a.") make no extension, and of "b.tar.gz" only the last part
  // counts. The root and the empty path have no names at all, while "/a/.." has a directory but no
  // base name.
  const std::vector<Case> cases = {
      {"/a/b.txt", "b.txt", "/a", "txt"},
      {"/a/b.tar.gz/", "b.tar.gz", "/a", "gz"},
      {"b", "b", ".", std::nullopt},
      {"/b", "b", "/", std::nullopt},
      {"a//b//", "b", "a", std::nullopt},
      {".bashrc", ".bashrc", ".", std::nullopt},
      {"a.", "a.", ".", std::nullopt},
      {"/", std::nullopt, std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt, std::nullopt},
      {"/a/..", std::nullopt, "/a", std::nullopt},
  };
  for (const Case& c : cases) {
    auto base = pm::path_basename(c.path, std::nullopt);
    // The result is turned into a plain optional so that a failure compares equal to an empty
    // expectation; the text of the error is not checked here.
    EXPECT_EQ(base ? std::optional(*base) : std::nullopt, c.base) << c.path;
    auto dir = pm::path_dirname(c.path);
    EXPECT_EQ(dir ? std::optional(*dir) : std::nullopt, c.dir) << c.path;
    auto ext = pm::path_extname(c.path);
    EXPECT_EQ(ext ? std::optional(*ext) : std::nullopt, c.ext) << c.path;
  }
  // The given suffix is cut off only when the name really ends in it, and the dot is part of the
  // suffix. With ".md" the name below comes back whole.
  EXPECT_EQ(*pm::path_basename("/a/b.txt", ".txt"), "b");
  EXPECT_EQ(*pm::path_basename("/a/.txt", ".txt"), ".txt");  // never down to nothing
  EXPECT_EQ(*pm::path_basename("/a/b.txt", ".md"), "b.txt");
  EXPECT_TRUE(pm::is_absolute_path("/x"));
  EXPECT_FALSE(pm::is_absolute_path("x/y"));
  EXPECT_FALSE(pm::is_absolute_path(""));
}

// Stands in for the process environment so the expected directories do not depend on the machine.
// Variables not named here, such as the one for the data directory, read as unset and force the
// fallback below the home directory.
std::optional<std::string> fake_env(const char* name) {
  const std::string n = name;
  if (n == "XDG_CONFIG_HOME") return std::string("/xdg/config");
  // A relative value, there to show that the cache directory falls back to "/h/.cache" instead of
  // using it.
  if (n == "XDG_CACHE_HOME") return std::string("relative/ignored");
  if (n == "TMPDIR") return std::string("/scratch/");
  return std::nullopt;
}

// Stands in for the lookup of the user's own folders. Only download is known, so every other kind
// has to take its fallback or fail.
std::optional<std::string> fake_user_dir(std::string_view kind) {
  if (kind == "download") return std::string("/h/Downloads");
  return std::nullopt;
}

TEST(PathFunctions, DirectoryKinds) {
  const pm::DirectoryInputs in{"/h", "com.vantory", &fake_env, &fake_user_dir};
  // The app kinds append the identifier to their base kind: config is "/xdg/config", so appConfig
  // is "/xdg/config/com.vantory" and appLog adds "logs" below that. The temporary directory is
  // passed on as set, with its trailing slash. Desktop has no entry in the fake lookup and falls
  // back to a folder under home.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"home", "/h"},
      {"config", "/xdg/config"},
      {"appConfig", "/xdg/config/com.vantory"},
      {"appLog", "/xdg/config/com.vantory/logs"},
      {"data", "/h/.local/share"},
      {"appData", "/h/.local/share/com.vantory"},
      {"cache", "/h/.cache"},  // a relative XDG value is not taken
      {"appCache", "/h/.cache/com.vantory"},
      {"temp", "/scratch/"},
      {"download", "/h/Downloads"},
      {"desktop", "/h/Desktop"},
  };
  for (const auto& [kind, dir] : cases) {
    auto got = pm::resolve_directory(kind, in);
    ASSERT_TRUE(got) << kind << ": " << got.error();
    EXPECT_EQ(*got, dir) << kind;
  }
  // Runtime and video have neither a set value nor a fallback, so they are errors, while desktop
  // above is not. Kinds are matched with their case, which is why "Home" is unknown.
  EXPECT_EQ(pm::resolve_directory("runtime", in).error(), "the runtime directory is not set");
  EXPECT_EQ(pm::resolve_directory("video", in).error(), "the video directory is not set");
  EXPECT_EQ(pm::resolve_directory("Home", in).error(), "unknown directory Home");
}

// Sends the same functions through the command interface, where the arguments arrive as JSON text
// and the answers go back as JSON text. That is why the expected strings carry their own quotes.
TEST(PathGroup, AnswersAndRefusals) {
  Fixture f;
  EXPECT_EQ(f.json("plugin:path|join", R"({"paths":["/a","b/../c"]})"), R"("/a/c")");
  EXPECT_EQ(f.json("plugin:path|basename", R"({"path":"/a/b.txt","ext":".txt"})"), R"("b")");
  EXPECT_EQ(f.json("plugin:path|is_absolute", R"({"path":"a"})"), "false");
  // The json helper puts "<error> " in front of an error answer, so a refusal cannot be mistaken
  // for a result in these comparisons.
  EXPECT_EQ(f.json("plugin:path|extname", R"({"path":"/a/b"})"), "<error> path /a/b has no extension");
  EXPECT_EQ(f.json("plugin:path|resolve", R"({"paths":["/x","y"]})"), R"("/x/y")");
  const std::string home = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "";
  // The expected value comes from the real environment, so the check is skipped when the home
  // variable is unset, empty or relative.
  if (!home.empty() && home.front() == '/') {
    EXPECT_EQ(f.json("plugin:path|resolve_directory", R"({"directory":"home","path":"x/y"})"),
              pm::json_string(pm::join_paths(std::vector<std::string>{home, "x/y"})));
  }
  // A path beyond ASCII comes back as UTF-8.
  auto odd = f.call("plugin:path|normalize", R"({"path":"/a/\u00e9"})");
  // The raw string hands the escape to the JSON parser undecoded, so the two bytes expected below
  // show that it was decoded on the way in and not escaped again on the way out.
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->text, "\"/a/\xc3\xa9\"");

  // Argument errors name the key and the bare command without its group. A missing key, a wrong
  // type, and a wrong type inside an array each have their own wording, and callers see these
  // texts as they stand.
  EXPECT_EQ(f.error("plugin:path|basename"), "invalid args `path` for command `basename`: missing required key path");
  EXPECT_EQ(f.error("plugin:path|dirname", R"({"path":3})"),
            "invalid args `path` for command `dirname`: invalid type: expected a string");
  EXPECT_EQ(f.error("plugin:path|join", R"({"paths":"a"})"),
            "invalid args `paths` for command `join`: invalid type: expected an array");
  EXPECT_EQ(f.error("plugin:path|join", R"({"paths":["a",1]})"),
            "invalid args `paths` for command `join`: invalid type: expected an array of strings");
  EXPECT_EQ(f.error("plugin:path|basename", R"({"path":"/a","ext":false})"),
            "invalid args `ext` for command `basename`: invalid type: expected a string");
  // When the arguments are not an object there is no key to blame, so the message has no key part.
  EXPECT_EQ(f.error("plugin:path|normalize", "[1]"), "invalid args for command `normalize`: expected a JSON object");
  // A command the group does not know gives no answer at all, which differs from an error answer.
  // Names are matched with their case, and a command of another group is unknown here.
  EXPECT_FALSE(f.call("plugin:path|Basename", R"({"path":"/a"})"));
  EXPECT_FALSE(f.call("plugin:path|open", R"({"path":"/a"})"));
}

// ---- opener ------------------------------------------------------------------

TEST(OpenerScope, TheBuildsGlobalScope) {
  // Takes the scope from the authority of the real build, so a change to the granted URLs shows up
  // in the two lists below.
  const auto scope = pm::UrlScope::from(modules_test::real_context().authority.global_scope("opener"));
  for (const char* url : {"mailto:someone@example.com", "tel:+441234", "http://example.com/a?b#c",
                          "https://example.com/", "https://"}) {
    EXPECT_TRUE(pm::check_open_url(scope, url)) << url;
  }
  // The pattern has to match from the first character and with its case, so an upper-case scheme
  // or a leading space is refused although a browser might accept it. The app's own scheme is
  // refused as well.
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "HTTPS://example.com", " https://example.com",
                          "ftp://example.com", "/etc/passwd", "", "smb://host/share", "vantory://localhost/"}) {
    auto refused = pm::check_open_url(scope, url);
    ASSERT_FALSE(refused) << url;
    EXPECT_EQ(refused.error(), fmt::format("Not allowed to open url {}", url));
  }
  // No scope: nothing is allowed.
  EXPECT_FALSE(pm::UrlScope::from(nullptr).allows("https://example.com"));
  // Deny entries win over allow entries, and entries of another shape allow nothing.
  app_context::Scope custom;
  // Only the first entry is an object with a url key. The second uses another key and the third is
  // a bare string, so neither may widen the scope; were one of them read as a pattern, the ftp
  // check below could pass.
  custom.allow = {R"({"url":"https://*"})", R"({"path":"*"})", R"("https://*")"};
  custom.deny = {R"({"url":"https://bad.example/*"})"};
  const auto mixed = pm::UrlScope::from(&custom);
  EXPECT_TRUE(mixed.allows("https://good.example/x"));
  // This URL matches both lists, so it shows which one wins. The one after it matches neither, and
  // no match means refusal.
  EXPECT_FALSE(mixed.allows("https://bad.example/x"));
  EXPECT_FALSE(mixed.allows("ftp://x"));
}

TEST(OpenerPlugin, RefusesBeforeAnythingIsOpened) {
  Fixture f;
  testing_support::TempDir dir;
  // The temporary directory is new and nothing creates this name in it, so the path is absolute
  // and sure to be absent.
  const std::string missing = (dir.path() / "missing").string();
  // Each case is a command with its arguments, then the exact error. They cover the scope, missing
  // and mistyped arguments, and for reveal a relative path and an absent one.
  const std::vector<std::pair<std::pair<std::string, std::string>, std::string>> cases = {
      {{"open_url", R"({"url":"file:///etc/passwd"})"}, "Not allowed to open url file:///etc/passwd"},
      {{"open_url", R"({})"}, "invalid args `url` for command `open_url`: missing required key url"},
      {{"open_url", R"({"url":["https://x"]})"}, "invalid args `url` for command `open_url`: invalid type: expected a string"},
      {{"reveal_item_in_dir", R"({"path":"relative/x"})"}, "path relative/x is not absolute"},
      {{"reveal_item_in_dir", pm::to_text(json::object{{"path", missing}})}, fmt::format("path {} does not exist", missing)},
      {{"reveal_item_in_dir", R"({})"}, "invalid args `path` for command `reveal_item_in_dir`: missing required key path"},
  };
  for (const auto& [call, error] : cases) {
    // The call is built by hand and given straight to the plugin; the box receives the answer,
    // which is awaited for up to one second.
    auto made = testing_support::make_call("plugin:opener|" + call.first, call.second);
    // The return value says that the plugin knows the command, so it is true even when the answer
    // turns out to be an error.
    ASSERT_TRUE(f.app.plugin("opener")->invoke(made.invocation));
    auto answer = made.box->wait(std::chrono::seconds(1));
    ASSERT_TRUE(answer) << call.second;
    EXPECT_EQ(answer->kind, Answer::Kind::Error);
    EXPECT_EQ(answer->text, error);
    // Opening is work for the main thread, so an empty queue shows that the refusal came before
    // any such work was handed over.
    EXPECT_EQ(f.app.queued(), 0u) << "nothing may reach the main thread: " << call.second;
  }
  EXPECT_FALSE(f.call("plugin:opener|open_path", R"({"path":"/etc/passwd"})"));
}

TEST(OpenerPlugin, RevealTargetIsNormalAndTheItemItself) {
  testing_support::TempDir dir;
  std::filesystem::create_directory(dir.path() / "sub");
  // The stream is a temporary that closes at the end of the statement, so the file is on disk
  // before the checks. Its directory has to exist first, because opening a stream does not create
  // one.
  std::ofstream(dir.path() / "sub" / "file.txt") << "x";
  // The target is not created, so a check that followed the link would report this path as absent.
  std::filesystem::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
  EXPECT_EQ(*pm::reveal_target((dir.path() / "sub/./file.txt").string()), (dir.path() / "sub/file.txt").string());
  // A trailing slash is dropped so that the target names the directory as an item in its parent.
  EXPECT_EQ(*pm::reveal_target((dir.path() / "sub/").string()), (dir.path() / "sub").string());
  // A link is shown as itself, even when what it points at is gone.
  EXPECT_EQ(*pm::reveal_target((dir.path() / "dangling").string()), (dir.path() / "dangling").string());
  // The root has no parent to be shown in and has to come through unchanged, without losing its
  // only slash.
  EXPECT_EQ(*pm::reveal_target("/"), "/");
}

TEST(OpenerPlugin, NothingOpensWhileTheSessionEnds) {
  Fixture f;
  // The flag is shared by the whole process. Both answers are collected first and the flag is
  // cleared before anything is compared; left set, it would make later opener tests in the same
  // process fail.
  spawn_gate::GATE.session_ending.store(true, std::memory_order_release);
  const std::string refused = f.error("plugin:opener|open_url", R"({"url":"https://example.com"})");
  // The root exists and is absolute, and the URL above is within the scope, so the ending session
  // is the only reason left to refuse.
  const std::string reveal = f.error("plugin:opener|reveal_item_in_dir", R"({"path":"/"})");
  spawn_gate::GATE.session_ending.store(false, std::memory_order_release);
  EXPECT_EQ(refused, "nothing is opened while the session ends");
  EXPECT_EQ(reveal, "nothing is opened while the session ends");
  EXPECT_EQ(f.app.queued(), 0u);
}

TEST(OpenerPlugin, RunLoopEndedAnswersItsError) {
  Fixture f;
  // Makes the app refuse work for the main thread. The URL is an allowed one, so the call gets as
  // far as handing over its work, and the reason given here has to come back word for word.
  f.app.fail_run_on_main("the run loop has ended");
  EXPECT_EQ(f.error("plugin:opener|open_url", R"({"url":"https://example.com"})"), "the run loop has ended");
}

// ---- tray and resources --------------------------------------------------------

TEST(TrayGroup, EveryCommandSaysThereIsNoTray) {
  Fixture f;
  // The commands are sent without arguments and still get the same answer, so no argument error
  // may come before it. A name outside this list, like the one after the loop, gets no answer.
  for (const char* command : {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
                              "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
                              "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}) {
    EXPECT_EQ(f.error(std::string("plugin:tray|") + command), "tray icons are not available on this platform")
        << command;
  }
  EXPECT_FALSE(f.call("plugin:tray|new_tray"));
}

// Builds a PNG whose pixels reveal their position: red is x * 40, green y * 40, blue 7 and alpha
// 255 - x. Pixel (1, 0) is therefore 40, 0, 7, 254. Keep both sides at 7 or below, since 7 * 40 =
// 280 no longer fits a byte and would wrap to 24.
std::vector<std::uint8_t> png_of(int width, int height) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, width, height);
  guint8* pixels = gdk_pixbuf_get_pixels(pixbuf);
  // Rows can be padded, so the start of a row has to come from the stride and not from width * 4.
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      guint8* p = pixels + y * stride + x * 4;
      p[0] = static_cast<guint8>(x * 40);
      p[1] = static_cast<guint8>(y * 40);
      p[2] = 7;
      // Alpha differs from 255 beyond the first column, so a decoder that drops or resets it is
      // noticed.
      p[3] = static_cast<guint8>(255 - x);
    }
  }
  gchar* buffer = nullptr;
  gsize size = 0;
  // The first null pointer declines the error details, and the second ends the variable list of
  // save options; without it the call would read past its arguments.
  EXPECT_TRUE(gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr));
  // The bytes are copied out before the buffer, which the caller owns, is released. The pixbuf
  // reference is given up as well.
  std::vector<std::uint8_t> out(buffer, buffer + size);
  g_free(buffer);
  g_object_unref(pixbuf);
  return out;
}

// Writes the bytes as a JSON array of numbers, with a comma before each one but the first: two
// bytes 1 and 2 give "[1,2]", and no bytes give "[]".
std::string byte_list(const std::vector<std::uint8_t>& bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) out += (i ? "," : "") + std::to_string(bytes[i]);
  return out + "]";
}

TEST(ImageGroup, MadeFromRgbaBytesAndFiles) {
  Fixture f;
  // Two pixels by one at four bytes each need exactly the eight bytes given.
  const std::string rid = f.json("plugin:image|new", R"({"rgba":[1,2,3,4,5,6,7,8],"width":2,"height":1})");
  // The id is pasted into later requests, so the test stops here if the answer is an error text
  // instead of digits.
  ASSERT_THAT(rid, testing::MatchesRegex("[0-9]+"));
  EXPECT_EQ(f.json("plugin:image|size", "{\"rid\":" + rid + "}"), R"({"width":2,"height":1})");
  auto rgba = f.call("plugin:image|rgba", "{\"rid\":" + rid + "}");
  ASSERT_TRUE(rgba);
  // Pixels come back as raw bytes, not as a JSON array, so the kind is checked before the bytes
  // are compared.
  ASSERT_EQ(rgba->kind, Answer::Kind::Bytes);
  EXPECT_EQ(rgba->bytes, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));

  // A PNG from bytes, from a raw body and from a file decodes to the same pixels.
  const auto png = png_of(3, 2);
  const std::string from_bytes = f.json("plugin:image|from_bytes", "{\"bytes\":" + byte_list(png) + "}");
  ASSERT_THAT(from_bytes, testing::MatchesRegex("[0-9]+"));
  // Here the PNG is the request body itself and there are no JSON arguments to read.
  auto raw = testing_support::make_raw_call("plugin:image|from_bytes", api::RawBody{png, {}});
  auto from_raw = f.run(std::move(raw), std::chrono::seconds(10));
  ASSERT_TRUE(from_raw);
  // On success the text of this answer is the new id, which the loop below uses like the other
  // two.
  ASSERT_EQ(from_raw->kind, Answer::Kind::Json) << from_raw->text;
  testing_support::TempDir dir;
  const auto file = dir.path() / "a.png";
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete before the command reads it.
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(png.data()), std::streamsize(png.size()));
  const std::string from_path = f.json("plugin:image|from_path", pm::to_text(json::object{{"path", file.string()}}));
  ASSERT_THAT(from_path, testing::MatchesRegex("[0-9]+"));
  std::vector<std::vector<std::uint8_t>> decoded;
  // The order fixes the indexes used below: 0 is from bytes, 1 from the raw body and 2 from the
  // file.
  for (const std::string& id : {from_bytes, from_raw->text, from_path}) {
    EXPECT_EQ(f.json("plugin:image|size", "{\"rid\":" + id + "}"), R"({"width":3,"height":2})");
    decoded.push_back(f.call("plugin:image|rgba", "{\"rid\":" + id + "}")->bytes);
  }
  // 3 * 2 pixels at 4 bytes make 24. The size has to hold before the second pixel is cut out
  // below.
  ASSERT_EQ(decoded[0].size(), 24u);
  EXPECT_EQ(decoded[0], decoded[1]);
  EXPECT_EQ(decoded[0], decoded[2]);
  // Bytes 4 to 7 are the pixel at x = 1, y = 0. Comparing it with the formula of png_of catches a
  // channel swap that all three decodings would share.
  EXPECT_EQ((std::vector<std::uint8_t>(decoded[0].begin() + 4, decoded[0].begin() + 8)),
            (std::vector<std::uint8_t>{40, 0, 7, 254}));

  EXPECT_EQ(f.error("plugin:image|new", R"({"rgba":[1,2,3],"width":1,"height":1})"),
            "rgba holds 3 bytes, a 1x1 image needs 4");
  // The length is right this time, so only the value 256, one past the largest byte, can cause the
  // refusal.
  EXPECT_EQ(f.error("plugin:image|new", R"({"rgba":[1,2,3,256],"width":1,"height":1})"),
            "invalid args `rgba` for command `new`: invalid value: expected bytes (0 to 255)");
  EXPECT_EQ(f.error("plugin:image|new", R"({"rgba":[],"width":0,"height":1})"),
            "invalid args `width` for command `new`: invalid value: expected 1 to 16384");
  // Only the start is compared, because the rest of the message is the reason from the decoder, or
  // below from reading the file.
  EXPECT_THAT(f.error("plugin:image|from_bytes", R"({"bytes":[1,2,3,4]})"), testing::StartsWith("image not decoded: "));
  EXPECT_THAT(f.error("plugin:image|from_path", R"({"path":"/nonexistent/a.png"})"),
              testing::StartsWith("image /nonexistent/a.png not read: "));
  // Zero is outside the range of ids and is an argument error, while 999 is a well-formed id that
  // no resource here has. The two get different messages.
  EXPECT_EQ(f.error("plugin:image|size", R"({"rid":0})"),
            "invalid args `rid` for command `size`: invalid value: expected a resource id (an integer from 1 to "
            "4294967295)");
  EXPECT_EQ(f.error("plugin:image|size", R"({"rid":999})"), "resource id 999 is not valid");

  // Closing frees the id once.
  EXPECT_EQ(f.json("plugin:resources|close", "{\"rid\":" + rid + "}"), "null");
  EXPECT_EQ(f.error("plugin:image|size", "{\"rid\":" + rid + "}"), "resource id " + rid + " is not valid");
  EXPECT_EQ(f.error("plugin:resources|close", "{\"rid\":" + rid + "}"), "resource id " + rid + " is not valid");
}

// ---- menu ---------------------------------------------------------------------

json::object parsed(const std::string& text) {
  std::error_code ec;
  auto value = json::parse(text, ec);
  if (ec || !value.is_object()) return {};
  return value.as_object();
}

// Takes the id out of a creation answer as text, ready to be pasted into the next request. Without
// an id the whole answer comes back in angle brackets, so a failed creation is readable in the
// check that fails later.
std::string rid_of(const std::string& answer) {
  auto o = parsed(answer);
  return o.contains("rid") ? std::to_string(o.at("rid").to_number<std::int64_t>()) : "<" + answer + ">";
}

TEST(MenuGroup, BuildsATreeOfResources) {
  Fixture f;
  // Items are made before the menus that hold them, because a menu is given its items by id.
  const std::string copy = rid_of(f.json("plugin:menu|new", R"({"kind":"Predefined","options":{"item":"Copy"}})"));
  const std::string check =
      rid_of(f.json("plugin:menu|new", R"({"kind":"Check","options":{"id":"wrap","text":"Wrap","checked":true}})"));
  const std::string open = rid_of(
      f.json("plugin:menu|new", R"({"kind":"MenuItem","options":{"id":"open","text":"Open","accelerator":"CmdOrCtrl+O"}})"));
  // In these format strings a doubled brace stands for one JSON brace, and the single pair is
  // where the ids go.
  const std::string sub = rid_of(
      f.json("plugin:menu|new", fmt::format(R"({{"kind":"Submenu","options":{{"id":"more","text":"More","items":[{}]}}}})", check)));
  const std::string menu = rid_of(f.json("plugin:menu|new", fmt::format(R"({{"kind":"Menu","options":{{"items":[{},{}]}}}})", open, sub)));
  // An item may be a bare id, as above, or a pair of id and kind, as here. Prepending puts copy in
  // front, so the order is now copy, open, submenu.
  EXPECT_EQ(f.json("plugin:menu|prepend", fmt::format(R"({{"rid":{},"items":[[{},"Predefined"]]}})", menu, copy)), "null");

  auto items = json::parse(f.json("plugin:menu|items", "{\"rid\":" + menu + "}"));
  ASSERT_TRUE(items.is_array());
  ASSERT_EQ(items.as_array().size(), 3u);
  EXPECT_EQ(items.as_array()[0].at("kind"), "Predefined");
  EXPECT_EQ(items.as_array()[1].at("id"), "open");
  // While the id of an item is open, listing the menu gives that same id again and not a second
  // one.
  EXPECT_EQ(items.as_array()[1].at("rid").to_number<std::int64_t>(), std::stoll(open));
  EXPECT_EQ(items.as_array()[2].at("kind"), "Submenu");

  // get looks below submenus; ids of items are theirs.
  EXPECT_EQ(rid_of(f.json("plugin:menu|get", "{\"rid\":" + menu + R"(,"id":"wrap"})")), check);
  EXPECT_EQ(f.json("plugin:menu|get", "{\"rid\":" + menu + R"(,"id":"nothing"})"), "null");
  EXPECT_EQ(f.json("plugin:menu|text", "{\"rid\":" + copy + "}"), R"("Copy")");
  EXPECT_EQ(f.json("plugin:menu|is_checked", "{\"rid\":" + check + "}"), "true");
  EXPECT_EQ(f.json("plugin:menu|set_checked", "{\"rid\":" + check + R"(,"checked":false})"), "null");
  EXPECT_EQ(f.json("plugin:menu|is_checked", "{\"rid\":" + check + "}"), "false");
  EXPECT_EQ(f.json("plugin:menu|set_text", "{\"rid\":" + open + R"(,"text":"Open…"})"), "null");
  EXPECT_EQ(f.json("plugin:menu|text", "{\"rid\":" + open + "}"), "\"Open…\"");
  EXPECT_EQ(f.json("plugin:menu|set_enabled", "{\"rid\":" + open + R"(,"enabled":false})"), "null");
  EXPECT_EQ(f.json("plugin:menu|is_enabled", "{\"rid\":" + open + "}"), "false");
  EXPECT_EQ(f.json("plugin:menu|set_accelerator", "{\"rid\":" + open + R"(,"accelerator":null})"), "null");

  // Closing an item's id leaves it in its menu.
  EXPECT_EQ(f.json("plugin:resources|close", "{\"rid\":" + open + "}"), "null");
  auto again = json::parse(f.json("plugin:menu|items", "{\"rid\":" + menu + "}"));
  ASSERT_EQ(again.as_array().size(), 3u);
  const std::string open_again = std::to_string(again.as_array()[1].at("rid").to_number<std::int64_t>());
  // The old id is gone, so listing issues a new one. The changed text read through it below shows
  // that it is the same item and not a fresh copy.
  EXPECT_NE(open_again, open);
  EXPECT_EQ(f.json("plugin:menu|text", "{\"rid\":" + open_again + "}"), "\"Open…\"");

  // The answer describes the item taken out. A position past the end answers null, whereas insert
  // below treats it as an error.
  auto removed = parsed(f.json("plugin:menu|remove_at", "{\"rid\":" + menu + R"(,"position":0})"));
  EXPECT_EQ(removed.at("kind"), "Predefined");
  EXPECT_EQ(f.json("plugin:menu|remove_at", "{\"rid\":" + menu + R"(,"position":9})"), "null");
  EXPECT_EQ(f.json("plugin:menu|remove", "{\"rid\":" + menu + ",\"item\":" + sub + "}"), "null");
  EXPECT_EQ(f.error("plugin:menu|remove", "{\"rid\":" + menu + ",\"item\":" + sub + "}"), "the item is not in the menu");
  // Removing the submenu did not close its id, so it can be put back, now in front of open.
  EXPECT_EQ(f.json("plugin:menu|insert", "{\"rid\":" + menu + ",\"items\":[" + sub + "],\"position\":0}"), "null");
  // The menu holds two items at this point, so 5 is well past the end.
  EXPECT_EQ(f.error("plugin:menu|insert", "{\"rid\":" + menu + ",\"items\":[" + copy + "],\"position\":5}"),
            "position 5 is past the menu's end");

  auto made = parsed(f.json("plugin:menu|create_default"));
  // The answer is turned back into text because rid_of reads text. The default menu has four
  // top-level entries.
  EXPECT_EQ(json::parse(f.json("plugin:menu|items", "{\"rid\":" + rid_of(pm::to_text(made)) + "}")).as_array().size(), 4u);
}

TEST(MenuGroup, RefusesWhatCannotBe) {
  Fixture f;
  const std::string menu = rid_of(f.json("plugin:menu|new", R"({"kind":"Menu"})"));
  const std::string outer = rid_of(f.json("plugin:menu|new", R"({"kind":"Submenu","options":{"text":"Outer"}})"));
  const std::string inner = rid_of(f.json("plugin:menu|new", R"({"kind":"Submenu","options":{"text":"Inner"}})"));
  const std::string item = rid_of(f.json("plugin:menu|new", R"({"kind":"MenuItem","options":{"text":"Item"}})"));
  // The cycle check below depends on inner really being inside outer, so the test stops if this
  // fails.
  ASSERT_EQ(f.json("plugin:menu|append", "{\"rid\":" + outer + ",\"items\":[" + inner + "]}"), "null");

  EXPECT_EQ(f.error("plugin:menu|append", "{\"rid\":" + outer + ",\"items\":[" + outer + "]}"),
            "a menu cannot contain itself");
  // Outer already holds inner, so this would close a loop through two menus. The check has to look
  // at what the new item contains and not just compare the two ids.
  EXPECT_EQ(f.error("plugin:menu|append", "{\"rid\":" + inner + ",\"items\":[" + outer + "]}"),
            "a menu cannot contain itself");
  // Only a submenu can be nested; the outermost kind is refused as an item.
  EXPECT_EQ(f.error("plugin:menu|append", "{\"rid\":" + outer + ",\"items\":[" + menu + "]}"),
            "a menu cannot be an item of a menu");
  EXPECT_EQ(f.error("plugin:menu|append", "{\"rid\":" + item + ",\"items\":[" + inner + "]}"),
            fmt::format("menu item {} cannot hold items", item));
  EXPECT_EQ(f.error("plugin:menu|set_checked", "{\"rid\":" + item + R"(,"checked":true})"),
            fmt::format("menu item {} is not a check item", item));
  EXPECT_EQ(f.error("plugin:menu|text", "{\"rid\":" + menu + "}"), fmt::format("menu {} has no text", menu));
  EXPECT_EQ(f.error("plugin:menu|set_icon", "{\"rid\":" + item + ",\"icon\":null}"),
            fmt::format("menu item {} is not an icon item", item));
  EXPECT_EQ(f.error("plugin:menu|new", R"({"kind":"Tray"})"),
            "invalid args `kind` for command `new`: invalid value: expected Menu, Submenu, MenuItem, Check, Icon or "
            "Predefined");
  EXPECT_EQ(f.error("plugin:menu|new", R"({"kind":"Predefined","options":{"item":"Explode"}})"),
            "invalid args `item` for command `new`: invalid value: unknown predefined item Explode");
  EXPECT_EQ(f.error("plugin:menu|new", R"({"kind":"MenuItem","options":{"accelerator":"Hyper+K"}})"),
            "invalid args `accelerator` for command `new`: invalid value: Hyper+K is not an accelerator");
  EXPECT_EQ(f.error("plugin:menu|popup", "{\"rid\":" + item + "}"), fmt::format("resource {} is not a menu", item));
  // The menu given here is a valid one, so the refusal is about the command and not about its
  // argument.
  for (const char* setter : {"set_as_app_menu", "set_as_window_menu", "set_as_help_menu_for_nsapp",
                             "set_as_windows_menu_for_nsapp"}) {
    EXPECT_EQ(f.error(std::string("plugin:menu|") + setter, "{\"rid\":" + menu + "}"),
              "the app menu is built by the shell");
  }
  // The window's answer for a popup it cannot show: this recording window has no web view.
  EXPECT_EQ(f.error("plugin:menu|popup", "{\"rid\":" + menu + "}"), "window main is gone");
  // A window name that is not known has its own message, unlike the window above, which is known
  // but has nothing to show the menu on.
  EXPECT_EQ(f.error("plugin:menu|popup", "{\"rid\":" + menu + R"(,"window":"other"})"), "window other not found");
}

TEST(MenuAccelerators, Parse) {
  struct Case {
    std::string text;
    // When ok is false the text must be refused, and the other fields of the row are not looked
    // at.
    bool ok, control, shift, alt, super;
    std::string key;
  };
  // CmdOrCtrl means control here, and option counts as alt. In "Ctrl++" the second plus is the key
  // itself, while "Ctrl+" ends without a key and is refused. An unknown modifier, an empty text
  // and a key name with a space are refused too.
  const std::vector<Case> cases = {
      {"CmdOrCtrl+Shift+W", true, true, true, false, false, "W"},
      {"Ctrl+Alt+Delete", true, true, false, true, false, "Delete"},
      {"super+option+F5", true, false, false, true, true, "F5"},
      {"F11", true, false, false, false, false, "F11"},
      {"Ctrl++", true, true, false, false, false, "+"},
      {"Ctrl+", false, false, false, false, false, ""},
      {"Hyper+K", false, false, false, false, false, ""},
      {"", false, false, false, false, false, ""},
      {"Ctrl+Page Up", false, false, false, false, false, ""},
  };
  for (const Case& c : cases) {
    auto got = pm::parse_accelerator(c.text);
    ASSERT_EQ(got.has_value(), c.ok) << c.text;
    // A refused text has no value to read, so the field checks would be invalid for it.
    if (!got) continue;
    EXPECT_EQ(got->control, c.control) << c.text;
    EXPECT_EQ(got->shift, c.shift) << c.text;
    EXPECT_EQ(got->alt, c.alt) << c.text;
    EXPECT_EQ(got->super, c.super) << c.text;
    EXPECT_EQ(got->key, c.key) << c.text;
  }
}

// ---- app, window and dialog without a display -------------------------------------

TEST(AppGroup, IdentityFromTheContext) {
  Fixture f;
  EXPECT_EQ(f.json("plugin:app|name"), R"("Vantory")");
  EXPECT_EQ(f.json("plugin:app|version"), R"("0.11.0")");
  EXPECT_EQ(f.json("plugin:app|identifier"), R"("com.vantory")");
  EXPECT_EQ(f.json("plugin:app|bundle_type"), "null");
  EXPECT_EQ(f.json("plugin:app|supports_multiple_windows"), "true");
  // The expected text is put together from the library's own answers at run time, so the test
  // holds for whichever WebKitGTK is installed.
  EXPECT_EQ(f.json("plugin:app|shell_version"), fmt::format("\"{}.{}.{}\"", webkit_get_major_version(),
                                                           webkit_get_minor_version(), webkit_get_micro_version()));
  // Registering and removing a listener are accepted and answer null, but the event name is still
  // required, as the error below shows.
  EXPECT_EQ(f.json("plugin:app|register_listener", R"({"event":"back","handler":4})"), "null");
  EXPECT_EQ(f.json("plugin:app|remove_listener", R"({"event":"back","id":4})"), "null");
  EXPECT_EQ(f.error("plugin:app|register_listener", R"({"handler":4})"),
            "invalid args `event` for command `register_listener`: missing required key event");
  EXPECT_FALSE(f.call("plugin:app|tauri_version"));
}

TEST(WindowGroup, AnswersWithoutTheWindowsWidgets) {
  Fixture f;
  // The fixture already has a window called main, so the new one comes second in both lists.
  f.app.add_window("second");
  EXPECT_EQ(f.json("plugin:window|get_all_windows"), R"(["main","second"])");
  EXPECT_EQ(f.json("plugin:window|activity_name"), "null");
  EXPECT_EQ(f.json("plugin:window|scene_identifier"), "null");
  EXPECT_EQ(f.json("plugin:webview|get_all_webviews"),
            R"([{"label":"main","windowLabel":"main"},{"label":"second","windowLabel":"second"}])");
  // Without a label the command is about main, which is known by name but has no widgets here. An
  // unknown label fails earlier, in the lookup, with a different message.
  EXPECT_EQ(f.error("plugin:window|inner_size"), "window main is gone");
  EXPECT_EQ(f.error("plugin:window|inner_size", R"({"label":"third"})"), "window third not found");
  EXPECT_EQ(f.error("plugin:window|is_visible", R"({"label":5})"),
            "invalid args `label` for command `is_visible`: invalid type: expected a string");
  // The missing y is not reported; the answer is about the window.
  EXPECT_EQ(f.error("plugin:window|monitor_from_point", R"({"x":1})"), "window main is gone");
  // These names are not commands of the groups, so there is no answer, not even an error.
  EXPECT_FALSE(f.call("plugin:window|set_title", R"({"title":"x"})"));
  EXPECT_FALSE(f.call("plugin:window|hide"));
  EXPECT_FALSE(f.call("plugin:webview|create_webview"));
}

TEST(DialogArguments, MessageAndOpen) {
  // Reads the arguments directly, without the plugin, so no dialog is put on screen.
  auto message = [](const std::string& text) {
    pm::Args args("message", parsed(text));
    return pm::read_message(args);
  };
  // With neither buttons nor kind given, the dialog has a single ok button. The lines below accept
  // the button names in kebab, Pascal and camel case.
  EXPECT_EQ(message(R"({"message":"m"})")->buttons, pm::MessageButtons::Ok);
  EXPECT_EQ(message(R"({"message":"m","buttons":"ok-cancel"})")->buttons, pm::MessageButtons::OkCancel);
  EXPECT_EQ(message(R"({"message":"m","buttons":"OkCancel"})")->buttons, pm::MessageButtons::OkCancel);
  EXPECT_EQ(message(R"({"message":"m","buttons":"yesNo"})")->buttons, pm::MessageButtons::YesNo);
  EXPECT_EQ(message(R"({"message":"m","kind":"warning"})")->kind, pm::MessageKind::Warning);
  EXPECT_EQ(message(R"({"message":"m","kind":"Error"})")->kind, pm::MessageKind::Error);
  EXPECT_EQ(message(R"({"title":"t"})").error(),
            "invalid args `message` for command `message`: missing required key message");
  EXPECT_EQ(message(R"({"message":"m","buttons":"maybe"})").error(),
            "invalid args `buttons` for command `message`: invalid value: expected ok, okCancel or yesNo");
  EXPECT_EQ(message(R"({"message":"m","kind":"fatal"})").error(),
            "invalid args `kind` for command `message`: invalid value: expected info, warning or error");
  // Closing the dialog without a choice counts as the declining button. With only an ok button
  // there is nothing to decline, so it counts as ok.
  EXPECT_EQ(pm::dismissed_answer(pm::MessageButtons::Ok), "ok");
  EXPECT_EQ(pm::dismissed_answer(pm::MessageButtons::OkCancel), "cancel");
  EXPECT_EQ(pm::dismissed_answer(pm::MessageButtons::YesNo), "no");

  // Folder choice, multiple choice and filters may come together; reading the arguments does not
  // reject the combination.
  pm::Args open_args("open", parsed(R"({"directory":true,"multiple":true,"filters":[{"name":"Images","extensions":["png","jpg"]}]})"));
  auto open = pm::read_open(open_args);
  ASSERT_TRUE(open);
  EXPECT_TRUE(open->directory);
  EXPECT_TRUE(open->multiple);
  ASSERT_EQ(open->filters.size(), 1u);
  EXPECT_EQ(open->filters[0].extensions, (std::vector<std::string>{"png", "jpg"}));
  // A filter without its extensions makes the whole request invalid instead of being skipped.
  pm::Args bad("open", parsed(R"({"filters":[{"name":"Images"}]})"));
  EXPECT_EQ(pm::read_open(bad).error(),
            "invalid args `filters` for command `open`: invalid type: expected filters {name, extensions: [string]}");
  Fixture f;
  EXPECT_FALSE(f.call("plugin:dialog|save"));
  EXPECT_FALSE(f.call("plugin:clipboard-manager|write_image"));
  EXPECT_EQ(f.error("plugin:clipboard-manager|write_text", R"({"text":1})"),
            "invalid args `text` for command `write_text`: invalid type: expected a string");
}

}  // namespace modules_headless_test
