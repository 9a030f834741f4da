// The broken-invariant report of the fuzzer programs.
#include "fuzz_target.h"

#include <cstdio>
#include <cstdlib>

namespace cddb::fuzz {

void Fail(const char *condition, const char *file, int line) {
    std::fprintf(stderr, "%s:%d: invariant broken: %s\n", file, line, condition);
    std::abort();
}

} // namespace cddb::fuzz
