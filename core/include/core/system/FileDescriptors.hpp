// Closing inherited descriptors and putting /dev/null behind the standard
// ones: what a freshly forked child does before it runs a program, and what a
// daemon does when it leaves its terminal. The descriptor table is
// process-wide; callers are the process's only thread (a forked child).
#ifndef VEXMOOR_CORE_SYSTEM_FILE_DESCRIPTORS_HPP
#define VEXMOOR_CORE_SYSTEM_FILE_DESCRIPTORS_HPP

#include <cstddef>

#include <core/Error.hpp>

namespace vexmoor {
namespace core {
namespace system {

// Close every descriptor from 0 (or 3) upwards. Safe in a forked child: no
// allocation unless something fails. A descriptor that will not close does not
// stop the others from closing; the first such failure is the result.
Error closeAllFileDescriptors();
Error closeNonStdFileDescriptors();

// How many descriptors the process has open, as /proc/self/fd lists them
// (the one used to read the list not counted); 0 when it cannot be read.
std::size_t openDescriptorCount();

// Closes 0, 1 and 2, ignoring each result.
void closeStdFileDescriptors();

// Opens /dev/null and duplicates it twice. A new descriptor takes the lowest
// free number, so with 0, 1 and 2 closed before these become 0, 1 and 2.
// Each failure is logged and the rest still runs.
void attachStdFileDescriptorsToDevNull();

// Both of the above, then the standard streams are synchronised with the C
// library's again.
void setStandardStreamsToDevNull();

} // namespace system
} // namespace core
} // namespace vexmoor

#endif
