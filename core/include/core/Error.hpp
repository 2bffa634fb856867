// Error values: the outcome of every fallible operation, returned by value.
// An Error without a record is success; copies share one record until one of
// them is changed (copy on write), so passing errors around is cheap.
// ErrorLocation names the place in the code where an error arose or a message
// was logged. Both may be copied across threads; a single handle may not be
// changed while another thread uses it.
#ifndef VEXMOOR_CORE_ERROR_HPP
#define VEXMOOR_CORE_ERROR_HPP

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/current_function.hpp>
#include <boost/system/error_code.hpp>

namespace vexmoor {
namespace core {

class FilePath;

class ErrorLocation
{
public:
   ErrorLocation();
   ErrorLocation(const char* function, const char* file, std::int64_t line);
   virtual ~ErrorLocation();

   ErrorLocation(const ErrorLocation&) = default;
   ErrorLocation& operator=(const ErrorLocation&) = default;

   const std::string& function() const;
   const std::string& file() const;
   std::int64_t line() const;

   bool hasLocation() const;
   std::string asString() const;

   bool operator==(const ErrorLocation& other) const;
   bool operator!=(const ErrorLocation& other) const { return !(*this == other); }

private:
   struct Impl;
   std::shared_ptr<const Impl> pImpl_;
};

std::ostream& operator<<(std::ostream& os, const ErrorLocation& location);

// The location of the code that expands it: enclosing function's pretty
// signature, source file and line.
#define ERROR_LOCATION ::vexmoor::core::ErrorLocation(BOOST_CURRENT_FUNCTION, __FILE__, __LINE__)

// Empty virtual base of Error; nothing else derives from it.
class Error_lock
{};

class [[nodiscard]] Error : public virtual Error_lock
{
public:
   using Property = std::pair<std::string, std::string>;
   using Properties = std::vector<Property>;

   Error() = default;
   Error(const boost::system::error_code& code, const ErrorLocation& location);
   Error(const boost::system::error_code& code, const Error& cause, const ErrorLocation& location);

   Error(const Error& other) = default;
   Error& operator=(const Error& other) = default;
   virtual ~Error() = default;

   // True only when a record exists with a non-zero code; never allocates.
   bool isError() const;

   // Safe boolean: tests true exactly when isError() is, converts to no number.
   static void unspecified_bool_true() {}
   using unspecified_bool_type = void (*)();
   operator unspecified_bool_type() const { return isError() ? unspecified_bool_true : nullptr; }
   bool operator!() const { return !isError(); }

   const boost::system::error_code& code() const;
   const Properties& properties() const;
   const Error& cause() const;
   const ErrorLocation& location() const;

   void addProperty(const std::string& name, const std::string& value);
   void addProperty(const std::string& name, const char* value);
   void addProperty(const std::string& name, const FilePath& value);
   void addProperty(const std::string& name, int value);

   void setExpected();
   bool expected() const;

   // The value of the first property of that name, or the empty text.
   std::string getProperty(const std::string& name) const;

   // "<category> error <value> (<message>)".
   std::string summary() const;

private:
   struct Impl;
   Impl& impl() const;
   void copyOnWrite();

   mutable std::shared_ptr<Impl> pImpl_;
};

class Success : public Error
{
public:
   Success() : Error() {}
};

Error systemError(int value, const ErrorLocation& location);
Error systemError(int value, const std::string& description, const ErrorLocation& location);
Error systemError(int value, const Error& cause, const ErrorLocation& location);

// A failed call on a file as the system error of the value, with the file's
// "path": the one form in which every such failure reads in the log.
Error pathError(int value, const std::string& path, const ErrorLocation& location);
Error pathError(int value, const FilePath& path, const ErrorLocation& location);

Error pathNotFoundError(const ErrorLocation& location);
Error pathNotFoundError(const std::string& path, const ErrorLocation& location);

Error fileNotFoundError(const ErrorLocation& location);
Error fileNotFoundError(const std::string& path, const ErrorLocation& location);
Error fileNotFoundError(const FilePath& path, const ErrorLocation& location);

Error fileExistsError(const ErrorLocation& location);

// True when the code is equivalent to the portable "no such file or directory".
bool isPathNotFoundError(const Error& error);

} // namespace core
} // namespace vexmoor

#endif
