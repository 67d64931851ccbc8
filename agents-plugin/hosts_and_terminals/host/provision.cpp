/*
 * Turns a provisioning run's output into the steps it reported, in order. The reader first builds
 * the one text that depends on the git host, then accepts a tagged line only if the rest equals
 * that text or a fixed one.
 */
#include "agents-plugin/hosts_and_terminals/host/provision.hpp"

#include "kit/utf8.hpp"

namespace host {

std::string settling_host_key_step(std::string_view git_host) {
  constexpr std::string_view kSlot = "{git-host}";
  const std::size_t at = kSettlingHostKeyStep.find(kSlot);
  std::string out(kSettlingHostKeyStep.substr(0, at));
  out += git_host;
  out += kSettlingHostKeyStep.substr(at + kSlot.size());
  return out;
}

std::vector<std::string> provision_steps(std::string_view output, std::string_view git_host) {
  const std::string settling = settling_host_key_step(git_host);
  std::vector<std::string> out;
  while (!output.empty()) {
    const std::size_t nl = output.find('\n');
    const std::string_view line = kit::trim_white_space(output.substr(0, nl));
    // A last line without a newline empties the output, which ends the loop.
    output = nl == std::string_view::npos ? std::string_view{} : output.substr(nl + 1);
    if (!line.starts_with(kProvisionTag)) continue;
    const std::string_view step = line.substr(kProvisionTag.size());
    bool known = step == settling;
    for (const auto s : kProvisionSteps) known = known || step == s;
    if (known) out.emplace_back(step);
  }
  return out;
}

}  // namespace host
