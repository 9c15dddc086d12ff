#pragma once
// How a failed session start becomes a ConnectErrorKind.

#include <asio/ip/udp.hpp>
#include <expected>
#include <string_view>

#include "vl/audio/error.hpp"
#include "vl/audio/playback.hpp"
#include "vl/client_core/client_error.hpp"
#include "vl/client_core/codec_error.hpp"
#include "vl/engine/connect_error.hpp"

namespace vl::engine {

// A failed first `Client::connect` of a session; `tried` is the server socket address it used.
ConnectErrorKind classify_client_error(const client_core::ClientError& error,
                                       const asio::ip::udp::endpoint& tried);

// The server text did not resolve (`lookup` the resolver's text), or resolved to nothing.
ConnectErrorKind lookup_failed(std::string_view server, std::string_view lookup);
ConnectErrorKind no_addresses(std::string_view server);

// Session set-up failures after the connection is up, and the end of a failed reconnect.
ConnectErrorKind capture_open_error(const audio::AudioError& error);
ConnectErrorKind playback_open_error(const audio::AudioError& error);
ConnectErrorKind encoder_error(const client_core::VoiceCodecError& error);
ConnectErrorKind reconnect_gave_up(std::string_view reason);

// A playback stream passes through; its opening error becomes playback_open_error.
std::expected<audio::PlaybackStream, ConnectErrorKind> audio_output_error(
    std::expected<audio::PlaybackStream, audio::AudioError> opened);

}  // namespace vl::engine
