#pragma once
// AudioToolbox-like sample-rate converter with the pull-callback protocol (linear PCM float, packed,
// interleaved; same channel count on both sides).
#include <cstdint>

#include "standin/ca.h"
#include "standin/error.h"

namespace standin::at {

class Converter;
using ConverterRef = Converter*;

constexpr OSStatus kConverterErrFormatNotSupported = OSStatus(fourcc("fmt?"));
constexpr OSStatus kConverterErrUnspecifiedError = OSStatus(fourcc("what"));
constexpr OSStatus kConverterErrBadArgument = OSStatus(fourcc("prm?"));

/// Asked for input: set *io_packets to the frames handed over (fewer than asked is fine) and point
/// io_data's buffers at them; the data must stay valid until the next call or the fill's return.
/// A non-zero status with 0 frames means "no more data now"; 0 with 0 frames means the end of the input.
using InputProc = OSStatus (*)(ConverterRef converter, std::uint32_t* io_packets, ca::BufferList* io_data,
                               void** out_packet_descriptions, void* user_data);

OSStatus converter_new(const ca::StreamDescription& source, const ca::StreamDescription& destination,
                       ConverterRef* out_converter);
/// Fills output with up to *io_output_packets frames, pulling input through proc; *io_output_packets comes
/// back as the frames produced. Returns the callback's status when it stopped with one.
OSStatus fill_complex_buffer(ConverterRef converter, InputProc proc, void* user_data,
                             std::uint32_t* io_output_packets, ca::BufferList* output,
                             void* out_packet_descriptions);
OSStatus converter_dispose(ConverterRef converter);

}  // namespace standin::at
