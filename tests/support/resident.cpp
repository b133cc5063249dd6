/*
 * Reads the process's resident memory from procfs, and gives tests an allocation load to measure
 * with it.
 */
#include "support/resident.h"

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace ondrel::testing {

std::size_t resident_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // The kernel reports kB, so "VmRSS: 2048 kB" gives 2097152; stoull skips the blanks and stops
    // at the unit.
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

void build_and_free(std::size_t bytes) {
  constexpr std::size_t kBlock = 1u << 20;
  std::vector<std::unique_ptr<char[]>> blocks;
  // A remainder below one block is dropped.
  for (std::size_t i = 0; i < bytes / kBlock; ++i) {
    blocks.push_back(std::make_unique<char[]>(kBlock));
    std::memset(blocks.back().get(), 1, kBlock);
  }
}

}  // namespace ondrel::testing
