// The popup registry: forgetting a label removes each of its entries and
// keeps the others in order.
#include "agents-plugin/agent_browser/popups/popups.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace popups_testing {

using browser::PopupEntry;

TEST(PopupRegistry, ForgetRemovesEveryEntryOfTheLabel) {
  browser::remember_popup("popup-1", "a1");
  browser::remember_popup("popup-2", "a2");
  browser::remember_popup("popup-1", "a3");  // the same label twice
  browser::remember_popup("popup-3", "a1");
  browser::forget_popup_label("popup-1");
  EXPECT_EQ(browser::popup_entries(), (std::vector<PopupEntry>{{"popup-2", "a2"}, {"popup-3", "a1"}}));
  browser::forget_popup_label("popup-9");  // no such label: nothing changes
  browser::forget_popup_label("popup");    // a prefix is another label
  EXPECT_EQ(browser::popup_entries().size(), 2u);

  // Adds and removes from several threads leave nothing behind.
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      const std::string label = "popup-t" + std::to_string(t);
      for (int i = 0; i < 200; ++i) {
        browser::remember_popup(label, "a");
        browser::forget_popup_label(label);
      }
    });
  }
  threads.clear();
  browser::forget_popup_label("popup-2");
  browser::forget_popup_label("popup-3");
  EXPECT_TRUE(browser::popup_entries().empty());
}

}  // namespace popups_testing
