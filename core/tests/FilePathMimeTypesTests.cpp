/*
 * Checks how FilePath maps a file name's extension to a MIME content type and whether that type
 * counts as text. Only the text after the last dot is used and its case is ignored, so
 * "archive.tar.gz" finds the gz row and "photo.JPEG" the jpeg one. A name with no usable extension
 * gives the default passed in, or "text/plain" when none is passed.
 */
#include <core/FilePath.hpp>

#include <string>

#include <gtest/gtest.h>

namespace vexmoor {
namespace core {
namespace {

TEST(FilePathMimeTypesTests, ContentTypeFromTheLastExtension)
{
   struct Case
   {
      std::string path;
      std::string type;
   } cases[] = {
       {"/www/a.html", "text/html"},
       {"/www/a.HTML", "text/html"},
       {"a.Htm", "text/html"},
       {"x.R", "text/x-r-source"},
       {"x.r", "text/x-r-source"},
       {"data.json", "application/json"},
       {"image.svg", "image/svg+xml"},
       {"doc.dvi", "application/x-dvi"},
       {"photo.JPEG", "image/jpeg"},
       {"archive.tar.gz", "application/x-gzip"},
       {"archive.tar", "application/x-tar"},
       {"report.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
       {"setup.exe", "application/octet-stream"},
       {"clip.ogg", "audio/ogg"},
       {"notes.RMD", "text/x-r-markdown"},
       // Dot files are all extension, so their names find the rows.
       {"/src/.gitignore", "text/plain"},
       {".Rbuildignore", "text/plain"},
       {"/home/u/.Rprofile", "text/x-r-source"},
       {"/home/u/.Renviron", "text/x-shell"},
   };
   for (const Case& c : cases)
      EXPECT_EQ(c.type, FilePath(c.path).mimeContentType("default/type")) << c.path;
}

TEST(FilePathMimeTypesTests, UnknownOrMissingExtensionGivesTheDefault)
{
   // These paths have no name, no extension, an unlisted one, an empty one after a trailing dot,
   // or a dot only in a directory name, so each falls to the default.
   for (const std::string path : {"", "/www/README", "a.unknownext", "name.", "/dir.d/file"})
   {
      EXPECT_EQ("default/type", FilePath(path).mimeContentType("default/type")) << path;
      // With no argument the default is "text/plain".
      EXPECT_EQ("text/plain", FilePath(path).mimeContentType()) << path;
   }
}

TEST(FilePathMimeTypesTests, TextTypesAndXmlAreText)
{
   // Types under text/ count as text, and so do XML-based ones such as svg, atom and rss;
   // application/json, images, pdf, gzip and names without a known type do not.
   struct Case
   {
      std::string path;
      bool text;
   } cases[] = {
       {"a.txt", true},      {"a.csv", true},       {"a.py", true},    {"a.svg", true},
       {"feed.atom", true},  {"feed.rss", true},    {"a.xml", true},   {"data.json", false},
       {"a.png", false},     {"a.pdf", false},      {"README", false}, {"a.unknownext", false},
       {".gitignore", true}, {"archive.gz", false},
   };
   for (const Case& c : cases)
      EXPECT_EQ(c.text, FilePath(c.path).hasTextMimeType()) << c.path;
}

} // anonymous namespace
} // namespace core
} // namespace vexmoor
