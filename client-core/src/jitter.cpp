/*
 * Instantiates the jitter buffer for OpusVoiceDecoder once, in this translation unit.
 */
#include "vl/client_core/jitter.hpp"

namespace vl::client_core {

template class BasicJitterBuffer<OpusVoiceDecoder>;

}  // namespace vl::client_core
