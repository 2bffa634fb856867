// A library preloaded into a daemon built with -finstrument-functions: while
// switched on (SIGRTMIN+1), it records every call that an instrumented
// function makes or takes, as (call site, callee) addresses; SIGRTMIN+2
// switches it off and writes them, with the load address of the program, to
// the file that ROAD_TRACE_OUT names. count_metric_road.py turns them into
// the (caller, callee) pairs of the project's functions. For counting a
// road, not for timing it.
#include <link.h>
#include <signal.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr std::size_t kMaxCalls = 1 << 20;
std::uintptr_t s_calls[kMaxCalls][2];
std::atomic<std::size_t> s_count{0};
volatile sig_atomic_t s_on = 0;

int programBase(dl_phdr_info* pInfo, std::size_t, void* pBase)
{
   // The first object is the program itself.
   *static_cast<std::uintptr_t*>(pBase) = pInfo->dlpi_addr;
   return 1;
}

void dump()
{
   const char* path = std::getenv("ROAD_TRACE_OUT");
   if (!path)
      return;
   std::FILE* pFile = std::fopen(path, "w");
   if (!pFile)
      return;
   std::uintptr_t base = 0;
   dl_iterate_phdr(programBase, &base);
   std::fprintf(pFile, "base %lx\n", static_cast<unsigned long>(base));
   const std::size_t count = s_count.load() < kMaxCalls ? s_count.load() : kMaxCalls;
   for (std::size_t i = 0; i < count; ++i)
      std::fprintf(pFile, "%lx %lx\n", static_cast<unsigned long>(s_calls[i][0]),
                   static_cast<unsigned long>(s_calls[i][1]));
   std::fclose(pFile);
}

void onSignal(int signal)
{
   if (signal == SIGRTMIN + 1)
   {
      s_count = 0;
      s_on = 1;
   }
   else
   {
      s_on = 0;
      dump();
   }
}

__attribute__((constructor)) void install()
{
   signal(SIGRTMIN + 1, onSignal);
   signal(SIGRTMIN + 2, onSignal);
}

} // anonymous namespace

extern "C" {

__attribute__((no_instrument_function)) void __cyg_profile_func_enter(void* pFunction,
                                                                      void* pCallSite)
{
   if (!s_on)
      return;
   const std::size_t i = s_count++;
   if (i < kMaxCalls)
   {
      s_calls[i][0] = reinterpret_cast<std::uintptr_t>(pCallSite);
      s_calls[i][1] = reinterpret_cast<std::uintptr_t>(pFunction);
   }
}

__attribute__((no_instrument_function)) void __cyg_profile_func_exit(void*, void*) {}
}
