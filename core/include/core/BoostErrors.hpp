// Error categories of our own for the exceptions of Boost.Thread and
// Boost.Interprocess, so that code catching them where they arise can hand
// them on as Error values. Each category is one stateless instance made on
// first use; any thread may call these.
#ifndef VEXMOOR_CORE_BOOST_ERRORS_HPP
#define VEXMOOR_CORE_BOOST_ERRORS_HPP

#include <string>

#include <boost/interprocess/exceptions.hpp>
#include <boost/system/error_code.hpp>
#include <boost/thread/exceptions.hpp>

// Declared in the namespaces of the libraries whose exceptions they translate.
namespace boost {
namespace thread_error {

class thread_error_category : public boost::system::error_category
{
public:
   virtual ~thread_error_category() = default;
   const char* name() const noexcept override;
   // "Thread resource error" whatever the value.
   std::string message(int ev) const override;
};

const boost::system::error_category& thread_category();

// Always value 1: the exception's own code says nothing more useful.
boost::system::error_code ec_from_exception(const boost::thread_resource_error& e);

} // namespace thread_error

namespace interprocess {

class interprocess_error_category : public boost::system::error_category
{
public:
   virtual ~interprocess_error_category() = default;
   const char* name() const noexcept override;
   // The texts of the library's error kinds 0 to 19; "Unknown error" beyond.
   std::string message(int ev) const override;
};

const boost::system::error_category& interprocess_category();

// A system error becomes its errno in the system category, so that it reads
// as the C library's text; every other kind keeps its number in ours.
boost::system::error_code ec_from_exception(const boost::interprocess::interprocess_exception& e);

} // namespace interprocess
} // namespace boost

#endif
