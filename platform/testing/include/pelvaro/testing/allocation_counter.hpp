// Counts the global allocations a piece of code makes. Linking this library replaces the global allocation
// functions of the whole test program; they count only between start and stop.
#pragma once

namespace pelvaro::testing {

void start_counting_allocations();
// Allocations since the matching start.
int stop_counting_allocations();

}  // namespace pelvaro::testing
