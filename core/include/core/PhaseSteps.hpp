// The one form of a lifecycle's allowed steps: a table of (from, to) pairs
// that reads like the drawing beside it, asked by the lifecycle's one moveTo
// before every change. A step outside the table is a fault of the file that
// owns the lifecycle: builds with assertions stop there, others log it and
// take the step all the same. One thread, the caller's.
#ifndef VEXMOOR_CORE_PHASE_STEPS_HPP
#define VEXMOOR_CORE_PHASE_STEPS_HPP

#include <algorithm>
#include <cstddef>
#include <iterator>

#include <core/Log.hpp>

namespace vexmoor {
namespace core {

template <typename Phase> struct PhaseStep
{
   Phase from;
   Phase to;
};

template <typename Phase, std::size_t N>
void checkStep(const PhaseStep<Phase> (&steps)[N], Phase from, Phase to, const char* lifecycle)
{
   const bool allowed =
       std::any_of(std::begin(steps), std::end(steps), [from, to](const PhaseStep<Phase>& step) {
          return step.from == from && step.to == to;
       });
   if (!allowed)
      reportStrayStep(lifecycle);
}

} // namespace core
} // namespace vexmoor

#endif
