#ifndef SOAK_TALLY_H
#define SOAK_TALLY_H

// The counts of the soak's runs, printed at the end: how many, how they were
// started, how they ended, and how each output ended them.

#include "run.h"

namespace soak {

void tally(const runner &field, int parallel);

} // namespace soak

#endif
