// Test support: the user's workspace file in a HOME of the test's own
// (store_testing::Home), written and read through the file codec, and its
// inode (a save replaces the file, so a new inode means a save).
#pragma once

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "agents-plugin/workspace_store/app_store/test_env.hpp"
#include "agents-plugin/workspace_store/workspace/records.hpp"
#include "agents-plugin/workspace_store/workspace_codec/codec.hpp"

namespace store_testing {

inline void write_workspace(const Home& home, const workspace::Workspace& ws) {
  auto text = workspace_codec::encode(ws);
  ASSERT_TRUE(text) << text.error();
  put(home.primary(), *text);
}

inline workspace::Workspace read_workspace(const Home& home) {
  const auto text = slurp(home.primary());
  EXPECT_TRUE(text);
  auto ws = workspace_codec::decode(text.value_or(""));
  EXPECT_TRUE(ws);
  return ws ? std::move(*ws) : workspace::Workspace{};
}

inline ino_t workspace_inode(const Home& home) {
  struct stat st {};
  return ::stat(home.primary().c_str(), &st) == 0 ? st.st_ino : 0;
}

}  // namespace store_testing
