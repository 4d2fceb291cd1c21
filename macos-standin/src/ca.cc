/*
 * Serves property queries on a scripted audio system object and its process objects. The size
 * query and the data read share one lookup, which copies the value out of the scenario before it
 * is measured or written to the caller's memory. Only the data read uses up injected faults, so a
 * size query can succeed and the read after it fail.
 */
#include "standin/ca.h"

#include <cstring>

#include "machine_state.h"
#include "standin/cf.h"

namespace standin::ca {

using machine::Scenario;
using machine::SoundProcessSpec;
using machine::detail::with_scenario;

namespace {

// A zero id means none was scripted, so the third entry, index 2, becomes object 102.
ObjectID object_of(const Scenario& s, std::size_t index) {
  return s.sound[index].object_id ? s.sound[index].object_id : ObjectID(100 + index);
}

// The first match wins if ids repeat. The pointer leads into the scenario's list, so it must not
// outlive the scenario access.
const SoundProcessSpec* process(const Scenario& s, ObjectID id) {
  for (std::size_t i = 0; i < s.sound.size(); ++i)
    if (object_of(s, i) == id) return &s.sound[i];
  return nullptr;
}

/// A property value: 32-bit words, or a string.
struct Value {
  OSStatus status = kHardwareNoError;
  std::vector<std::uint32_t> words = {};
  // Its presence, not its content, marks a string property, so an empty identifier still counts as
  // a string.
  std::optional<std::string> text = std::nullopt;
};

// The checks run in order: address, object, scripted unreadability, then selector. An unreadable
// property thus fails as unspecified even when its selector is unknown.
Value read(Scenario& s, ObjectID object, const PropertyAddress& a, bool consume_faults) {
  if (a.scope != kPropertyScopeGlobal || a.element != kPropertyElementMain) return {kHardwareUnknownPropertyError};
  if (object == kObjectSystemObject) {
    if (a.selector == kHardwarePropertyDefaultInputDevice) return {kHardwareNoError, {s.microphone.device}};
    if (a.selector == kHardwarePropertyProcessObjectList) {
      // A fault makes the read fail, not the size query: the list changed in between.
      if (consume_faults && machine::detail::take(s.faults.process_list_failures)) return {kHardwareUnspecifiedError};
      Value v;
      for (std::size_t i = 0; i < s.sound.size(); ++i) v.words.push_back(object_of(s, i));
      return v;
    }
    return {kHardwareUnknownPropertyError};
  }
  const SoundProcessSpec* p = process(s, object);
  if (!p) return {kHardwareBadObjectError};
  if (p->unreadable.count(a.selector)) return {kHardwareUnspecifiedError};
  if (a.selector == kProcessPropertyIsRunningOutput) return {kHardwareNoError, {p->playing ? 1u : 0u}};
  // The cast keeps the bits, so a negative pid comes back intact when the caller reads the word as
  // signed.
  if (a.selector == kProcessPropertyPID) return {kHardwareNoError, {std::uint32_t(p->pid)}};
  if (a.selector == kProcessPropertyBundleID) return {kHardwareNoError, {}, p->bundle_id};
  return {kHardwareUnknownPropertyError};
}

// A string's size is that of the reference handed out, not of its text; a list of three processes
// takes 12 bytes.
std::uint32_t size_of(const Value& v) { return v.text ? sizeof(cf::StringRef) : std::uint32_t(v.words.size() * 4); }

}  // namespace

OSStatus object_get_property_data_size(ObjectID object, const PropertyAddress& address, std::uint32_t* out_size) {
  if (!out_size) return kHardwareBadPropertySizeError;
  const Value v = with_scenario([&](Scenario& s) { return read(s, object, address, false); });
  if (v.status != kHardwareNoError) return v.status;
  *out_size = size_of(v);
  return kHardwareNoError;
}

// io_size is the capacity on entry and the bytes written on success; on failure it is left alone.
OSStatus object_get_property_data(ObjectID object, const PropertyAddress& address, std::uint32_t* io_size, void* data) {
  if (!io_size || !data) return kHardwareBadPropertySizeError;
  const Value v = with_scenario([&](Scenario& s) { return read(s, object, address, true); });
  if (v.status != kHardwareNoError) return v.status;
  if (v.text) {
    if (*io_size < sizeof(cf::StringRef)) return kHardwareBadPropertySizeError;
    // A process without a bundle identifier reads as an empty string, as the system reports it.
    cf::StringRef s = cf::string_create_with_utf8(*v.text);
    // Copies the reference itself, not the characters. It is not released here, so the caller must
    // release it.
    std::memcpy(data, &s, sizeof s);
    *io_size = sizeof s;
    return kHardwareNoError;
  }
  // Lists give as many whole entries as fit; a scalar needs its full size.
  if (v.words.size() == 1 && address.selector != kHardwarePropertyProcessObjectList && *io_size < 4)
    return kHardwareBadPropertySizeError;
  // With three processes and a 10-byte buffer, two ids are written and the size becomes 8.
  const std::size_t n = std::min<std::size_t>(v.words.size(), *io_size / 4);
  std::memcpy(data, v.words.data(), n * 4);
  *io_size = std::uint32_t(n * 4);
  return kHardwareNoError;
}

}  // namespace standin::ca
