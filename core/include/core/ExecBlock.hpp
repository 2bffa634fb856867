// An ordered list of steps that each return an Error, run in order until the
// first failure; used to chain set-up actions into one fallible call. A plain
// copyable value with no locking: its steps run on the caller's thread.
#ifndef VEXMOOR_CORE_EXEC_BLOCK_HPP
#define VEXMOOR_CORE_EXEC_BLOCK_HPP

#include <vector>

#include <boost/function.hpp>

#include <core/Error.hpp>

namespace vexmoor {
namespace core {

class ExecBlock
{
public:
   using Step = boost::function<Error()>;

   // Appends a copy; returns the block so that calls can be chained.
   ExecBlock& add(Step step);

   // The first failing step's error, unchanged, or Success; the steps after a
   // failure do not run. An empty step throws boost::bad_function_call.
   Error execute() const;
   Error operator()() const { return execute(); }

private:
   std::vector<Step> steps_;
};

} // namespace core
} // namespace vexmoor

#endif
