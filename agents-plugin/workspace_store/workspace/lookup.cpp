/*
 * Searches the caller's record lists from front to back and gives a pointer or an index into them,
 * so the first of several equal ids wins and a miss is null or empty. Project and host look-ups
 * share one template, and the project of an agent is found by running the agent look-up over each
 * project's agents. Folder comparison walks two paths in step, one component at a time, and works
 * on the text alone without asking the file system.
 */
#include "agents-plugin/workspace_store/workspace/lookup.hpp"

#include <algorithm>

namespace workspace {

namespace {

template <class Record>
Record* first_with_id(std::span<Record> records, std::string_view id) {
  const auto it = std::find_if(records.begin(), records.end(), [id](const Record& r) { return r.id == id; });
  return it == records.end() ? nullptr : &*it;
}

// Steps through the components of a path: a leading "/" as one, then each
// non-empty name, skipping "." except as the very first component.
class Components {
 public:
  explicit Components(std::string_view path) : rest_(path) {}

  // The next component, or none at the end.
  std::optional<std::string_view> next() {
    // Only the first call can give "/" or "."; both branches leave `rest_` so that the loop goes
    // on with the names after it. "./a" gives "." then "a", but "a/./b" gives "a" then "b".
    if (first_) {
      first_ = false;
      if (rest_.starts_with('/')) {
        const auto name = rest_.find_first_not_of('/');
        // A path of slashes alone is used up here, so "//" gives "/" and then none, just as "/"
        // does.
        rest_.remove_prefix(name == std::string_view::npos ? rest_.size() : name);
        return std::string_view("/");
      }
      // The test asks for "." alone or "./", so names such as ".." and ".git" fall through to the
      // loop as ordinary components.
      if (rest_ == "." || rest_.starts_with("./")) {
        rest_.remove_prefix(1);
        return std::string_view(".");
      }
    }
    while (true) {
      const auto start = rest_.find_first_not_of('/');
      if (start == std::string_view::npos) return std::nullopt;
      rest_.remove_prefix(start);
      const auto end = std::min(rest_.find('/'), rest_.size());
      const std::string_view part = rest_.substr(0, end);
      rest_.remove_prefix(end);
      if (part != ".") return part;
    }
  }

 private:
  std::string_view rest_;
  bool first_ = true;
};

}  // namespace

const Project* find_project(std::span<const Project> projects, std::string_view id) {
  return first_with_id(projects, id);
}
Project* find_project(std::span<Project> projects, std::string_view id) { return first_with_id(projects, id); }
const Host* find_host(std::span<const Host> hosts, std::string_view id) { return first_with_id(hosts, id); }
Host* find_host(std::span<Host> hosts, std::string_view id) { return first_with_id(hosts, id); }

const Project* project_of_agent(std::span<const Project> projects, std::string_view agent_id) {
  const auto it = std::find_if(projects.begin(), projects.end(),
                               [agent_id](const Project& p) { return agent_position(p.agents, agent_id).has_value(); });
  return it == projects.end() ? nullptr : &*it;
}

std::optional<std::size_t> agent_position(std::span<const Agent> agents, std::string_view id) {
  const auto it = std::find_if(agents.begin(), agents.end(), [id](const Agent& a) { return a.id == id; });
  if (it == agents.end()) return std::nullopt;
  return static_cast<std::size_t>(it - agents.begin());
}

bool same_folder(std::string_view a, std::string_view b) {
  Components ca(a), cb(b);
  while (true) {
    const auto x = ca.next();
    const auto y = cb.next();
    // An ended path gives none, which differs from every component: "/a/b" against "/a/b/c" fails
    // at the fourth step, none against "c".
    if (x != y) return false;
    // Both values are equal here, so one empty value means both paths ended together.
    if (!x) return true;
  }
}

bool other_project_uses_folder(std::span<const Project> projects, std::string_view project_id,
                               std::string_view folder) {
  return std::any_of(projects.begin(), projects.end(), [&](const Project& p) {
    return p.id != project_id && same_folder(p.path, folder);
  });
}

}  // namespace workspace
