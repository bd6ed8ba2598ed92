#include <iostream>

#include "tools/pack/pack.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return isp::pack::Run(args, std::cout, std::cerr);
}
