/*
 * Resolves and relativizes URL and path strings by plain text handling. The URL constructor splits
 * an http or https address into protocol, host and the rest. complete joins a relative target onto
 * a base's directory and normalizes the result through Path. uncomplete works the other way,
 * building the ".." steps that lead from a base directory to a target. In every case splitParts
 * keeps any query or fragment apart, so a "." or ".." inside them is never touched.
 */
#include <core/http/URL.hpp>

#include <ostream>
#include <utility>
#include <vector>

#include <boost/algorithm/string/split.hpp>
#include <boost/assert.hpp>
#include <boost/regex.hpp>

namespace vexmoor {
namespace core {
namespace http {

namespace {

// The path part ends at the first "?", or only when there is none at the
// first "#"; the rest, that character included, is left as it is.
std::pair<std::string, std::string> splitParts(const std::string& text)
{
   std::string::size_type pos = text.find('?');
   if (pos == std::string::npos)
      pos = text.find('#');
   if (pos == std::string::npos)
      return std::make_pair(text, std::string());
   // For "/a/b?x#y" the pair is "/a/b" and "?x#y"; "/a#f?x" splits at the "?" into "/a#f" and
   // "?x".
   return std::make_pair(text.substr(0, pos), text.substr(pos));
}

// The path part up to and including its last "/"; empty without one.
std::string getDir(const std::string& text)
{
   std::string path = splitParts(text).first;
   std::string::size_type pos = path.rfind('/');
   return pos == std::string::npos ? std::string() : path.substr(0, pos + 1);
}

// A path held as an optional leading "/", directory segments and a final file name; value() prints
// an empty segment as an extra "/", so cleanup must run before it.
class Path
{
public:
   explicit Path(std::string text) : absolute_(false)
   {
      if (text.empty())
         return;

      if (text[0] == '/')
      {
         absolute_ = true;
         text.erase(0, 1);
      }

      std::string::size_type pos = text.rfind('/');
      if (pos == std::string::npos)
      {
         file_ = text;
         return;
      }
      if (pos != text.size() - 1)
      {
         file_ = text.substr(pos + 1);
         text.erase(pos + 1);
      }
      // Both branches leave the text ending in "/", so the split always ends with one empty
      // segment: "foo/bar/../baz" gives file "baz" and segments "foo", "bar", "..", "".
      boost::algorithm::split(segments_, text, [](char c) { return c == '/'; });
   }

   // The file part is left alone, so a final "." or ".." without a trailing
   // "/" survives.
   void cleanup()
   {
      std::vector<std::string> cleaned;
      for (const std::string& segment : segments_)
      {
         if (segment.empty() || segment == ".")
            continue;
         // A ".." cancels the segment before it; with nothing to cancel, or only earlier "..", it
         // is kept, so "/../a" keeps its "..".
         if (segment == ".." && !cleaned.empty() && cleaned.back() != "..")
            cleaned.pop_back();
         else
            cleaned.push_back(segment);
      }
      segments_.swap(cleaned);
   }

   std::string value() const
   {
      // The leading "/" comes first even with no segments, so "/" prints as "/".
      std::string text = absolute_ ? "/" : "";
      for (const std::string& segment : segments_)
         text += segment + "/";
      return text + file_;
   }

   bool absolute_;
   std::vector<std::string> segments_;
   std::string file_;
};

std::string cleanupPath(const std::string& text)
{
   std::pair<std::string, std::string> parts = splitParts(text);
   Path path(parts.first);
   path.cleanup();
   // "/foo/?/../" splits into "/foo/" and "?/../"; only the first half is normalized and the
   // second comes back unchanged.
   return path.value() + parts.second;
}

bool parsesAsURL(const URL& url)
{
   // Both parts are set only when the constructor's pattern matched, so this holds just for http
   // or https URLs with a host.
   return !url.protocol().empty() && !url.host().empty();
}

} // anonymous namespace

URL::URL(const std::string& absoluteURL) : absoluteURL_(absoluteURL)
{
   // Case-insensitive and anchored at both ends. The host runs up to the first "/", "#" or "?", so
   // a port stays in it, and the path keeps the query and fragment. Without a match the three
   // parts are not assigned.
   static const boost::regex pattern("(http|https)://([^/#?]+)(.*)", boost::regex::icase);
   boost::smatch match;
   if (boost::regex_match(absoluteURL_, match, pattern))
   {
      protocol_ = match[1];
      host_ = match[2];
      path_ = match[3];
   }
}

void URL::split(std::string* pBaseURL, std::string* pQueryParams) const
{
   // An empty URL leaves both outputs untouched. A URL with no "?", or with nothing after it,
   // leaves the query output untouched, so it keeps whatever the caller put there.
   if (absoluteURL_.empty())
      return;

   std::string::size_type pos = absoluteURL_.find('?');
   if (pos == std::string::npos)
   {
      *pBaseURL = absoluteURL_;
      return;
   }
   *pBaseURL = absoluteURL_.substr(0, pos);
   if (pos + 1 < absoluteURL_.size())
      *pQueryParams = absoluteURL_.substr(pos + 1);
}

std::string URL::complete(std::string base, std::string target)
{
   // An absolute http or https target is returned exactly as given, without normalization.
   if (parsesAsURL(URL(target)))
      return target;

   std::string prefix;
   std::string dir;
   URL baseURL(base);
   if (parsesAsURL(baseURL))
   {
      prefix = baseURL.protocol() + "://" + baseURL.host();
      dir = getDir(baseURL.path());
      // A URL's path is rooted even when it is empty or only a query.
      if (dir.empty())
         dir = "/";
   }
   else
   {
      // Without a URL base, the directory comes from the text itself and may be relative. For
      // example, "../foo/bar/" joined with "../baz/qux" normalizes to "../foo/baz/qux", because
      // the leading ".." has nothing to cancel.
      dir = getDir(base);
   }

   std::string joined = (!target.empty() && target[0] == '/') ? target : dir + target;
   return prefix + cleanupPath(joined);
}

std::string URL::uncomplete(std::string base, std::string target)
{
   base = splitParts(base).first;
   std::pair<std::string, std::string> targetParts = splitParts(target);

   // Only a rooted base path can be measured against. Any other base, including a full URL,
   // returns the target untouched.
   if (base.empty() || base[0] != '/')
      return target;

   std::string targetPath = targetParts.first;
   if (targetPath.empty() || targetPath[0] != '/')
      targetPath = complete(base, targetPath);

   Path basePath(base);
   Path relative(targetPath);
   basePath.cleanup();
   relative.cleanup();

   std::vector<std::string>::size_type common = 0;
   while (common < basePath.segments_.size() && common < relative.segments_.size() &&
          basePath.segments_[common] == relative.segments_[common])
   {
      ++common;
   }
   // Each base directory past the shared prefix costs one "..". For example, base "/foo/bar/baz"
   // has the directories "foo" and "bar", and target "/foo/qux/quux" has "foo" and "qux". One
   // directory is shared, so the result is "../qux/quux". The base's own file part plays no role.
   std::vector<std::string> segments(basePath.segments_.size() - common, "..");
   segments.insert(segments.end(), relative.segments_.begin() + common, relative.segments_.end());
   relative.segments_.swap(segments);
   // The result is always relative, and the target's query and fragment are appended as they were.
   relative.absolute_ = false;

   return relative.value() + targetParts.second;
}

void URL::test()
{
   BOOST_ASSERT(cleanupPath("") == "");
   BOOST_ASSERT(cleanupPath("/") == "/");
   BOOST_ASSERT(cleanupPath("./") == "");
   BOOST_ASSERT(cleanupPath("/./") == "/");
   BOOST_ASSERT(cleanupPath("/.") == "/.");
   BOOST_ASSERT(cleanupPath("/foo/../") == "/");
   BOOST_ASSERT(cleanupPath("foo/../") == "");
   BOOST_ASSERT(cleanupPath("/foo/bar/../../") == "/");
   BOOST_ASSERT(cleanupPath("foo/bar/../../") == "");
   BOOST_ASSERT(cleanupPath("/foo/bar/../..") == "/foo/..");
   BOOST_ASSERT(cleanupPath("/foo/?/../") == "/foo/?/../");
   BOOST_ASSERT(cleanupPath("/foo/#/../") == "/foo/#/../");
   BOOST_ASSERT(cleanupPath("/foo/?/../#/../") == "/foo/?/../#/../");

   BOOST_ASSERT(complete("http://www.example.com", "foo") == "http://www.example.com/foo");
   BOOST_ASSERT(complete("http://www.example.com/foo", "bar") == "http://www.example.com/bar");
   BOOST_ASSERT(complete("http://www.example.com/foo/", "bar") == "http://www.example.com/foo/bar");
   BOOST_ASSERT(complete("http://www.example.com:80/foo/", "/bar") ==
                "http://www.example.com:80/bar");
   BOOST_ASSERT(complete("http://www.example.com:80/foo/bar", "baz/qux") ==
                "http://www.example.com:80/foo/baz/qux");
   BOOST_ASSERT(complete("http://www.example.com:80/foo/bar", "../baz/qux") ==
                "http://www.example.com:80/baz/qux");
   BOOST_ASSERT(complete("http://www.example.com:80/foo/bar/", "../baz/qux") ==
                "http://www.example.com:80/foo/baz/qux");
   BOOST_ASSERT(complete("http://www.example.com:80/foo/bar/", "baz/../qux") ==
                "http://www.example.com:80/foo/bar/qux");
   BOOST_ASSERT(complete("http://www.example.com:80/foo/bar/", "http://www.example.org/x") ==
                "http://www.example.org/x");

   BOOST_ASSERT(complete("foo/bar/", "baz/qux") == "foo/bar/baz/qux");
   BOOST_ASSERT(complete("foo/bar/", "../baz/qux") == "foo/baz/qux");
   BOOST_ASSERT(complete("../foo/bar/", "../baz/qux") == "../foo/baz/qux");
   BOOST_ASSERT(complete("../../foo/bar/", "../baz/qux") == "../../foo/baz/qux");

   BOOST_ASSERT(uncomplete("/foo/bar/baz", "/foo/qux/quux") == "../qux/quux");
   BOOST_ASSERT(uncomplete("/foo/bar/baz/", "/foo/qux/quux") == "../../qux/quux");
   BOOST_ASSERT(uncomplete("/bar/baz", "/qux/quux") == "../qux/quux");
}

std::ostream& operator<<(std::ostream& os, const URL& url)
{
   // Prints the string the URL was built from, unparsed.
   return os << url.absoluteURL();
}

} // namespace http
} // namespace core
} // namespace vexmoor
