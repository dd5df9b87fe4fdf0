// Writes the generated test models as `.nam` files: gen_model <case name> <output path>, or
// gen_model --list. The fixtures under fixtures/ were written by this program.
#include <cstdio>
#include <fstream>
#include <iostream>

#include "cases.hpp"

int main(int argc, char** argv) {
  const auto cases = nam_test::model_cases();
  if (argc == 2 && std::string(argv[1]) == "--list") {
    for (const auto& c : cases) std::printf("%s\n", c.name.c_str());
    return 0;
  }
  if (argc != 3) {
    std::fprintf(stderr, "usage: gen_model <case> <output.nam> | --list\n");
    return 2;
  }
  for (const auto& c : cases) {
    if (c.name == argv[1]) {
      std::ofstream out(argv[2]);
      out << c.document.dump() << "\n";
      return out ? 0 : 1;
    }
  }
  std::fprintf(stderr, "unknown case %s\n", argv[1]);
  return 2;
}
