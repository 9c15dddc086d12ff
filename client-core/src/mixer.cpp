/*
 * Instantiates the mixer for OpusDecoderFactory once, in this translation unit.
 */
#include "vl/client_core/mixer.hpp"

namespace vl::client_core {

template class BasicMixer<OpusDecoderFactory>;

}  // namespace vl::client_core
