// The platform's AudioConverter behind `audio::stereo::Converter`: interleaved stereo float at some rate to 48 kHz.
#pragma once

#include <memory>

#include "mac/audio/resample.h"

namespace audio::stereo {

/// A converter from linear PCM (flags 9: float, packed; 8 bytes per packet and per frame, 1 frame per packet,
/// 2 channels of 32 bits) at `rate` Hz to the same at 48000 Hz, with no other property set; null when the
/// platform refuses to create it. Matches `ConverterFactory`.
std::unique_ptr<Converter> new_converter(double rate);

}  // namespace audio::stereo
