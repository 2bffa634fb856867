#include <monitor/EventDatabase.hpp>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <core/FileSerializer.hpp>

#include "TestSupport.hpp"

namespace vexmoor {
namespace monitor {
namespace {

using core::FilePath;
using test::TempDir;

constexpr std::uint64_t kRecord = sizeof(Event);

Event eventNumbered(int n)
{
   return Event(kEventScopeSession, kEventSessionStart, "event " + std::to_string(n), "user", n,
                boost::posix_time::from_time_t(1700000000 + n));
}

// The pids of the events in visiting order.
std::vector<int> visitedPids(EventDatabase& database)
{
   std::vector<int> pids;
   database.query([&pids](const Event& event) {
      pids.push_back(event.pid);
      return true;
   });
   return pids;
}

std::uint64_t fileSize(const std::string& path)
{
   return boost::filesystem::file_size(path);
}

class EventDatabaseTest : public ::testing::Test
{
protected:
   TempDir dir;
   EventDatabase database{FilePath(dir.path())};
   const std::string current = dir.file("events_v2");
   const std::string rotated = dir.file("events_v2_rotated");
};

TEST_F(EventDatabaseTest, FirstInsertCreatesTheFileWithOneRecord)
{
   const Event event = eventNumbered(1);
   ASSERT_FALSE(database.insert(event));

   std::ifstream in(current, std::ios::binary);
   const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
   ASSERT_EQ(kRecord, bytes.size());
   EXPECT_EQ(0, std::memcmp(bytes.data(), &event, kRecord));
   EXPECT_FALSE(boost::filesystem::exists(rotated));
}

TEST_F(EventDatabaseTest, RotatesOnlyAFileLargerThanTenMiB)
{
   // The largest whole number of records that is not above the limit.
   const std::uint64_t atLimit = kEventFileRotationBytes / kRecord * kRecord;
   std::ofstream(current).close();
   boost::filesystem::resize_file(current, atLimit);

   ASSERT_FALSE(database.insert(eventNumbered(1)));
   EXPECT_EQ(atLimit + kRecord, fileSize(current));
   EXPECT_GT(atLimit + kRecord, kEventFileRotationBytes);
   EXPECT_FALSE(boost::filesystem::exists(rotated));

   ASSERT_FALSE(database.insert(eventNumbered(2)));
   EXPECT_EQ(atLimit + kRecord, fileSize(rotated));
   EXPECT_EQ(kRecord, fileSize(current));
   const std::vector<int> pids = visitedPids(database);
   ASSERT_EQ(atLimit / kRecord + 2, pids.size());
   EXPECT_EQ(2, pids[0]);
   EXPECT_EQ(1, pids[1]);

   // A second rotation replaces the older generation.
   boost::filesystem::resize_file(current, kEventFileRotationBytes + kRecord);
   ASSERT_FALSE(database.insert(eventNumbered(3)));
   EXPECT_EQ(kEventFileRotationBytes + kRecord, fileSize(rotated));
   EXPECT_EQ(kRecord, fileSize(current));
}

TEST_F(EventDatabaseTest, VisitsNewestFirstAcrossBothGenerations)
{
   ASSERT_FALSE(core::appendStructToFile(FilePath(rotated), eventNumbered(1)));
   ASSERT_FALSE(core::appendStructToFile(FilePath(rotated), eventNumbered(2)));
   ASSERT_FALSE(database.insert(eventNumbered(3)));
   ASSERT_FALSE(database.insert(eventNumbered(4)));

   EXPECT_EQ((std::vector<int>{4, 3, 2, 1}), visitedPids(database));

   int calls = 0;
   database.query([&calls](const Event&) {
      ++calls;
      return false;
   });
   EXPECT_EQ(1, calls);

   // Loaded once: a later insert shows only after a reload.
   ASSERT_FALSE(database.insert(eventNumbered(5)));
   EXPECT_EQ((std::vector<int>{4, 3, 2, 1}), visitedPids(database));
   database.reload();
   EXPECT_EQ((std::vector<int>{5, 4, 3, 2, 1}), visitedPids(database));
}

TEST_F(EventDatabaseTest, NoEventsMeansNoVisit)
{
   int calls = 0;
   database.query([&calls](const Event&) {
      ++calls;
      return true;
   });
   EXPECT_EQ(0, calls);
}

TEST_F(EventDatabaseTest, ATornTailIsIgnoredWhenLoading)
{
   ASSERT_FALSE(database.insert(eventNumbered(1)));
   ASSERT_FALSE(database.insert(eventNumbered(2)));
   {
      std::ofstream out(current, std::ios::binary | std::ios::app);
      out << std::string(42, 'x');
   }
   ASSERT_EQ(250u, fileSize(current));
   EXPECT_EQ((std::vector<int>{2, 1}), visitedPids(database));
}

TEST_F(EventDatabaseTest, FailedAppendIsReturnedAndCreatesNothing)
{
   EventDatabase missing(FilePath(dir.file("missing")));
   const core::Error error = missing.insert(eventNumbered(1));
   ASSERT_TRUE(error);
   EXPECT_EQ(ENOENT, error.code().value());
   EXPECT_FALSE(boost::filesystem::exists(dir.file("missing")));

   // Something in the way of the file.
   boost::filesystem::create_directory(current);
   EXPECT_TRUE(database.insert(eventNumbered(1)));
   boost::filesystem::remove(current);

   // A full disk is told as what it is, with the file.
   ASSERT_EQ(0, ::symlink("/dev/full", current.c_str()));
   const core::Error full = database.insert(eventNumbered(1));
   EXPECT_EQ(ENOSPC, full.code().value()) << full.summary();
   EXPECT_EQ(current, full.getProperty("path"));
}

// The file's bytes, or "missing".
std::string bytesOf(const std::string& path)
{
   if (!boost::filesystem::exists(path))
      return "missing";
   std::ifstream in(path, std::ios::binary);
   return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// An event taken back leaves the files as an event never posted would have:
// the current file cut back to where its record began, even when the insert
// had cut a torn piece first or rotated the file just before.
TEST_F(EventDatabaseTest, ATakenBackEventLeavesTheFilesAsTheyWould)
{
   std::string twoRecords;
   for (int n : {1, 2})
   {
      const Event event = eventNumbered(n);
      twoRecords.append(reinterpret_cast<const char*>(&event), kRecord);
   }
   const std::string oneFullGeneration(kEventFileRotationBytes / kRecord * kRecord + kRecord, '\0');
   const struct
   {
      const char* name;
      // The current file before the insert; "missing" for none.
      std::string before;
      std::string currentAfter;
      std::string rotatedAfter;
   } cases[] = {
       {"no file yet", "missing", "", "missing"},
       {"two records", twoRecords, twoRecords, "missing"},
       {"a torn tail", twoRecords + std::string(42, 'x'), twoRecords, "missing"},
       {"rotated just before", oneFullGeneration, "", oneFullGeneration},
   };
   for (const auto& c : cases)
   {
      SCOPED_TRACE(c.name);
      boost::filesystem::remove(current);
      boost::filesystem::remove(rotated);
      if (c.before != "missing")
         std::ofstream(current, std::ios::binary) << c.before;

      std::uint64_t offset = 0;
      ASSERT_FALSE(database.insert(eventNumbered(3), &offset));
      EXPECT_FALSE(database.takeBack(offset));
      EXPECT_EQ(c.currentAfter, bytesOf(current));
      EXPECT_TRUE(c.rotatedAfter == bytesOf(rotated));

      // The next event goes where the taken one was.
      ASSERT_FALSE(database.insert(eventNumbered(4), &offset));
      EXPECT_EQ(c.currentAfter.size(), offset);
   }
}

// A record that is no longer the last one is not the taken one: the cut
// would take a later event with it, or, after a rotation, make the new
// file longer.
TEST_F(EventDatabaseTest, ATakeBackCutsOnlyItsOwnLastRecord)
{
   std::uint64_t first = 0;
   ASSERT_FALSE(database.insert(eventNumbered(1), &first));
   ASSERT_FALSE(database.insert(eventNumbered(2)));
   EXPECT_TRUE(database.takeBack(first));
   EXPECT_EQ(2 * kRecord, fileSize(current));

   // The largest whole number of records that is not above the limit.
   const std::uint64_t atLimit = kEventFileRotationBytes / kRecord * kRecord;
   boost::filesystem::resize_file(current, atLimit);
   std::uint64_t beforeRotation = 0;
   ASSERT_FALSE(database.insert(eventNumbered(3), &beforeRotation));
   EXPECT_EQ(atLimit, beforeRotation);
   ASSERT_FALSE(database.insert(eventNumbered(4)));
   ASSERT_EQ(kRecord, fileSize(current));
   EXPECT_TRUE(database.takeBack(beforeRotation));
   EXPECT_EQ(kRecord, fileSize(current));
   EXPECT_EQ(atLimit + kRecord, fileSize(rotated));
}

} // namespace
} // namespace monitor
} // namespace vexmoor
