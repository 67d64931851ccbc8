/*
 * Checks the updates of a view by comparing three things after a call: the answer, the view itself
 * and the URL copied to `out`. The URL and title updates run on a real ViewState. The navigation
 * update is a template, so it runs on a small view type whose answer the test sets.
 */
#include "agents-plugin/agent_browser/views/view_updates.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace browser_views_test {

// A view whose navigation record notes what it was given and answers as told.
struct RecordingView {
  std::string url;
  std::vector<std::string> recorded;
  bool answer = true;
};
// note_view_navigation finds this function through the namespace of its argument, so it has to
// stay in the same namespace as RecordingView.
bool record_navigation(RecordingView& view, bool kind, std::string_view url) {
  view.recorded.push_back((kind ? "flagged " : "plain ") + std::string(url));
  // The URL moves only on a true answer, which lets the test tell whether `out` was copied before
  // or after this call.
  if (view.answer) view.url = url;
  return view.answer;
}

namespace {

constexpr std::string_view kPage = "https://docs.example/guide#intro";

TEST(UpdateViewUrl, OnlyAFragmentChangeReplacesTheUrl) {
  struct Case {
    const char* what;
    std::string url;
    bool replaced;
    std::string after;
  };
  // Only the part before the first "#" is compared. "guide#intro#more" is cut to ".../guide" like
  // kPage and replaces it, while "guide?x=1#intro" keeps its query and differs.
  const Case cases[] = {
      {"another fragment", "https://docs.example/guide#setup", true, "https://docs.example/guide#setup"},
      {"the fragment dropped", "https://docs.example/guide", true, "https://docs.example/guide"},
      {"an empty fragment", "https://docs.example/guide#", true, "https://docs.example/guide#"},
      {"the identical URL", std::string(kPage), false, std::string(kPage)},
      {"another path", "https://docs.example/other#intro", false, std::string(kPage)},
      {"the same fragment after another page", "https://docs.example/guide?x=1#intro", false, std::string(kPage)},
      {"a later '#' is not the first", "https://docs.example/guide#intro#more", true,
       "https://docs.example/guide#intro#more"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Built anew for each case, so a replaced URL does not carry over into the next one.
    browser::ViewState view{std::string(kPage), "Guide", {{"https://docs.example/"}, {}}};
    std::optional<std::string> out;
    EXPECT_EQ(browser::update_view_url(c.url, out, view), c.replaced);
    EXPECT_EQ(view.url, c.after);
    // `out` is filled on a false answer too, then with the unchanged URL.
    EXPECT_EQ(out, c.after);
    EXPECT_EQ(view.title, "Guide");
    EXPECT_EQ(view.history.back, std::vector<std::string>{"https://docs.example/"});
  }
}

TEST(UpdateViewUrl, SameUrlIgnoringFragment) {
  EXPECT_FALSE(browser::only_fragment_differs("a#x", "a#x"));
  EXPECT_FALSE(browser::only_fragment_differs("", ""));
  EXPECT_TRUE(browser::only_fragment_differs("a#x", "a#y"));
  // Without a "#" the whole string is compared: "a" matches the "a" before the "#", yet the two
  // strings are not identical.
  EXPECT_TRUE(browser::only_fragment_differs("a", "a#"));
  EXPECT_FALSE(browser::only_fragment_differs("a#x", "b#x"));
}

TEST(UpdateViewTitle, OnlyAnotherTitleChangesTheView) {
  browser::ViewState view{std::string(kPage), "Guide", {}};
  std::optional<std::string> out;
  EXPECT_FALSE(browser::update_view_title("Guide", out, view));
  EXPECT_EQ(view.title, "Guide");
  EXPECT_EQ(out, std::string(kPage));

  // Emptied so that the check below proves this call filled it, not the one before.
  out.reset();
  EXPECT_TRUE(browser::update_view_title("Guide, part 2", out, view));
  EXPECT_EQ(view.title, "Guide, part 2");
  EXPECT_EQ(view.url, kPage);
  EXPECT_EQ(out, std::string(kPage));

  // An empty title is a title like any other and replaces the old one.
  EXPECT_TRUE(browser::update_view_title("", out, view));
  EXPECT_EQ(view.title, "");
}

TEST(NoteViewNavigation, AnswersTheRecordAndLeavesTheUrlAfterIt) {
  RecordingView view{std::string(kPage), {}, true};
  std::optional<std::string> out;
  EXPECT_TRUE(browser::note_view_navigation(false, "https://docs.example/next", out, view));
  EXPECT_EQ(out, std::string("https://docs.example/next"));

  view.answer = false;  // a view that ignores the navigation keeps its URL
  EXPECT_FALSE(browser::note_view_navigation(true, "https://docs.example/elsewhere", out, view));
  // Still the URL of the first navigation: `out` follows the view, not the URL that was passed in.
  EXPECT_EQ(out, std::string("https://docs.example/next"));
  EXPECT_EQ(view.recorded,
            (std::vector<std::string>{"plain https://docs.example/next", "flagged https://docs.example/elsewhere"}));
}

}  // namespace
}  // namespace browser_views_test
