// What the tests of the switch commands share: a store whose write guard can
// never be had, and counting a text's occurrences.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agents-plugin/workspace_store/app_store/store.hpp"

namespace switch_test {

// A store whose write guard can never be had; reads go to `inner`.
class NoWrites final : public store::Backend {
 public:
  explicit NoWrites(store::Backend& inner) : inner_(inner) {}
  store::WorkspaceCell& workspace_cell() override { return inner_.workspace_cell(); }
  store::Result<store::Guard> lock_for_write() override {
    return std::unexpected(store::Error{"workspaceReadOnly", "the disk said no"});
  }
  workspace::Workspace read_through() override { return inner_.read_through(); }
  std::expected<std::optional<workspace::Workspace>, std::string> persisted() override { return inner_.persisted(); }
  std::unique_ptr<store::Store> to_store() const override { return inner_.to_store(); }

 private:
  store::Backend& inner_;
};

inline std::size_t count_of(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace switch_test
