// Accounts for the tests of users, credentials and process owners: a second
// account made with useradd for the life of a test suite and removed with
// userdel, the fixture of such a suite, and an id that no account has. Only
// root can make an account; elsewhere the tests that need one are skipped.
#ifndef VEXMOOR_CORE_SYSTEM_TESTS_THROWAWAY_USER_HPP
#define VEXMOOR_CORE_SYSTEM_TESTS_THROWAWAY_USER_HPP

#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport.hpp"

namespace vexmoor {
namespace test {

// An id that no account has.
inline uid_t unusedUserId()
{
   uid_t id = 4000000000u;
   while (::getpwuid(id))
      --id;
   return id;
}

class ThrowawayUser
{
public:
   ThrowawayUser() : name_("kestrad-test-" + std::to_string(::getpid()))
   {
      if (::geteuid() != 0)
      {
         skipReason_ = "needs root to create a throwaway account with useradd";
         return;
      }
      // A crashed earlier run with the same process id may have left it.
      if (::getpwnam(name_.c_str()))
         run({"/usr/sbin/userdel", "--force", name_});
      // Test processes running side by side contend for the lock of the
      // account files, which useradd does not wait for.
      for (int attempt = 0; attempt < 50 && !created_; ++attempt)
      {
         if (attempt > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
         created_ = run({"/usr/sbin/useradd", "--no-create-home", "--user-group", "--shell",
                         "/usr/sbin/nologin", name_}) == 0;
      }
      struct passwd* pEntry = created_ ? ::getpwnam(name_.c_str()) : nullptr;
      if (!pEntry)
      {
         skipReason_ = "useradd could not create the account " + name_;
         return;
      }
      uid_ = pEntry->pw_uid;
      gid_ = pEntry->pw_gid;
   }

   ~ThrowawayUser()
   {
      if (!created_)
         return;
      for (int attempt = 0; attempt < 50; ++attempt)
      {
         if (attempt > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
         if (run({"/usr/sbin/userdel", "--force", name_}) == 0)
            return;
      }
   }

   ThrowawayUser(const ThrowawayUser&) = delete;
   ThrowawayUser& operator=(const ThrowawayUser&) = delete;

   bool available() const { return skipReason_.empty(); }
   const std::string& skipReason() const { return skipReason_; }
   const std::string& name() const { return name_; }
   uid_t uid() const { return uid_; }
   gid_t gid() const { return gid_; }

   // In a forked child: become this user for good.
   bool becomeInChild() const { return becomeUser(uid_, gid_); }

private:
   // How the program ended (as waitForExit tells); no shell is involved.
   static int run(const std::vector<std::string>& args)
   {
      std::vector<char*> argv;
      for (const std::string& arg : args)
         argv.push_back(const_cast<char*>(arg.c_str()));
      argv.push_back(nullptr);

      const pid_t pid = ::fork();
      if (pid < 0)
         return -1;
      if (pid == 0)
      {
         ::execv(argv[0], argv.data());
         ::_exit(127);
      }
      return waitForExit(pid);
   }

   std::string name_;
   std::string skipReason_;
   bool created_ = false;
   uid_t uid_ = 0;
   gid_t gid_ = 0;
};

// The fixture of a suite whose tests share one throwaway account, made before
// the first test and removed after the last; each test is skipped where the
// account cannot be made. Base is the fixture that the suite builds on.
template <typename Base = ::testing::Test> class ThrowawayUserTest : public Base
{
protected:
   static void SetUpTestSuite() { s_pUser.reset(new ThrowawayUser()); }
   static void TearDownTestSuite() { s_pUser.reset(); }
   void SetUp() override
   {
      if (!s_pUser->available())
         GTEST_SKIP() << s_pUser->skipReason();
      Base::SetUp();
   }

   static std::unique_ptr<ThrowawayUser> s_pUser;
};

template <typename Base> std::unique_ptr<ThrowawayUser> ThrowawayUserTest<Base>::s_pUser;

} // namespace test
} // namespace vexmoor

#endif
