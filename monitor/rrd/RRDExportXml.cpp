#include <monitor/rrd/RRDExportXml.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/lexical_cast/try_lexical_convert.hpp>

#include <expat.h>

#include <core/DateTime.hpp>
#include <core/PeerText.hpp>

namespace vexmoor {
namespace monitor {
namespace rrd {

using core::Error;
using core::Success;

namespace {

// What an element is to the reader, by its name and its parent's kind: the
// first "xport" holds the first "meta" and the first "data"; the meta data's
// fields are the first of each name, its legends the first child of the
// first "legend" and each "entry" after it; every child of the data is a row
// and each "v" of a row a value. Whatever else is read past.
// Fields, entries and values carry text.
enum class Element : unsigned char
{
   Field,
   Entry,
   Value,
   Document,
   Xport,
   Meta,
   Legend,
   Data,
   Row,
   Other
};

// The meta data's fields, converted in this order.
const char* const kFields[] = {"start", "end", "step", "rows", "columns"};
constexpr std::size_t kFieldCount = std::size(kFields);

// Handed to expat a piece at a time, so that its buffer stays this small.
constexpr std::size_t kChunkBytes = 64 * 1024;

Error badCastError(const std::string& what, const core::ErrorLocation& location)
{
   Error error = core::systemError(EINVAL, "Bad cast parsing XML", location);
   error.addProperty("what", what);
   return error;
}

// The whole text as a number with an optional sign: decimal digits for an
// integer (no "-" for an unsigned one); for a double NaN or infinity in
// letters, in any case, or a finite decimal number.
template <typename T> bool wholeNumber(std::string_view text, T* pValue)
{
   // from_chars takes a "-" but no "+".
   const char* const pEnd = text.data() + text.size();
   const char* pNumber = text.data();
   if (text.size() > 1 && text[0] == '+' && text[1] != '-')
      ++pNumber;
   const std::from_chars_result result = std::from_chars(pNumber, pEnd, *pValue);
   if (result.ptr != pEnd)
      return false;
   // A decimal number beyond a double's range, which the stream reader
   // takes when it is too small (as 0) and refuses when it is too large.
   if (std::is_floating_point<T>::value && result.ec == std::errc::result_out_of_range)
      return boost::conversion::try_lexical_convert(std::string(text), *pValue);
   return result.ec == std::errc();
}

// Reads an export as expat hands its elements and text over, appending the
// series once the meta data is read and each value as its element ends. The
// open elements are counted, never recursed into: a handler that meets what
// no export holds stops the parser with the error that parseDumpXml returns.
class ExportReader
{
public:
   ExportReader(const std::string& output, std::vector<RRDDataSeries>* pSeries)
       : output_(output), pSeries_(pSeries), firstSeries_(pSeries->size())
   {}

   Error parseDumpXml()
   {
      const std::size_t declaration = output_.find("<?xml");
      if (declaration == std::string::npos)
         return notXml("no XML declaration in the output");
      // rrdtool declares ISO-8859-1 and writes a legend's bytes as it got
      // them, UTF-8 from the query: read as UTF-8, which the reply must be.
      const std::unique_ptr<XML_ParserStruct, void (*)(XML_Parser)> pParser(
          XML_ParserCreate("UTF-8"), XML_ParserFree);
      if (!pParser)
         throw std::bad_alloc();
      parser_ = pParser.get();
      XML_SetUserData(parser_, this);
      XML_SetElementHandler(
          parser_,
          [](void* pReader, const XML_Char* name, const XML_Char**) {
             static_cast<ExportReader*>(pReader)->start(name);
          },
          [](void* pReader, const XML_Char*) { static_cast<ExportReader*>(pReader)->end(); });
      XML_SetCharacterDataHandler(parser_, [](void* pReader, const XML_Char* text, int size) {
         static_cast<ExportReader*>(pReader)->text(text, size);
      });
      // Its entities could make the text many times longer than the output.
      XML_SetStartDoctypeDeclHandler(
          parser_, [](void* pReader, const XML_Char*, const XML_Char*, const XML_Char*, int) {
             auto* pThis = static_cast<ExportReader*>(pReader);
             pThis->stop(pThis->notXml("a document type declaration, which no export holds"));
          });

      XML_Status status = XML_STATUS_OK;
      for (std::size_t offset = declaration; status == XML_STATUS_OK && offset < output_.size();
           offset += kChunkBytes)
      {
         const std::size_t size = std::min(kChunkBytes, output_.size() - offset);
         status = XML_Parse(parser_, output_.data() + offset, static_cast<int>(size),
                            offset + size == output_.size());
      }
      if (error_)
         return error_;
      if (status != XML_STATUS_OK)
      {
         return notXml(std::string(XML_ErrorString(XML_GetErrorCode(parser_))) + " at line " +
                       std::to_string(XML_GetCurrentLineNumber(parser_)) + ", column " +
                       std::to_string(XML_GetCurrentColumnNumber(parser_)));
      }
      return metaRead_ ? Success() : parseDumpXmlMeta();
   }

private:
   Error notXml(const std::string& what) const
   {
      Error error = core::systemError(EPROTO, "Could not parse XML", ERROR_LOCATION);
      error.addProperty("what", what);
      // Whatever the child printed, binary bytes included, as a log line
      // takes it.
      error.addProperty("xml", core::peer_text::forLogLine(output_));
      return error;
   }

   // Handlers may still be called for what expat had read when it stopped.
   void stop(Error error)
   {
      error_ = std::move(error);
      XML_StopParser(parser_, XML_FALSE);
   }

   void start(const char* name)
   {
      if (error_)
         return;
      if (++elements_ > kMaxExportXmlElements)
         return stop(notXml("more than " + std::to_string(kMaxExportXmlElements) + " elements"));
      if (depth_ == kMaxExportXmlDepth)
         return stop(notXml("elements nested deeper than " + std::to_string(kMaxExportXmlDepth)));
      const Element kind = kindOf(open_[depth_], name);
      open_[++depth_] = kind;
      if (kind <= Element::Value)
         text_.clear();
      else if (kind == Element::Data && !metaRead_)
      {
         if (Error error = parseDumpXmlMeta())
            stop(std::move(error));
      }
      else if (kind == Element::Row)
      {
         column_ = 0;
         rowTime_ = core::date_time::timeFromSecondsSinceEpoch(static_cast<double>(start_) +
                                                               static_cast<double>(rows_++) *
                                                                   static_cast<double>(step_));
      }
   }

   Element kindOf(Element parent, const char* name)
   {
      const auto is = [name](const char* expected) {
         return std::strcmp(name, expected) == 0;
      };
      const auto first = [this](unsigned seen) {
         return (std::exchange(seen_, seen_ | seen) & seen) == 0;
      };
      switch (parent)
      {
      case Element::Document:
         return is("xport") ? Element::Xport : Element::Other;
      case Element::Xport:
         if (is("meta") && first(1))
            return Element::Meta;
         return is("data") && first(2) ? Element::Data : Element::Other;
      case Element::Meta:
         for (field_ = 0; field_ < kFieldCount; ++field_)
         {
            if (is(kFields[field_]))
               return first(8u << field_) ? Element::Field : Element::Other;
         }
         return is("legend") && first(4) ? Element::Legend : Element::Other;
      case Element::Legend:
         return legends_.empty() || is("entry") ? Element::Entry : Element::Other;
      case Element::Data:
         return Element::Row;
      case Element::Row:
         return is("v") ? Element::Value : Element::Other;
      default:
         return Element::Other;
      }
   }

   void text(const char* text, int size)
   {
      if (!error_ && open_[depth_] <= Element::Value)
         text_.append(text, static_cast<std::size_t>(size));
   }

   void end()
   {
      if (error_)
         return;
      switch (open_[depth_--])
      {
      case Element::Field:
         fields_[field_] = text_;
         break;
      case Element::Entry:
         legends_.push_back(text_);
         break;
      case Element::Meta:
         if (Error error = metaRead_ ? Success() : parseDumpXmlMeta())
            stop(std::move(error));
         break;
      case Element::Value:
         parseDumpXmlData();
         break;
      default:
         break;
      }
   }

   // Once, at the end of the meta data, or where the data begins or the
   // document ends without it.
   Error parseDumpXmlMeta()
   {
      metaRead_ = true;
      std::uint64_t end = 0;
      int rows = 0;
      int columns = 0;
      const bool converted[kFieldCount] = {
          wholeNumber(fields_[0], &start_), wholeNumber(fields_[1], &end),
          wholeNumber(fields_[2], &step_), wholeNumber(fields_[3], &rows),
          wholeNumber(fields_[4], &columns)};
      for (std::size_t i = 0; i < kFieldCount; ++i)
      {
         if (!converted[i])
         {
            Error error = badCastError("meta value is not a whole number", ERROR_LOCATION);
            error.addProperty("element", kFields[i]);
            return error;
         }
      }
      if (columns < 0)
         return badCastError("negative number of columns", ERROR_LOCATION);
      // Every column is named by its legend.
      columns_ = static_cast<std::size_t>(columns);
      if (legends_.size() < columns_)
      {
         return badCastError("fewer legends (" + std::to_string(legends_.size()) +
                                 ") than columns (" + std::to_string(columns) + ")",
                             ERROR_LOCATION);
      }
      for (std::size_t column = 0; column < columns_; ++column)
      {
         pSeries_->push_back(RRDDataSeries{std::move(legends_[column]), {}});
         // As many as the meta data says, within the most an export has.
         pSeries_->back().points.reserve(
             std::min(static_cast<std::size_t>(std::max(rows, 0)), kMaxExportRows));
      }
      return Success();
   }

   // A value of the data, as its element ends: its column's next point.
   void parseDumpXmlData()
   {
      double value = 0;
      if (column_ >= columns_ || !wholeNumber(text_, &value))
      {
         Error error = badCastError(column_ >= columns_ ? "more values in a row than columns"
                                                        : "value is not a number",
                                    ERROR_LOCATION);
         error.addProperty("xml-node", text_);
         return stop(std::move(error));
      }
      (*pSeries_)[firstSeries_ + column_++].points.emplace_back(rowTime_, value);
   }

   const std::string& output_;
   std::vector<RRDDataSeries>* pSeries_;
   // The reader fills the series it appends, whatever the list held before.
   std::size_t firstSeries_;
   XML_Parser parser_ = nullptr;
   Error error_;

   // The kinds of the open elements, the document's at 0.
   Element open_[kMaxExportXmlDepth + 1] = {Element::Document};
   std::size_t depth_ = 0;
   std::size_t elements_ = 0;
   // The text of the field, entry or value being read.
   std::string text_;

   // A bit for each element of which only the first counts: the meta data,
   // the data, the legends, then each field.
   unsigned seen_ = 0;
   bool metaRead_ = false;
   std::size_t field_ = 0;
   std::string fields_[kFieldCount];
   std::vector<std::string> legends_;

   std::uint64_t start_ = 0;
   int step_ = 0;
   std::size_t columns_ = 0;
   // The rows begun, and the row being read: its time and next column.
   std::size_t rows_ = 0;
   boost::posix_time::ptime rowTime_;
   std::size_t column_ = 0;
};

} // anonymous namespace

Error parseDump(const std::string& output, std::vector<RRDDataSeries>* pSeries)
{
   return ExportReader(output, pSeries).parseDumpXml();
}

} // namespace rrd
} // namespace monitor
} // namespace vexmoor
