#include "agents-plugin/clones/sides/remote_seed/origin_url.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace origin_url_test {

namespace {

TEST(OriginUrl, SplitHostPort) {
  struct Case {
    const char* text;
    const char* host;
    std::optional<std::string> port;
  };
  const Case cases[] = {
      {"[::1]:22", "[::1]", "22"},
      {"[::1]", "[::1]", std::nullopt},
      {"[::1]:", "[::1]", std::nullopt},
      {"[::1", "[::1", std::nullopt},  // no closing bracket: all of it
      {"host:2222", "host", "2222"},
      {"host:", "host", std::nullopt},  // a trailing colon is no port
      {"host", "host", std::nullopt},
      {"a:b:c", "a:b", "c"},  // the last colon
      {"host:ssh", "host", "ssh"},  // any text is a port
      {"", "", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(host::split_host_port(c.text), (host::HostPort{c.host, c.port})) << c.text;
  }
}

TEST(OriginUrl, CanonicalGitHost) {
  struct Case {
    const char* name;
    const char* canonical;
  };
  const Case cases[] = {
      {"github.com", "github.com"},
      {"gitlab.com", "gitlab.com"},
      {"bitbucket.org", "bitbucket.org"},
      {"github.com-work", "github.com"},
      {"github.com-", "github.com"},
      {"github.company", "github.company"},  // a prefix without "-" is another host
      {"xgithub.com", "xgithub.com"},
      {"GitHub.com", "GitHub.com"},
      {"example-host", "example-host"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(host::canonical_git_host(c.name), c.canonical) << c.name;
}

TEST(OriginUrl, NormalizeOriginUrl) {
  struct Case {
    const char* address;
    std::optional<std::string> normal;
  };
  const Case cases[] = {
      {"https://github.com/org/repo.git/", "git@github.com:org/repo.git"},
      {"https://github.com/org/repo.git//", "git@github.com:org/repo.git"},
      {"http://gitlab.com/org/repo", "git@gitlab.com:org/repo"},
      {"https://git.example.org/org/repo.git", "git@git.example.org:org/repo.git"},
      {"https://github.com:8443/org/repo.git", "https://github.com:8443/org/repo.git"},  // a port is kept
      {"  https://github.com:8443/org/repo.git \n", "https://github.com:8443/org/repo.git"},
      // No user name, token or password goes to the host.
      {"https://user:TOKEN@github.com/org/repo.git", "git@github.com:org/repo.git"},
      {"https://me@git.example.org/team/r.git", "git@git.example.org:team/r.git"},
      {"https://x-access-token:gh_p@ss@github.com/org/repo", "git@github.com:org/repo"},
      {"https://user:TOKEN@git.example.org:8443/team/r.git/", "https://git.example.org:8443/team/r.git/"},
      {"http://me@[::1]:8080/r.git", "http://[::1]:8080/r.git"},
      {"https://user:TOKEN@github.com", std::nullopt},
      {"ssh://me:secret@github.com:2222/org/repo.git", "ssh://me@github.com:2222/org/repo.git"},
      {"https://github.com", std::nullopt},  // no path
      {"https://", std::nullopt},
      {"ssh://git@github.com/org/repo.git", "git@github.com:org/repo.git"},
      {"ssh://me@github.com-work/org/repo.git", "git@github.com:org/repo.git"},  // the user is dropped
      {"ssh://git@github.com:2222/org/repo.git", "ssh://git@github.com:2222/org/repo.git"},
      {"ssh://github.com-work:2222/org/repo.git", "ssh://github.com:2222/org/repo.git"},
      {"ssh://git@[::1]:22/srv/r.git", "ssh://git@[::1]:22/srv/r.git"},
      {"ssh://git@github.com", std::nullopt},
      {"git@github.com-work:org/repo.git", "git@github.com:org/repo.git"},
      {"me@gitlab.com-personal:org/repo.git", "git@gitlab.com:org/repo.git"},
      {"git@github.com:org/repo.git", "git@github.com:org/repo.git"},
      {"deploy@github.com:org/repo.git", "deploy@github.com:org/repo.git"},  // already canonical: unchanged
      {"git@example-host:org/repo.git", "git@example-host:org/repo.git"},
      {"/srv/git/repo.git", "/srv/git/repo.git"},
      {"./a:b", "./a:b"},
      {"repo", "repo"},
      {"", std::nullopt},
      {" \t", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(remote_seed::normalize_origin_url(c.address), c.normal) << c.address;
}

}  // namespace

}  // namespace origin_url_test
