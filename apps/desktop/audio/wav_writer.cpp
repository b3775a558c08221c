#include "apps/desktop/audio/wav_writer.hpp"

#include <cerrno>
#include <cstring>
#include <string>

namespace quenzar::audio {

namespace {
void le16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
void le32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
Error os_error(const char* what) { return Error(std::strerror(errno)).context(what); }
}  // namespace

Result<WavWriter> start_wav(FilePtr file, std::uint16_t channels, std::uint32_t sample_rate) {
  std::string h = "RIFF";
  le32(h, 0);
  h += "WAVEfmt ";
  le32(h, 16);
  le16(h, 1);  // PCM
  le16(h, channels);
  le32(h, sample_rate);
  le32(h, sample_rate * channels * 2);
  le16(h, static_cast<std::uint16_t>(channels * 2));
  le16(h, 16);
  h += "data";
  le32(h, 0);
  if (std::fwrite(h.data(), 1, h.size(), file.get()) != h.size()) return os_error("write wav header");
  return WavWriter{std::move(file), channels, sample_rate, 0};
}

Status write_wav_samples(WavWriter& w, std::span<const std::int16_t> samples) {
  std::string bytes;
  bytes.reserve(samples.size() * 2);
  for (auto s : samples) le16(bytes, static_cast<std::uint16_t>(s));
  if (std::fwrite(bytes.data(), 1, bytes.size(), w.file.get()) != bytes.size()) return os_error("write wav samples");
  w.data_bytes += bytes.size();
  return Ok{};
}

Status finish_wav(WavWriter& w) {
  std::uint64_t data = w.data_bytes;
  if (data > 0xFFFFFFFFull - 36) return Error("wav file too large");
  std::string riff, dsize;
  le32(riff, static_cast<std::uint32_t>(36 + data));
  le32(dsize, static_cast<std::uint32_t>(data));
  std::FILE* f = w.file.get();
  if (std::fflush(f) != 0) return os_error("flush wav");
  if (std::fseek(f, 4, SEEK_SET) != 0 || std::fwrite(riff.data(), 1, 4, f) != 4) return os_error("write wav sizes");
  if (std::fseek(f, 40, SEEK_SET) != 0 || std::fwrite(dsize.data(), 1, 4, f) != 4) return os_error("write wav sizes");
  if (std::fseek(f, 0, SEEK_END) != 0 || std::fflush(f) != 0) return os_error("flush wav");
  return Ok{};
}

}  // namespace quenzar::audio
