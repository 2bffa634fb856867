/*
 * Runs the added steps in insertion order and stops at the first failing one, returning its error;
 * with no steps, or none failing, returns Success.
 */
#include <core/ExecBlock.hpp>

#include <utility>

namespace vexmoor {
namespace core {

ExecBlock& ExecBlock::add(Step step)
{
   steps_.push_back(std::move(step));
   return *this;
}

Error ExecBlock::execute() const
{
   for (const Step& step : steps_)
   {
      Error error = step();
      if (error.isError())
         return error;
   }
   return Success();
}

} // namespace core
} // namespace vexmoor
