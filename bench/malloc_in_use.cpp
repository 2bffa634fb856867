// A library preloaded into a daemon by bench/run_chart_flood.sh: a thread
// of its own waits on the FIFO that MALLOC_IN_USE_FIFO names, and for each
// writer that opens and closes it writes one line to the FIFO of the same
// name with ".out" added: "in_use <bytes> free <bytes> mapped <bytes>",
// malloc's bytes in use (mallinfo2's uordblks and hblkhd), the bytes free in
// its heaps (fordblks) and those of blocks mapped on their own (hblkhd). The
// thread blocks every signal, so that the daemon's own signal handling sees
// no second thread. For measuring, not for production.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>

namespace {

// Plain arrays: set by the constructor below, which may run before the
// library's other static objects are made.
char s_fifo[4096];
char s_out[4096 + 4];

void* answer(void*)
{
   sigset_t all;
   sigfillset(&all);
   pthread_sigmask(SIG_BLOCK, &all, nullptr);
   for (;;)
   {
      // Blocks until a writer opens it, and reads until that writer closes.
      std::FILE* pIn = std::fopen(s_fifo, "r");
      if (!pIn)
         return nullptr;
      while (std::fgetc(pIn) != EOF)
      {}
      std::fclose(pIn);
      const struct mallinfo2 info = mallinfo2();
      std::FILE* pOut = std::fopen(s_out, "w");
      if (!pOut)
         return nullptr;
      std::fprintf(pOut, "in_use %zu free %zu mapped %zu\n", info.uordblks + info.hblkhd,
                   info.fordblks, info.hblkhd);
      std::fclose(pOut);
   }
}

__attribute__((constructor)) void start()
{
   const char* fifo = std::getenv("MALLOC_IN_USE_FIFO");
   if (!fifo || std::snprintf(s_fifo, sizeof(s_fifo), "%s", fifo) >= int(sizeof(s_fifo)))
      return;
   std::snprintf(s_out, sizeof(s_out), "%s.out", s_fifo);
   // Not passed on to the daemon's children.
   unsetenv("LD_PRELOAD");
   unsetenv("MALLOC_IN_USE_FIFO");
   pthread_t thread;
   if (pthread_create(&thread, nullptr, answer, nullptr) == 0)
      pthread_detach(thread);
}

} // anonymous namespace
