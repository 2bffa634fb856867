// Number <-> text conversions that never let an exception reach the caller.
// numberToString logs a failure and yields ""; stringTo falls back to the
// caller's default, so callers pick a default that cannot be a real value.
#ifndef VEXMOOR_CORE_SAFE_CONVERT_HPP
#define VEXMOOR_CORE_SAFE_CONVERT_HPP

#include <locale>
#include <sstream>
#include <string>

#include <boost/lexical_cast.hpp>

#include <core/Error.hpp>
#include <core/Log.hpp>

namespace vexmoor {
namespace core {
namespace safe_convert {

template <typename T> std::string numberToString(T input, bool useClassicLocale = true)
{
   try
   {
      std::ostringstream stream;
      if (useClassicLocale)
         stream.imbue(std::locale::classic());
      stream << input;
      return stream.str();
   }
   catch (...)
   {
      log::logCurrentException(ERROR_LOCATION);
   }
   return std::string();
}

// A null C string would be undefined behaviour on a stream: it is the empty
// text. A specialisation rather than an overload, so that a call naming the
// type, numberToString<const char*>(p), takes this path as well.
template <> inline std::string numberToString<const char*>(const char* input, bool)
{
   return input ? std::string(input) : std::string();
}

template <typename T> T stringTo(const std::string& text, T defaultValue)
{
   try
   {
      return boost::lexical_cast<T>(text);
   }
   catch (const boost::bad_lexical_cast&)
   {
      return defaultValue;
   }
}

} // namespace safe_convert
} // namespace core
} // namespace vexmoor

#endif
