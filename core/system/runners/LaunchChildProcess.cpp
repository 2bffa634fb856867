#include <core/system/runners/LaunchChildProcess.hpp>

#include <cerrno>
#include <memory>
#include <vector>

#include <unistd.h>

#include <core/Log.hpp>
#include <core/ProcessEnvironment.hpp>
#include <core/system/FileDescriptors.hpp>
#include <core/system/PosixCall.hpp>
#include <core/system/Process.hpp>
#include <core/system/Signals.hpp>
#include <core/system/runners/Privileges.hpp>

#include "RunnerChildProcessImpl.hpp"

namespace vexmoor {
namespace core {
namespace system {

namespace {

std::vector<std::string> argumentList(const std::string& path, const EnvironmentList& args)
{
   std::vector<std::string> list{path};
   for (const auto& arg : args)
   {
      list.push_back(arg.first);
      if (!arg.second.empty())
         list.push_back(arg.second);
   }
   return list;
}

// The few variables a program needs to know where and as whom it runs; the
// rest of the parent's environment is not handed on.
EnvironmentList baseEnvironment(const user::User& account)
{
   EnvironmentList environment;
   for (const char* name : {"PATH", "MANPATH", "LANG"})
   {
      std::string value = system::getenv(name);
      if (!value.empty())
         system::setenv(&environment, name, value);
   }
   system::setenv(&environment, "USER", account.username);
   system::setenv(&environment, "LOGNAME", account.username);
   system::setenv(&environment, "HOME", account.homeDirectory);
   std::string shell = system::getenv("SHELL");
   if (!shell.empty())
      system::setenv(&environment, "SHELL", shell);
   return environment;
}

// Every set-up step is required: the program must not run half set up.
void exitOnError(const Error& error)
{
   if (!error)
      return;
   log::logError(error, ERROR_LOCATION);
   // Not exit: the parent's atexit handlers and stdio buffers are not ours.
   ::_exit(1);
}

// The new process from the fork to exec; every way out ends it.
[[noreturn]] void runChild(const std::string& path, const std::string& runAsUser,
                           ProcessConfig* pConfig, const ProcessConfigFilter& configFilter,
                           const EnvironmentList& preparedArgs, const ProcessArgs& argv)
{
   try
   {
      exitOnError(posixCall<int>([] { return ::setpgid(0, 0); }, ERROR_LOCATION));

      if (!runAsUser.empty())
      {
         // Limits are applied with the saved (privileged) identity, so that
         // they may be raised as well as lowered, and before the drop.
         exitOnError(restorePriv());
         setProcessLimits(pConfig->limits);
         exitOnError(permanentlyDropPriv(runAsUser));
      }

      // The handlers copied from this process go before the mask lets any
      // signal through to them.
      impl::useDefaultSignalActions();
      exitOnError(clearSignalMask());

      user::User account;
      exitOnError(user::currentUser(&account));

      exitOnError(closeNonStdFileDescriptors());

      switch (pConfig->standardStreams)
      {
      case StandardStreamsClosed:
         closeStdFileDescriptors();
         break;
      case StandardStreamsToDevNull:
         closeStdFileDescriptors();
         attachStdFileDescriptorsToDevNull();
         break;
      default:
         break;
      }

      EnvironmentList environment = baseEnvironment(account);
      if (configFilter)
         configFilter(account, pConfig);
      for (const auto& variable : pConfig->environment)
         system::setenv(&environment, variable.first, variable.second);

      std::vector<std::string> entries;
      entries.reserve(environment.size());
      for (const auto& variable : environment)
         entries.push_back(variable.first + "=" + variable.second);
      ProcessArgs envp(entries);
      char* emptyEnvironment[] = {nullptr};

      // The arguments were made before the fork; only a filter that changed
      // them makes the child build them again.
      std::unique_ptr<ProcessArgs> pFilteredArgv;
      if (pConfig->args != preparedArgs)
         pFilteredArgv.reset(new ProcessArgs(argumentList(path, pConfig->args)));
      const ProcessArgs& finalArgv = pFilteredArgv ? *pFilteredArgv : argv;

      ::execve(path.c_str(), finalArgv.args(), envp.args() ? envp.args() : emptyEnvironment);

      Error error = systemError(errno, ERROR_LOCATION);
      error.addProperty("child-path", path);
      log::logError(error, ERROR_LOCATION);
   }
   catch (...)
   {
      log::logCurrentException(ERROR_LOCATION);
   }
   ::_exit(1);
}

} // anonymous namespace

Error launchChildProcess(const std::string& path, const std::string& runAsUser,
                         ProcessConfig config, const ProcessConfigFilter& configFilter,
                         PidType* pProcessId)
{
   // Made before the fork: in the child of a threaded parent another
   // thread may have held the allocator's lock at the moment of the fork.
   const EnvironmentList preparedArgs = config.args;
   const ProcessArgs argv(argumentList(path, preparedArgs));

   pid_t pid = -1;
   Error error = impl::forkHoldingSignals([] { return ::fork(); }, &pid);
   if (error)
   {
      error.addProperty("commmand", path);
      return error;
   }
   if (pid == 0)
      runChild(path, runAsUser, &config, configFilter, preparedArgs, argv);

   if (pProcessId)
      *pProcessId = pid;
   return Success();
}

} // namespace system
} // namespace core
} // namespace vexmoor
