// Writes one body home over a stamped workspace file (keeping the replaced
// file) and exits; the kill test of rehome_test ends it at random moments.
// Arguments: the workspace file, the file holding the body, the start time.
#include <fstream>
#include <iterator>
#include <string>

#include "agents-plugin/workspace_store/app_store/rehome.hpp"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  std::ifstream in(argv[2], std::ios::binary);
  const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto restored = store::rehome::restore(argv[1], body, store::rehome::Source{store::rehome::Source::Kind::catalog, "x"},
                                         std::stoull(argv[3]));
  return restored ? 0 : 1;
}
