#include "agents-plugin/clones/sides/remote_seed/origin_url.hpp"

namespace host {

std::string canonical_git_host(std::string_view name) {
  for (const std::string_view known : kKnownGitHosts) {
    if (name == known) return std::string(known);
    if (name.size() > known.size() && name.starts_with(known) && name[known.size()] == '-') return std::string(known);
  }
  return std::string(name);
}

HostPort split_host_port(std::string_view text) {
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return {std::string(text), std::nullopt};
    HostPort out{std::string(text.substr(0, close + 1)), std::nullopt};
    const std::string_view rest = text.substr(close + 1);
    if (rest.size() > 1 && rest.front() == ':') out.port = std::string(rest.substr(1));
    return out;
  }
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return {std::string(text), std::nullopt};
  HostPort out{std::string(text.substr(0, colon)), std::nullopt};
  if (colon + 1 < text.size()) out.port = std::string(text.substr(colon + 1));
  return out;
}

}  // namespace host

namespace remote_seed {

namespace {

std::string_view ou_trim(std::string_view s) {
  constexpr std::string_view kBlank = " \t\r\n\v\f";
  const auto first = s.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlank) - first + 1);
}

std::string ou_short_form(std::string_view host, std::string_view path) {
  return "git@" + host::canonical_git_host(host) + ":" + std::string(path);
}

}  // namespace

std::optional<std::string> normalize_origin_url(std::string_view address) {
  const std::string_view a = ou_trim(address);
  if (a.empty()) return std::nullopt;
  for (const std::string_view scheme : {std::string_view("https://"), std::string_view("http://")}) {
    if (!a.starts_with(scheme)) continue;
    const std::string_view rest = a.substr(scheme.size());
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    // A user name or token before the host stays on this computer: the host
    // reaches the service with its own key or credentials.
    std::string_view host_part = rest.substr(0, slash);
    if (const auto at = host_part.rfind('@'); at != std::string_view::npos) host_part = host_part.substr(at + 1);
    std::string_view path = rest.substr(slash + 1);
    if (host::split_host_port(host_part).port) {
      std::string out(scheme);
      out += host_part;
      out += '/';
      out += path;
      return out;
    }
    while (path.ends_with('/')) path.remove_suffix(1);
    return ou_short_form(host_part, path);
  }
  constexpr std::string_view kSsh = "ssh://";
  if (a.starts_with(kSsh)) {
    const std::string_view rest = a.substr(kSsh.size());
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view authority = rest.substr(0, slash);
    const std::string_view path = rest.substr(slash + 1);
    std::optional<std::string_view> user;
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
      user = authority.substr(0, at);
      user = user->substr(0, user->find(':'));  // a password is never sent on
      authority = authority.substr(at + 1);
    }
    const host::HostPort hp = host::split_host_port(authority);
    if (hp.port) {
      std::string out(kSsh);
      if (user) {
        out += *user;
        out += '@';
      }
      out += host::canonical_git_host(hp.host) + ":" + *hp.port + "/" + std::string(path);
      return out;
    }
    return ou_short_form(hp.host, path);
  }
  const auto colon = a.find(':');
  if (colon == std::string_view::npos) return std::string(a);
  std::string_view host_part = a.substr(0, colon);
  if (host_part.find('/') != std::string_view::npos) return std::string(a);  // a local path
  if (const auto at = host_part.rfind('@'); at != std::string_view::npos) host_part = host_part.substr(at + 1);
  if (host::canonical_git_host(host_part) == host_part) return std::string(a);
  return ou_short_form(host_part, a.substr(colon + 1));
}

}  // namespace remote_seed
