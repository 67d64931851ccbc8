// Prints, one per line, what this process was started with, for the tests of
// the spawn gate: "fds=0,1,2", "sigpipe=default|ignored|handled",
// "blocked=<count of blocked signals>", "session=<1 when it leads its session>",
// "group=<1 when it leads its process group>".
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main() {
  std::string fds;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(dir);
    while (const dirent* e = ::readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      if (std::atoi(e->d_name) == own) continue;
      if (!fds.empty()) fds += ',';
      fds += e->d_name;
    }
    ::closedir(dir);
  }
  struct sigaction action {};
  ::sigaction(SIGPIPE, nullptr, &action);
  const char* sigpipe = action.sa_handler == SIG_DFL ? "default" : action.sa_handler == SIG_IGN ? "ignored" : "handled";
  sigset_t mask;
  sigemptyset(&mask);
  ::sigprocmask(SIG_BLOCK, nullptr, &mask);
  int blocked = 0;
  for (int sig = 1; sig < NSIG; ++sig) blocked += sigismember(&mask, sig) == 1 ? 1 : 0;
  std::printf("fds=%s\nsigpipe=%s\nblocked=%d\nsession=%d\ngroup=%d\n", fds.c_str(), sigpipe, blocked,
              ::getsid(0) == ::getpid() ? 1 : 0, ::getpgrp() == ::getpid() ? 1 : 0);
  return 0;
}
