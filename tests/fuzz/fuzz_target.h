#pragma once
// What every harness in this folder defines. A harness is one .cpp file with both
// functions; it is linked either with libFuzzer (clang, BRINVALE_FUZZ=ON) or with
// replay_main.cpp, which ctest runs as a bounded, deterministic regression test.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Runs one input. Returns 0; a fault is a crash, a sanitizer report or an abort()
// from a broken property (see fuzzCheck).
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

// The starting inputs, made by the tests' own builders, never copied from real books:
// the campaign and the replay both begin from them.
std::vector<std::string> fuzzSeeds();

namespace fuzz {

// A property every input must keep; on failure prints what and aborts, so that
// libFuzzer saves the input and the replay driver names it.
void check(bool holds, const char* what);

} // namespace fuzz
