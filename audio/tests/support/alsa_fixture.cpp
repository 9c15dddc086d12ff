/*
 * Builds a throwaway directory with an asound.conf and raw sample files, then sets
 * ALSA_CONFIG_PATH so that alsa-lib opens file-backed devices. Tests supply capture samples with
 * write_floats and fetch what was played with read_floats; the files hold bare native floats
 * without a header. The directory belongs to a function-local static, so the whole process shares
 * it and a normal exit removes it. StderrCapture is independent of all this and works on
 * descriptor 2, so it also catches what C libraries print.
 */
#include "support/alsa_fixture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vl::audio::test {
namespace fs = std::filesystem;

namespace {

std::string devices_config(const AlsaFixture& f) {
  std::ostringstream c;
  c << "pcm.pipewire { type file slave.pcm { type null } file \"" << f.mono_out.string()
    << "\" infile \"" << f.mono_in.string() << "\" format \"raw\"\n"
    << "  hint { show on description \"any channels, file backed\" } }\n"
    << "pcm.pulse { type file file \"" << f.stereo_out.string() << "\" infile \""
    << f.stereo_in.string() << "\" format \"raw\"\n"
    << "  slave.pcm { type multi slaves.a { pcm { type null } channels 2 }\n"
    << "    bindings { 0 { slave a channel 0 } 1 { slave a channel 1 } } }\n"
    << "  hint { show on description \"stereo only, file backed\" } }\n"
    << "pcm.jack { type mulaw slave { pcm { type null } format MU_LAW }\n"
    << "  hint { show on description \"no float\" } }\n"
    << "pcm.six { type multi slaves.a { pcm { type null } channels 6 }\n"
    << "  bindings { 0 { slave a channel 0 } 1 { slave a channel 1 } 2 { slave a channel 2 }\n"
    << "    3 { slave a channel 3 } 4 { slave a channel 4 } 5 { slave a channel 5 } }\n"
    << "  hint { show on description \"six channels only\" } }\n"
    << "pcm.other { type null hint { show on description \"not offered\" } }\n"
    << "pcm.!default { type plug slave.pcm \"pipewire\" }\n";
  return c.str();
}

AlsaFixture make_fixture(AlsaConfig config) {
  // mkdtemp replaces the XXXXXX in place, so this must be a writable string; afterwards it holds
  // the real directory name.
  std::string tmpl = (fs::temp_directory_path() / "vl-audio-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  AlsaFixture f;
  f.dir = tmpl;
  f.mono_in = f.dir / "mono_in.raw";
  f.mono_out = f.dir / "mono_out.raw";
  f.stereo_in = f.dir / "stereo_in.raw";
  f.stereo_out = f.dir / "stereo_out.raw";
  // The file plugin needs its infile at open time.
  write_floats(f.mono_in, {});
  write_floats(f.stereo_in, {});
  const fs::path conf = f.dir / "asound.conf";
  // The temporary stream is destroyed at the end of this statement, which writes out and closes
  // the file before the environment points at it.
  std::ofstream(conf) << (config == AlsaConfig::Devices ? devices_config(f)
                                                        : std::string("# nothing\n"));
  ::setenv("ALSA_CONFIG_PATH", conf.c_str(), 1);
  return f;
}

struct Owner {
  AlsaFixture fixture;
  ~Owner() {
    // With an error_code, remove_all reports filesystem errors there instead of throwing out of
    // the destructor.
    std::error_code ec;
    fs::remove_all(fixture.dir, ec);
  }
};

}  // namespace

const AlsaFixture& use_alsa_fixture(AlsaConfig config) {
  // Initialised by the first call only; later calls ignore `config` and get the same fixture.
  static Owner owner{make_fixture(config)};
  return owner.fixture;
}

void write_floats(const fs::path& path, std::span<const float> samples) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(samples.data()),
            static_cast<std::streamsize>(samples.size_bytes()));
}

std::vector<float> read_floats(const fs::path& path) {
  // Through rdbuf, not istreambuf_iterator: a failed read then leaves the stream failed
  // instead of throwing std::ios_failure.
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const std::string bytes = text.str();
  // Integer division drops a trailing partial sample: with 4-byte floats, 10 bytes give 2 samples
  // and the last 2 bytes are ignored. A missing file gives an empty vector.
  std::vector<float> out(bytes.size() / sizeof(float));
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  return out;
}

StderrCapture::StderrCapture() {
  std::string tmpl = (fs::temp_directory_path() / "vl-audio-stderr-XXXXXX").string();
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  path_ = tmpl;
  // Text still buffered from before the capture has to go to the old standard error, not into the
  // file.
  std::fflush(stderr);
  // The duplicate keeps the old standard error open so the destructor can put it back.
  saved_ = ::dup(2);
  ::dup2(fd, 2);
  ::close(fd);
}

StderrCapture::~StderrCapture() {
  // Flushed before descriptor 2 is switched back, so buffered text still lands in the capture
  // file.
  std::fflush(stderr);
  ::dup2(saved_, 2);
  ::close(saved_);
  std::error_code ec;
  fs::remove(path_, ec);
}

std::string StderrCapture::text() const {
  std::fflush(stderr);
  std::ifstream in(path_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace vl::audio::test
