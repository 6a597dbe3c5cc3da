#pragma once

// The libavcodec decoders under the names the tests use.
#include "LibavDecoders.h"

namespace velmora::testing {

using av::AacDecoder;
using av::DecodedPicture;
using av::nalTypes;
using av::ppsUsesCabac;
using av::psnr;
using H264TestDecoder = av::H264Decoder;
using AacTestDecoder = av::AacDecoder;

}  // namespace velmora::testing
