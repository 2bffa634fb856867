#include <core/Backtrace.hpp>

#include <cstdlib>
#include <memory>
#include <ostream>
#include <stdexcept>

#include <cxxabi.h>
#include <execinfo.h>

#include <boost/regex.hpp>

namespace vexmoor {
namespace core {
namespace backtrace {

namespace {

const int kMaxFrames = 100;

struct FreeDeleter
{
   void operator()(void* p) const { std::free(p); }
};

// Frame number, two fields, the symbol field and the rest, with the runs of
// blanks between them captured so that the frame can be rebuilt exactly.
boost::regex framePattern()
{
   return boost::regex(std::string("(\\d+)") + "(\\s+)" + "([^\\s]+)" + "(\\s+)" + "([^\\s]+)" +
                       "(\\s+)" + "([^\\s]+)" + "(.*)");
}

std::string rewriteFrame(const std::string& frame, const boost::regex& pattern)
{
   boost::smatch match;
   try
   {
      if (!boost::regex_match(frame, match, pattern))
         return frame;
   }
   catch (const std::runtime_error&)
   {
      // Boost gives up on a match that grows too complex; the frame as
      // obtained is still the best text there is.
      return frame;
   }

   std::string rewritten;
   for (int group = 1; group <= 6; ++group)
      rewritten += match.str(group);
   rewritten += demangle(match.str(7));
   rewritten += match.str(8);
   return rewritten;
}

} // anonymous namespace

std::string demangle(const std::string& name)
{
   int status = 0;
   std::unique_ptr<char, FreeDeleter> pDemangled(
       abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status));
   if (status != 0 || !pDemangled)
      return name;
   return std::string(pDemangled.get());
}

std::string rewriteFrame(const std::string& frame)
{
   return rewriteFrame(frame, framePattern());
}

void printBacktrace(std::ostream& os)
{
   os << "Backtrace (most recent calls first):" << std::endl << std::endl;

   void* addresses[kMaxFrames];
   int count = ::backtrace(addresses, kMaxFrames);
   // One block from malloc holds the array and all its texts.
   std::unique_ptr<char*, FreeDeleter> pSymbols(::backtrace_symbols(addresses, count));
   if (!pSymbols)
   {
      // Without memory for the symbol texts the bare return addresses are
      // still worth having.
      for (int i = 0; i < count; ++i)
         os << addresses[i] << std::endl;
      return;
   }

   const boost::regex pattern = framePattern();
   for (int i = 0; i < count; ++i)
      os << rewriteFrame(pSymbols.get()[i], pattern) << std::endl;
}

} // namespace backtrace
} // namespace core
} // namespace vexmoor
