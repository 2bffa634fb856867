#include <core/Backtrace.hpp>

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vexmoor {
namespace core {
namespace backtrace {

// Outside the anonymous namespace and never inlined, so that this frame has a
// name of its own among the test executable's exported symbols.
__attribute__((noinline)) std::string backtraceFromNamedCaller()
{
   std::ostringstream os;
   printBacktrace(os);
   return os.str();
}

// The call goes through a pointer the compiler cannot see through, and the
// addition after it keeps it from being a tail call, so that even an
// optimised build keeps every level as a frame of its own.
int backtraceAtDepth(int depth, std::ostream& os);
int (*volatile s_pBacktraceAtDepth)(int, std::ostream&) = &backtraceAtDepth;

__attribute__((noinline)) int backtraceAtDepth(int depth, std::ostream& os)
{
   if (depth == 0)
   {
      printBacktrace(os);
      return 0;
   }
   return s_pBacktraceAtDepth(depth - 1, os) + 1;
}

namespace {

std::vector<std::string> lines(const std::string& text)
{
   std::vector<std::string> result;
   std::istringstream is(text);
   std::string line;
   while (std::getline(is, line))
      result.push_back(line);
   return result;
}

TEST(BacktraceTests, Demangle)
{
   struct Case
   {
      const char* name;
      const char* expected;
   };
   const Case cases[] = {
       {"_ZN3foo3barEv", "foo::bar()"},
       {"_ZN7vexmoor4core9backtrace14printBacktraceERSo",
        "vexmoor::core::backtrace::printBacktrace(std::ostream&)"},
       {"main", "main"},       // a plain C name
       {"_ZN3foo", "_ZN3foo"}, // cut short: invalid
       {"", ""},
   };
   for (const Case& c : cases)
      EXPECT_EQ(c.expected, demangle(c.name)) << c.name;
}

TEST(BacktraceTests, RewriteFrame)
{
   struct Case
   {
      const char* frame;
      const char* expected;
   };
   const Case cases[] = {
       // Number, module, address, mangled symbol, offset: only the symbol changes,
       // the runs of blanks (tabs included) stay as they were.
       {"3   core_tests                          0x000000010a2b3c4d _ZN3foo3barEi + 29",
        "3   core_tests                          0x000000010a2b3c4d foo::bar(int) + 29"},
       {"12\t\tlibx.so  0x1f  _ZN3foo3barEv", "12\t\tlibx.so  0x1f  foo::bar()"},
       // A symbol field that does not demangle leaves the frame as obtained.
       {"1   libc.so.6   0x00007f3a   main + 10", "1   libc.so.6   0x00007f3a   main + 10"},
       // With only two fields before it, a mangled name is not the symbol field.
       {"0   core_tests   _ZN3foo3barEv + 29", "0   core_tests   _ZN3foo3barEv + 29"},
       // The layout of the GNU C library begins with the module's path: unchanged.
       {"./core_tests(_ZN3foo3barEv+0x1d) [0x55d0c0ffee00]",
        "./core_tests(_ZN3foo3barEv+0x1d) [0x55d0c0ffee00]"},
       {"1x core_tests 0x1 _ZN3foo3barEv", "1x core_tests 0x1 _ZN3foo3barEv"},
       {"", ""},
   };
   for (const Case& c : cases)
      EXPECT_EQ(c.expected, rewriteFrame(c.frame)) << c.frame;
}

// The index of the frame line of printBacktrace itself. It is the first
// frame, unless a sanitizer's interceptor of backtrace() comes before it.
std::size_t printBacktraceFrame(const std::vector<std::string>& output)
{
   for (std::size_t i = 2; i < output.size() && i < 4; ++i)
   {
      if (output[i].find("printBacktrace") != std::string::npos)
         return i;
   }
   return output.size();
}

TEST(BacktraceTests, BeginsWithHeaderAndNamesTheCaller)
{
   const std::vector<std::string> output = lines(backtraceFromNamedCaller());

   ASSERT_GE(output.size(), 4u);
   EXPECT_EQ("Backtrace (most recent calls first):", output[0]);
   EXPECT_EQ("", output[1]);
   const std::size_t own = printBacktraceFrame(output);
   ASSERT_LT(own + 1, output.size()) << output[2];
   EXPECT_NE(std::string::npos, output[own + 1].find("backtraceFromNamedCaller"))
       << output[own + 1];
}

TEST(BacktraceTests, DeepStackIsCutAtHundredFrames)
{
   std::ostringstream os;
   backtraceAtDepth(150, os);
   const std::vector<std::string> output = lines(os.str());

   ASSERT_EQ(2u + 100u, output.size());
   const std::size_t own = printBacktraceFrame(output);
   ASSERT_LT(own, output.size()) << output[2];
   for (std::size_t i = own + 1; i < output.size(); ++i)
      EXPECT_NE(std::string::npos, output[i].find("backtraceAtDepth")) << output[i];
}

} // namespace
} // namespace backtrace
} // namespace core
} // namespace vexmoor
