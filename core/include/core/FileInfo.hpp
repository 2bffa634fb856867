// FileInfo describes a file found by a listing or a query by the text of its
// absolute path. It is an immutable value that any thread may copy and read.
#ifndef VEXMOOR_CORE_FILE_INFO_HPP
#define VEXMOOR_CORE_FILE_INFO_HPP

#include <string>

namespace vexmoor {
namespace core {

class FileInfo
{
public:
   explicit FileInfo(const std::string& absolutePath) : absolutePath_(absolutePath) {}

   const std::string& absolutePath() const { return absolutePath_; }

private:
   std::string absolutePath_;
};

} // namespace core
} // namespace vexmoor

#endif
