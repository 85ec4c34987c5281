/*
 * Prints the broken precondition to standard error, then aborts the process.
 */
#include "shared/fixed_record.h"

#include <cstdio>
#include <cstdlib>

namespace cvwire {

void WireContractViolation(const char* what) {
    std::fprintf(stderr, "corvelmk wire format: %s\n", what);
    std::abort();
}

}  // namespace cvwire
