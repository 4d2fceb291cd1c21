/*
 * Lists the bundle ids of the other processes that are playing sound, by asking Core Audio for its
 * process objects and reading properties of each. Failed reads turn into empty optionals or an
 * empty list, so one unreadable process does not stop the rest.
 */
#include "mac/audio/coreaudio.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "standin/cf.h"
#include "core/util/lossy_utf8.h"

namespace audio::coreaudio {

namespace ca = standin::ca;
namespace cf = standin::cf;

namespace {

ca::PropertyAddress address(std::uint32_t selector) {
  return {selector, ca::kPropertyScopeGlobal, ca::kPropertyElementMain};
}

std::optional<std::uint32_t> read_u32(ca::ObjectID object, std::uint32_t selector) {
  std::uint32_t value = 0;
  std::uint32_t size = sizeof value;
  if (ca::object_get_property_data(object, address(selector), &size, &value) != ca::kHardwareNoError) return std::nullopt;
  return value;
}

std::vector<ca::ObjectID> process_objects() {
  const auto list = address(ca::kHardwarePropertyProcessObjectList);
  std::uint32_t size = 0;
  if (ca::object_get_property_data_size(ca::kObjectSystemObject, list, &size) != ca::kHardwareNoError) return {};
  std::vector<ca::ObjectID> ids(size / sizeof(ca::ObjectID), 0);
  if (ids.empty()) return {};
  std::uint32_t read = std::uint32_t(ids.size() * sizeof(ca::ObjectID));
  if (ca::object_get_property_data(ca::kObjectSystemObject, list, &read, ids.data()) != ca::kHardwareNoError) return {};
  // The list can change between the size query and the read, so only the ids actually delivered
  // are kept: 12 bytes read means 3 ids.
  ids.resize(std::min<std::size_t>(ids.size(), read / sizeof(ca::ObjectID)));
  return ids;
}

}  // namespace

std::optional<std::string> string(ca::ObjectID object, std::uint32_t selector) {
  cf::StringRef s = nullptr;
  std::uint32_t size = sizeof s;
  if (ca::object_get_property_data(object, address(selector), &size, &s) != ca::kHardwareNoError || !s) return std::nullopt;
  // The length counts UTF-16 units, each needing at most 3 bytes in UTF-8, so 4 per unit plus the
  // terminator is enough; a length of 10 gives 41 bytes.
  std::vector<char> buffer(4 * std::size_t(std::max(0L, cf::string_get_length(s))) + 1, '\0');
  const bool converted = cf::string_get_cstring(s, buffer.data(), long(buffer.size()), cf::kStringEncodingUTF8);
  // Released before the result is checked, so a failed conversion does not leak the string.
  cf::release(s);
  if (!converted) return std::nullopt;
  return util::lossy_utf8(std::string_view(buffer.data(), std::strlen(buffer.data())));
}

std::vector<std::string> playing() {
  const std::int32_t self = ::getpid();
  std::vector<std::string> out;
  for (const ca::ObjectID id : process_objects()) {
    // An unreadable state compares unequal to 1 as well, so that process is skipped.
    if (read_u32(id, ca::kProcessPropertyIsRunningOutput) != 1u) continue;
    // A pid that cannot be read keeps the process: only a known match is this program.
    if (const auto pid = read_u32(id, ca::kProcessPropertyPID); pid && std::int32_t(*pid) == self) continue;
    auto bundle = string(id, ca::kProcessPropertyBundleID);
    if (bundle && !bundle->empty()) out.push_back(std::move(*bundle));
  }
  // Several processes can share a bundle id, and std::unique removes only adjacent duplicates, so
  // sorting has to come first.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace audio::coreaudio
