// The compression of a gzip append log: the stored blocks are deflated in
// place, right after the compressed part, with the dictionary of the data
// compressed before.
#include "GzipAppendLogImpl.hpp"

#include <fcntl.h>

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

#include <core/DescriptorIo.hpp>
#include <core/system/PosixCall.hpp>

namespace vexmoor {
namespace monitor {
namespace audit {

using core::Error;
using core::ScopedDescriptor;
using core::Success;
using core::system::posixCall;
using namespace gzlog;

namespace gzlog {

struct DeflateStream
{
   z_stream stream{};
   bool initialized = false;
   ~DeflateStream()
   {
      if (initialized)
         ::deflateEnd(&stream);
   }
};

} // namespace gzlog

namespace {

// A stored block after another: header byte, LEN, NLEN and full data.
constexpr std::int64_t kStoredBlockStride = kGzLogStoredBlockBytes + 5;
// zlib takes at most this much input per call.
constexpr std::size_t kMaxDeflatePiece = std::size_t(1) << 31;
constexpr std::size_t kDeflateOutputBytes = 32768;

} // anonymous namespace

Error GzipAppendLog::Impl::replaceDictionary()
{
   removeSideFile(".add");
   const std::string dictPath = sidePath(".dict");
   Error error = posixCall<int>(
       [&] { return ::rename(sidePath(".temp").c_str(), dictPath.c_str()); }, ERROR_LOCATION);
   if (error && error.code().value() != ENOENT)
      return onFile(error, dictPath);
   return mark(NoOperation);
}

// Compresses the data into the deflate stream right after the compressed
// part, replacing all stored blocks.
Error GzipAppendLog::Impl::compressData(const unsigned char* data, std::size_t length)
{
   if (length == 0)
   {
      // Nothing to compress (a compression whose data went missing): the
      // stream ends with the compressed part, so the dictionary of the last
      // compression still matches it, and a next dictionary of lost data
      // must not replace it.
      totalCrc = compressedCrc;
      totalLength = compressedLength;
      removeSideFile(".temp");
   }
   else
   {
      DeflateStream deflate;
      Error error = startDeflate(deflate);
      if (!error)
      {
         touchLock();
         error = primeAfterCompressedPart(deflate);
      }
      if (!error)
         error = writeDeflated(deflate, data, length);
      if (!error)
         error = findCompressedEnd();
      if (error)
         return error;
      compressedCrc = totalCrc;
      compressedLength = totalLength;
   }

   storedBytes = 0;
   lastLenOffset = firstLenOffset;
   Error error = rewriteLastBlock(true);
   if (!error)
      error = writeTrailer();
   if (!error)
      error = mark(ReplaceOperation);
   return error ? error : replaceDictionary();
}

// Starts a raw deflate stream with the dictionary of the data compressed
// before, when there is one.
Error GzipAppendLog::Impl::startDeflate(DeflateStream& deflate)
{
   if (::deflateInit2(&deflate.stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8,
                      Z_DEFAULT_STRATEGY) != Z_OK)
      return memoryError(ERROR_LOCATION);
   deflate.initialized = true;

   const std::string dictPath = sidePath(".dict");
   ScopedDescriptor dict;
   if (!core::openDescriptor(dictPath, O_RDONLY, 0, &dict, ERROR_LOCATION))
   {
      std::vector<unsigned char> dictionary(kGzLogDictionaryBytes);
      std::size_t count = 0;
      Error error =
          core::readFully(dict.get(), dictionary.data(), dictionary.size(), &count, ERROR_LOCATION);
      if (error)
         return onFile(error, dictPath);
      if (count > 0 && ::deflateSetDictionary(&deflate.stream, dictionary.data(),
                                              static_cast<uInt>(count)) != Z_OK)
         return contentError("the dictionary was refused", dictPath, ERROR_LOCATION);
   }
   return Success();
}

// Leaves the file where the new compressed data goes and the compressor
// primed with the bits that the compressed part ends with.
Error GzipAppendLog::Impl::primeAfterCompressedPart(DeflateStream& deflate)
{
   // The new compressed data starts where the first stored block's header
   // begins and keeps the compressed part's bits below it.
   const off_t at = firstLenOffset - 1 - (headerBits > 8 ? 1 : 0);
   unsigned char byte = 0;
   Error error = readByteAt(at, &byte);
   if (!error)
      error = seekTo(at);
   if (error)
      return error;
   const int primeBits = (-headerBits) & 7;
   if (primeBits != 0 &&
       ::deflatePrime(&deflate.stream, primeBits, byte & ((1 << primeBits) - 1)) != Z_OK)
      return contentError("the compressor could not be primed", sidePath(".gz"), ERROR_LOCATION);
   return Success();
}

// Deflates the data and writes the output at the file's position.
Error GzipAppendLog::Impl::writeDeflated(DeflateStream& deflate, const unsigned char* data,
                                         std::size_t length)
{
   std::vector<unsigned char> output(kDeflateOutputBytes);
   std::size_t remaining = length;
   do
   {
      const std::size_t piece = std::min(remaining, kMaxDeflatePiece);
      deflate.stream.next_in = const_cast<Bytef*>(data);
      deflate.stream.avail_in = static_cast<uInt>(piece);
      data += piece;
      remaining -= piece;
      // The partial flush ends the output with an empty fixed block whose
      // header the first stored block's header then replaces.
      const int flush = remaining > 0 ? Z_NO_FLUSH : Z_PARTIAL_FLUSH;
      do
      {
         deflate.stream.next_out = output.data();
         deflate.stream.avail_out = static_cast<uInt>(output.size());
         if (::deflate(&deflate.stream, flush) == Z_STREAM_ERROR)
            return contentError("the compressor failed", sidePath(".gz"), ERROR_LOCATION);
         Error error = writeHere(output.data(), output.size() - deflate.stream.avail_out);
         if (error)
            return error;
         touchLock();
      } while (deflate.stream.avail_out == 0);
   } while (remaining > 0);
   return Success();
}

// Takes the end of the written output as the first stored block's place,
// with as many header bits as the flush's empty block leaves it in the last
// byte.
Error GzipAppendLog::Impl::findCompressedEnd()
{
   off_t end = 0;
   unsigned char byte = 0;
   Error error = position(&end);
   if (!error && end <= 0)
      error = contentError("nothing was written", sidePath(".gz"), ERROR_LOCATION);
   if (!error)
      error = readByteAt(end - 1, &byte);
   if (error)
      return error;
   firstLenOffset = end;
   if (byte == 0)
   {
      headerBits = 10;
   }
   else
   {
      int highest = 7;
      while ((byte & (1 << highest)) == 0)
         --highest;
      headerBits = 9 - highest;
   }
   return Success();
}

Error GzipAppendLog::Impl::compressStoredBlocks()
{
   Error error = takeBackLock();
   if (error)
      return error;

   // Every stored block before the last is full, so the data is counted
   // exactly from the number of blocks, however many there are.
   const std::int64_t fullBlocks = (lastLenOffset - firstLenOffset) / kStoredBlockStride;
   const std::size_t size =
       static_cast<std::size_t>(fullBlocks) * kGzLogStoredBlockBytes + storedBytes;
   std::vector<unsigned char> buffer(size);

   // Read at least the first block, so that an empty log reads its one
   // empty block and ends where the check below expects.
   error = seekTo(firstLenOffset - 1);
   if (error)
      return error;
   std::size_t got = 0;
   while (true)
   {
      unsigned char blockHeader[5];
      std::size_t count = 0;
      if (core::readFully(log.get(), blockHeader, sizeof(blockHeader), &count, ERROR_LOCATION) ||
          count != sizeof(blockHeader))
         break;
      const std::size_t blockLength = get16(blockHeader + 1);
      if (blockLength > size - got)
         break;
      if (core::readFully(log.get(), buffer.data() + got, blockLength, &count, ERROR_LOCATION) ||
          count != blockLength)
         break;
      got += blockLength;
      if (got == size)
         break;
   }
   off_t end = 0;
   error = position(&end);
   if (error)
      return error;
   if (end != lastLenOffset + storedBytes + 4)
      return contentError("the stored blocks end elsewhere than recorded", sidePath(".gz"),
                          ERROR_LOCATION);

   touchLock();
   error = writeWholeFile(sidePath(".add"), buffer.data(), size);
   if (!error)
   {
      touchLock();
      const std::size_t dictionaryBytes = std::min(size, kGzLogDictionaryBytes);
      error = writeWholeFile(sidePath(".temp"), buffer.data() + size - dictionaryBytes,
                             dictionaryBytes);
   }
   if (error)
   {
      // Nothing is marked yet: the side files are only space taken.
      removeSideFile(".add");
      return error;
   }
   touchLock();

   storedBytes = 0;
   lastLenOffset = firstLenOffset;
   error = mark(CompressOperation);
   return error ? error : compressData(buffer.data(), size);
}

} // namespace audit
} // namespace monitor
} // namespace vexmoor
