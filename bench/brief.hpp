#pragma once

#include <cstdlib>
#include <string_view>

// A brief pass (`make bench BRIEF=1`, and CI) runs every benchmark for a
// moment only, to show each program still runs to its end; its figures are
// not measurements. A benchmark that asks for a longer minimum time asks
// through here.
namespace bench_brief {

inline bool on() {
  const char* value = std::getenv("VANTORY_BENCH_BRIEF");
  return value != nullptr && *value != '\0' && std::string_view(value) != "0";
}

inline double min_time(double seconds) { return on() ? 0.001 : seconds; }

}  // namespace bench_brief
