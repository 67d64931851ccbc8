/*
 * Checks the record updates for URL, title and navigation against one fixed starting record. Each
 * check looks at three things together: the returned flag, the URL copied out and the fields that
 * must stay as they were. No webview or handler is involved, as the functions work on a plain
 * record.
 */
#include "agents-plugin/agent_browser/browser/view_updates.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace browser_views_test {

namespace {

// The page carries a fragment, so the cases can change it, drop it or keep it.
constexpr std::string_view kPage = "https://docs.example/guide#intro";

// A view's record at kPage titled "Guide", one page back, past its first load.
browser::ViewRecord guide() {
  browser::ViewRecord r;
  r.agent_id = "a1";
  r.tab_id = "t1";
  r.history.current = std::string(kPage);
  r.history.back = {"https://docs.example/"};
  // With replace_next off, a started load pushes the current URL onto the back list; the
  // navigation test relies on that.
  r.history.replace_next = false;
  r.title = "Guide";
  return r;
}

// Only the text before the first '#' is compared. "guide?x=1#intro" is another page despite its
// equal fragment, while "guide#intro#more" is the same page with a longer fragment.
TEST(UpdateViewUrl, OnlyAFragmentChangeReplacesTheUrl) {
  struct Case {
    const char* what;
    std::string url;
    bool replaced;
    std::string after;
  };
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
    browser::ViewRecord view = guide();
    std::optional<std::string> out;
    EXPECT_EQ(browser::update_view_url(c.url, out, view), c.replaced);
    EXPECT_EQ(view.history.current, c.after);
    // The output is filled even when nothing was replaced, and then holds the old URL, not the one
    // passed in.
    EXPECT_EQ(out, c.after);
    EXPECT_EQ(view.title, "Guide");
    EXPECT_EQ(view.history.back, std::vector<std::string>{"https://docs.example/"}) << "a fragment is no new entry";
    EXPECT_FALSE(view.loading);
  }
}

TEST(UpdateViewUrl, SameUrlIgnoringFragment) {
  EXPECT_FALSE(browser::only_fragment_differs("a#x", "a#x"));
  EXPECT_FALSE(browser::only_fragment_differs("", ""));
  EXPECT_TRUE(browser::only_fragment_differs("a#x", "a#y"));
  // Gaining an empty fragment counts as a difference: the strings differ, yet both read "a" before
  // the '#'.
  EXPECT_TRUE(browser::only_fragment_differs("a", "a#"));
  EXPECT_FALSE(browser::only_fragment_differs("a#x", "b#x"));
}

TEST(UpdateViewTitle, OnlyAnotherTitleChangesTheView) {
  browser::ViewRecord view = guide();
  std::optional<std::string> out;
  EXPECT_FALSE(browser::update_view_title("Guide", out, view));
  EXPECT_EQ(view.title, "Guide");
  EXPECT_EQ(out, std::string(kPage));

  // Cleared so that the next check proves that this call filled it, not the one before.
  out.reset();
  EXPECT_TRUE(browser::update_view_title("Guide, part 2", out, view));
  EXPECT_EQ(view.title, "Guide, part 2");
  EXPECT_EQ(view.history.current, kPage);
  EXPECT_EQ(out, std::string(kPage));

  // An empty title is a title like any other and replaces the old one.
  EXPECT_TRUE(browser::update_view_title("", out, view));
  EXPECT_EQ(view.title, "");
}

// A load that starts moves the page it leaves onto the back list and sets loading; the finish
// clears loading.
TEST(NoteViewNavigation, RecordsTheLoadAndLeavesTheUrlWhereItLanded) {
  browser::ViewRecord view = guide();
  std::optional<std::string> out;
  EXPECT_TRUE(browser::note_view_navigation(false, "https://docs.example/next", out, view));
  EXPECT_EQ(out, std::string("https://docs.example/next"));
  EXPECT_TRUE(view.loading);
  EXPECT_EQ(view.history.back, (std::vector<std::string>{"https://docs.example/", std::string(kPage)}));

  // the load finished elsewhere (a redirect): the record's URL follows it
  EXPECT_TRUE(browser::note_view_navigation(true, "https://docs.example/elsewhere", out, view));
  EXPECT_EQ(out, std::string("https://docs.example/elsewhere"));
  EXPECT_FALSE(view.loading);
  // The redirect replaced "next" as the current URL without adding it to the back list, so a step
  // back skips the address that was never shown.
  EXPECT_EQ(view.history.back.size(), 2u);
}

}  // namespace
}  // namespace browser_views_test
