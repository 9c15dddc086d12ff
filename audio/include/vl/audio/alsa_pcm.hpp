// The PCM calls an ALSA stream makes once it is built: starting, moving samples, the state,
// recovery and the poll descriptors it waits on. They go through `PcmCalls` so a test can make
// a working plugin device misbehave (an xrun, a device that dies, a descriptor that signals
// without bringing samples) and watch how the stream's worker reacts.
#pragma once

#include <alsa/asoundlib.h>
#include <poll.h>

#include <memory>

#include "vl/audio/host.hpp"

namespace vl::audio {

// Every method forwards to the alsa-lib function of the same name. The calls of one stream
// come from the thread that calls `Stream::play()` until the worker starts, then from the
// worker only.
class PcmCalls {
 public:
  virtual ~PcmCalls() = default;
  virtual int start(snd_pcm_t* pcm) { return snd_pcm_start(pcm); }
  virtual snd_pcm_sframes_t avail_update(snd_pcm_t* pcm) { return snd_pcm_avail_update(pcm); }
  virtual snd_pcm_state_t state(snd_pcm_t* pcm) { return snd_pcm_state(pcm); }
  virtual snd_pcm_sframes_t readi(snd_pcm_t* pcm, void* buffer, snd_pcm_uframes_t frames) {
    return snd_pcm_readi(pcm, buffer, frames);
  }
  virtual snd_pcm_sframes_t writei(snd_pcm_t* pcm, const void* buffer, snd_pcm_uframes_t frames) {
    return snd_pcm_writei(pcm, buffer, frames);
  }
  virtual int recover(snd_pcm_t* pcm, int err, int silent) {
    return snd_pcm_recover(pcm, err, silent);
  }
  virtual int poll_descriptors_count(snd_pcm_t* pcm) { return snd_pcm_poll_descriptors_count(pcm); }
  virtual int poll_descriptors(snd_pcm_t* pcm, pollfd* pfds, unsigned int space) {
    return snd_pcm_poll_descriptors(pcm, pfds, space);
  }
  virtual int poll_descriptors_revents(snd_pcm_t* pcm, pollfd* pfds, unsigned int nfds,
                                       unsigned short* revents) {
    return snd_pcm_poll_descriptors_revents(pcm, pfds, nfds, revents);
  }
};

// An ALSA host whose streams make their PCM calls through `calls`. `alsa_host()` is this with
// the plain calls.
std::unique_ptr<Host> make_alsa_host(std::shared_ptr<PcmCalls> calls);

}  // namespace vl::audio
