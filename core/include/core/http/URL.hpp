// An absolute http or https URL split into protocol, host and path, and the
// resolution of relative references: complete() against a base, uncomplete()
// from a base path. Plain values and stateless functions; any thread.
#ifndef VEXMOOR_CORE_HTTP_URL_HPP
#define VEXMOOR_CORE_HTTP_URL_HPP

#include <iosfwd>
#include <string>

namespace vexmoor {
namespace core {
namespace http {

class URL
{
public:
   // A text that is not an http or https URL keeps it as absoluteURL with
   // empty protocol, host and path.
   explicit URL(const std::string& absoluteURL);

   const std::string& absoluteURL() const { return absoluteURL_; }
   // As written, letter case kept.
   const std::string& protocol() const { return protocol_; }
   // Everything up to the first "/", "#" or "?", a port included.
   const std::string& host() const { return host_; }
   // Path, query and fragment; possibly empty.
   const std::string& path() const { return path_; }

   // The text before and after the first "?". An empty query is not written,
   // and with an empty URL neither output is.
   void split(std::string* pBaseURL, std::string* pQueryParams) const;

   // The target resolved against the base, "." and ".." segments removed (up
   // to the first "?" or "#"). An absolute URL target comes back unchanged.
   // A base without any "/" has no directory, so a relative target stays
   // relative.
   static std::string complete(std::string base, std::string target);

   // The target path relative to the base path. A base that does not begin
   // with "/" cannot relate, and the target comes back unchanged.
   static std::string uncomplete(std::string base, std::string target);

   // Checks the normaliser and both operations against fixed cases; each
   // failed check goes to the library assertion handler.
   static void test();

private:
   std::string absoluteURL_;
   std::string protocol_;
   std::string host_;
   std::string path_;
};

std::ostream& operator<<(std::ostream& os, const URL& url);

} // namespace http
} // namespace core
} // namespace vexmoor

#endif
