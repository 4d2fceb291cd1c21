#pragma once
// CoreAudio-like types: stream descriptions, audio buffer lists and AudioObject property reads.
// Property reads are served by the scripted machine (processes playing sound, default input device).
#include <cstdint>
#include <vector>

#include "standin/error.h"

namespace standin::ca {

/// Layout of linear PCM (AudioStreamBasicDescription-like). Passive value.
struct StreamDescription {
  double sample_rate = 0;
  std::uint32_t format_id = 0;
  std::uint32_t format_flags = 0;
  std::uint32_t bytes_per_packet = 0;
  std::uint32_t frames_per_packet = 0;
  std::uint32_t bytes_per_frame = 0;
  std::uint32_t channels_per_frame = 0;
  std::uint32_t bits_per_channel = 0;
};

constexpr std::uint32_t kFormatLinearPCM = fourcc("lpcm");
constexpr std::uint32_t kFormatFlagIsFloat = 1;
constexpr std::uint32_t kFormatFlagIsBigEndian = 2;
constexpr std::uint32_t kFormatFlagIsSignedInteger = 4;
constexpr std::uint32_t kFormatFlagIsPacked = 8;
constexpr std::uint32_t kFormatFlagIsNonInterleaved = 0x20;

/// One buffer of an audio buffer list; data is borrowed, never owned.
struct Buffer {
  std::uint32_t number_channels = 0;
  std::uint32_t data_byte_size = 0;
  void* data = nullptr;
};

/// Buffers of one chunk: one interleaved buffer, or one per channel when non-interleaved.
struct BufferList {
  std::vector<Buffer> buffers;
};

using ObjectID = std::uint32_t;
constexpr ObjectID kObjectUnknown = 0;
constexpr ObjectID kObjectSystemObject = 1;

/// Which property of an audio object to read.
struct PropertyAddress {
  std::uint32_t selector = 0;
  std::uint32_t scope = 0;
  std::uint32_t element = 0;
};

constexpr std::uint32_t kPropertyScopeGlobal = fourcc("glob");
constexpr std::uint32_t kPropertyElementMain = 0;
constexpr std::uint32_t kHardwarePropertyProcessObjectList = fourcc("prs#");
constexpr std::uint32_t kHardwarePropertyDefaultInputDevice = fourcc("dIn ");
constexpr std::uint32_t kProcessPropertyIsRunningOutput = fourcc("piro");
constexpr std::uint32_t kProcessPropertyPID = fourcc("ppid");
constexpr std::uint32_t kProcessPropertyBundleID = fourcc("pbid");

constexpr OSStatus kHardwareNoError = 0;
constexpr OSStatus kHardwareUnspecifiedError = OSStatus(fourcc("what"));
constexpr OSStatus kHardwareUnknownPropertyError = OSStatus(fourcc("who?"));
constexpr OSStatus kHardwareBadPropertySizeError = OSStatus(fourcc("!siz"));
constexpr OSStatus kHardwareBadObjectError = OSStatus(fourcc("!obj"));

/// Size in bytes of a property's value. Blocking, any thread.
OSStatus object_get_property_data_size(ObjectID object, const PropertyAddress& address, std::uint32_t* out_size);

/// Reads a property's value into data; *io_size gives the room and comes back as the bytes written.
/// List properties write as many whole entries as fit. A string property writes a cf::StringRef (+1).
OSStatus object_get_property_data(ObjectID object, const PropertyAddress& address, std::uint32_t* io_size, void* data);

}  // namespace standin::ca
