// Entry point of kestrad-monitor. The service that it will run is not built
// yet: it says so and ends without pretending to listen.
#include <iostream>

int main(int, char**)
{
   std::cerr << "kestrad-monitor: the monitor service is not built yet; nothing to run." << std::endl;
   return 0;
}
