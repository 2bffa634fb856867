// Content types from file-name extensions, for the "Content-Type" of files
// that the HTTP layer sends and for telling text from binary content.
#include <core/FilePath.hpp>

#include <boost/algorithm/string/predicate.hpp>

#include <core/StringUtils.hpp>

namespace vexmoor {
namespace core {

namespace {

// One row of the lookup table below, pairing a file-name extension with the content type reported
// for it; the table closes with a row of two null pointers that marks its end.
struct MimeType
{
   // Written without the leading dot and matched regardless of case, so "R" also serves names
   // ending in ".r".
   const char* extension;
   // Returned as-is by mimeContentType when the row matches.
   const char* contentType;
};

// No extension occurs twice, even when case is ignored, so the order decides
// nothing. Dot files whose name is all extension (.gitignore, .Rprofile)
// find their rows as well.
const MimeType s_mimeTypes[] = {
    {"htm", "text/html"},
    {"html", "text/html"},
    {"shtml", "text/html"},
    {"css", "text/css"},
    {"gif", "image/gif"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"jpe", "image/jpeg"},
    {"png", "image/png"},
    {"js", "text/javascript"},
    {"pdf", "application/pdf"},
    {"svg", "image/svg+xml"},
    {"swf", "application/x-shockwave-flash"},
    {"ttf", "application/x-font-ttf"},
    {"woff", "application/font-woff"},
    {"md", "text/x-markdown"},
    {"mdtxt", "text/x-markdown"},
    {"markdown", "text/x-markdown"},
    {"yaml", "text/x-yaml"},
    {"yml", "text/x-yaml"},
    {"f", "text/x-fortran"},
    {"py", "text/x-python"},
    {"sh", "text/x-shell"},
    {"Renviron", "text/x-shell"},
    {"sql", "text/x-sql"},
    {"stan", "text/x-stan"},
    {"clj", "text/x-clojure"},
    {"xml", "text/xml"},
    {"csv", "text/csv"},
    {"ico", "image/x-icon"},
    {"zip", "application/zip"},
    {"bz", "application/x-bzip"},
    {"bz2", "application/x-bzip2"},
    {"gz", "application/x-gzip"},
    {"tar", "application/x-tar"},
    {"json", "application/json"},
    {"tsv", "text/tab-separated-values"},
    {"tab", "text/tab-separated-values"},
    {"dcf", "text/debian-control-file"},
    {"txt", "text/plain"},
    {"log", "text/plain"},
    {"out", "text/plain"},
    {"Rout", "text/plain"},
    {"po", "text/plain"},
    {"pot", "text/plain"},
    {"gitignore", "text/plain"},
    {"Rbuildignore", "text/plain"},
    {"mml", "text/mathml"},
    {"csl", "text/x-csl"},
    {"R", "text/x-r-source"},
    {"S", "text/x-r-source"},
    {"q", "text/x-r-source"},
    {"Rprofile", "text/x-r-source"},
    {"Rd", "text/x-r-doc"},
    {"Rnw", "text/x-r-sweave"},
    {"Rmd", "text/x-r-markdown"},
    {"Rhtml", "text/x-r-html"},
    {"Rpres", "text/x-r-presentation"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"bmp", "image/bmp"},
    {"ps", "application/postscript"},
    {"eps", "application/postscript"},
    {"dvi", "application/x-dvi"},
    {"atom", "application/atom+xml"},
    {"rss", "application/rss+xml"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"odt", "application/vnd.oasis.opendocument.text"},
    {"rtf", "application/rtf"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"ods", "application/x-vnd.oasis.opendocument.spreadsheet"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pps", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"sit", "application/x-stuffit"},
    {"sxw", "application/vnd.sun.xml.writer"},
    {"iso", "application/octet-stream"},
    {"dmg", "application/octet-stream"},
    {"exe", "application/octet-stream"},
    {"dll", "application/octet-stream"},
    {"deb", "application/octet-stream"},
    {"otf", "application/octet-stream"},
    {"xpi", "application/x-xpinstall"},
    {"mp2", "audio/mpeg"},
    {"mpg", "video/mpeg"},
    {"mpeg", "video/mpeg"},
    {"flv", "video/x-flv"},
    {"mp4", "video/mp4"},
    {"webm", "video/webm"},
    {"ogv", "video/ogg"},
    {"mp3", "audio/mp3"},
    {"wav", "audio/wav"},
    {"oga", "audio/ogg"},
    {"ogg", "audio/ogg"},
    {nullptr, nullptr}};

} // anonymous namespace

// Looks up the content type for this path's extension, or returns defaultType when the path has no
// extension or the extension has no row.
std::string FilePath::mimeContentType(const std::string& defaultType) const
{
   // The leading dot is still part of this text and is erased below, so ".PDF" becomes "pdf"
   // before the lookup.
   std::string ext = string_utils::toLower(extension());
   if (ext.empty())
      return defaultType;

   // Drop the dot; a name ending with a dot leaves nothing, which no row names.
   ext.erase(0, 1);
   // A linear scan that stops at the null-extension row; the loop keeps no count, so that closing
   // row must stay last or the scan runs past the array.
   for (const MimeType* pRow = s_mimeTypes; pRow->extension; ++pRow)
   {
      // Case is ignored, so "analysis.Rmd" gives "rmd", which matches the "Rmd" row and yields
      // "text/x-r-markdown".
      if (boost::algorithm::iequals(ext, pRow->extension))
         return pRow->contentType;
   }
   // Reached for an extension no row names, such as "xyz", and for a name ending in a bare dot.
   return defaultType;
}

// Treats a file as text when its content type is a text type or an XML-based one.
bool FilePath::hasTextMimeType() const
{
   // With this default, a file without an extension or with an unlisted one counts as binary,
   // because "application/octet-stream" passes neither test below.
   std::string type = mimeContentType("application/octet-stream");
   // "data.svg" gives "image/svg+xml" and counts as text through the suffix, while "data.json"
   // gives "application/json" and counts as binary.
   return boost::algorithm::starts_with(type, "text/") || boost::algorithm::ends_with(type, "+xml");
}

} // namespace core
} // namespace vexmoor
