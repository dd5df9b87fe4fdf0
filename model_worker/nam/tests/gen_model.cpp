// Writes the generated test models as `.nam` files: gen_model <case name> <output path>, or
// gen_model --list. The fixtures under fixtures/ were written by this program. An output
// path ending in ".namb" gets the model's binary twin in the native model worker's layout.
//
// The engine cases exercise the model engine's layer kinds; the native model worker plays
// only the A2 Nano shape among these, so that case comes first and is marked in --list:
// "a2_nano" (3 channels, what the installed runtime's native-nam-a2-nano-v1 plays).
#include <cstdio>
#include <fstream>
#include <iostream>

#include "cases.hpp"
#include "nam/a2/a2_gen.hpp"
#include "namb/namb_writer.hpp"

int main(int argc, char** argv) {
  std::vector<nam_test::ModelCase> cases{{"a2_nano", nam_test::a2_document(3, 7)}};
  const std::size_t worker_cases = cases.size();
  for (auto& c : nam_test::model_cases()) cases.push_back(std::move(c));
  if (argc == 2 && std::string(argv[1]) == "--list") {
    for (std::size_t i = 0; i < cases.size(); ++i) {
      std::printf("%s%s\n", cases[i].name.c_str(), i < worker_cases ? "  (the native model worker plays it)" : "");
    }
    return 0;
  }
  if (argc != 3) {
    std::fprintf(stderr, "usage: gen_model <case> <output.nam> | --list\n");
    return 2;
  }
  for (const auto& c : cases) {
    if (c.name == argv[1]) {
      const std::string path = argv[2];
      std::ofstream out(path, std::ios::binary);
      if (path.size() > 5 && path.compare(path.size() - 5, 5, ".namb") == 0) {
        const auto bytes = namb_test::write_for_worker(c.document);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
      } else {
        out << c.document.dump() << "\n";
      }
      return out ? 0 : 1;
    }
  }
  std::fprintf(stderr, "unknown case %s\n", argv[1]);
  return 2;
}
