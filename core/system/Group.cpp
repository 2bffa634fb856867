#include <core/system/Group.hpp>

namespace vexmoor {
namespace core {
namespace system {
namespace group {

Error groupFromId(gid_t groupId, Group* pGroup)
{
   return groupFrom(groupId, ::getgrgid_r, pGroup);
}

Error groupFromName(const std::string& name, Group* pGroup)
{
   return groupFrom(name.c_str(), ::getgrnam_r, pGroup);
}

} // namespace group
} // namespace system
} // namespace core
} // namespace vexmoor
