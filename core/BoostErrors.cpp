/*
 * Supplies boost::system error categories for Boost.Thread resource errors and Boost.Interprocess
 * exceptions, and turns those exceptions into error codes. Each category is one function-local
 * static returned by reference, so every code of one kind shares one category object. The
 * interprocess conversion sends system errors to the system category with their native number, and
 * any other kind to its own category, whose messages come from a table indexed by the kind.
 */
#include <core/BoostErrors.hpp>

namespace boost {
namespace thread_error {

const char* thread_error_category::name() const noexcept
{
   return "thread";
}

std::string thread_error_category::message(int) const
{
   // Every code in this category reads as the same text whatever its value; only value 1 is ever
   // made here.
   return "Thread resource error";
}

const boost::system::error_category& thread_category()
{
   // Codes compare categories by identity: there must be exactly one.
   static const thread_error_category s_category;
   return s_category;
}

boost::system::error_code ec_from_exception(const boost::thread_resource_error&)
{
   // The exception's details are dropped; the value 1 is nonzero, so the code reads as an error.
   return boost::system::error_code(1, thread_category());
}

} // namespace thread_error

namespace interprocess {

namespace {

// Indexed by the library's error kind.
const char* const s_messages[] = {"No error",
                                  "System error",
                                  "Library generated error",
                                  "Security error",
                                  "Read only error",
                                  "IO error",
                                  "Path error",
                                  "Not found error",
                                  "Busy error",
                                  "Already exists error",
                                  "Not empty error",
                                  "Is directory error",
                                  "Out of space error",
                                  "Out of memory error",
                                  "Out of resource error",
                                  "Lock error",
                                  "Sem error",
                                  "Mode error",
                                  "Size error",
                                  "Corrupted error"};

} // anonymous namespace

const char* interprocess_error_category::name() const noexcept
{
   return "interprocess";
}

std::string interprocess_error_category::message(int ev) const
{
   const int count = static_cast<int>(sizeof(s_messages) / sizeof(s_messages[0]));
   // The table has 20 entries, so any negative value or a kind of 20 or more reads as "Unknown
   // error", while kind 7 reads "Not found error".
   if (ev < 0 || ev >= count)
      return "Unknown error";
   return s_messages[ev];
}

const boost::system::error_category& interprocess_category()
{
   // One instance for the same identity reason as the thread category.
   static const interprocess_error_category s_category;
   return s_category;
}

boost::system::error_code ec_from_exception(const boost::interprocess::interprocess_exception& e)
{
   // A system error carries the operating system's own number; in the system category it compares
   // equal to the matching standard errc conditions rather than to a library kind.
   if (e.get_error_code() == boost::interprocess::system_error)
      return boost::system::error_code(e.get_native_error(), boost::system::system_category());
   return boost::system::error_code(e.get_error_code(), interprocess_category());
}

} // namespace interprocess
} // namespace boost
