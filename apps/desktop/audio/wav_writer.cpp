// The growing 16-bit PCM WAV recording: its header, its refreshes and the audio it could not write.
#include "apps/desktop/audio/wav_writer.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace quenzar::audio {

namespace {
constexpr std::uint64_t kHeaderBytes = 44;

void le16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
void le32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
Error os_error(int code, const char* what) { return Error(std::strerror(code)).context(what); }

std::uint64_t bytes_per_second(const WavWriter& w) { return std::uint64_t{w.sample_rate} * w.channels * 2; }

// Writes `bytes` at `offset`; the count that reached the file, and the error that stopped it.
std::pair<std::size_t, int> write_at(int fd, const std::string& bytes, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return {done, n < 0 ? errno : ENOSPC};
    }
  }
  return {done, 0};
}

// The RIFF and data sizes for what the file holds now.
Status write_sizes(WavWriter& w) {
  const std::uint64_t data = w.data_bytes;
  if (data > 0xFFFFFFFFull - 36) return Error("wav file too large");
  const int fd = ::fileno(w.file.get());
  std::string riff, dsize;
  le32(riff, static_cast<std::uint32_t>(36 + data));
  le32(dsize, static_cast<std::uint32_t>(data));
  if (auto [done, err] = write_at(fd, riff, 4); err != 0) return os_error(err, "write wav sizes");
  if (auto [done, err] = write_at(fd, dsize, 40); err != 0) return os_error(err, "write wav sizes");
  w.header_bytes = data;
  return Ok{};
}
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
  if (auto [done, err] = write_at(::fileno(file.get()), h, 0); err != 0) return os_error(err, "write wav header");
  WavWriter w;
  w.file = std::move(file);
  w.channels = channels;
  w.sample_rate = sample_rate;
  return w;
}

Status write_wav_samples(WavWriter& w, std::span<const std::int16_t> samples) {
  std::string bytes;
  bytes.reserve(samples.size() * 2);
  for (auto s : samples) le16(bytes, static_cast<std::uint16_t>(s));
  // The next write starts after the last whole frame, over any part of a frame a failed write left.
  auto [done, err] = write_at(::fileno(w.file.get()), bytes, kHeaderBytes + w.data_bytes);
  const std::uint64_t frame = static_cast<std::uint64_t>(w.channels) * 2;
  const std::uint64_t kept = done / frame * frame;
  w.data_bytes += kept;
  // A refresh that fails is tried again with the next samples; finishing reports for good.
  if (w.data_bytes - w.header_bytes >= kWavHeaderRefresh.count() * bytes_per_second(w)) (void)write_sizes(w);
  if (err == 0) {
    w.refusing = false;
    return Ok{};
  }
  if (!w.refusing) w.lost_before_refusing = w.lost_bytes;
  w.refusing = true;
  w.refusal = std::strerror(err);
  w.lost_bytes += bytes.size() - kept;
  if (!w.first_loss) w.first_loss = w.refusal;
  return os_error(err, "write wav samples");
}

Status finish_wav(WavWriter& w) {
  if (w.data_bytes > 0xFFFFFFFFull - 36) return Error("wav file too large");
  if (::ftruncate(::fileno(w.file.get()), static_cast<off_t>(kHeaderBytes + w.data_bytes)) != 0)
    return os_error(errno, "cut wav data");
  return write_sizes(w);
}

double wav_seconds(const WavWriter& w, std::uint64_t bytes) {
  const auto per_second = bytes_per_second(w);
  return per_second > 0 ? static_cast<double>(bytes) / static_cast<double>(per_second) : 0.0;
}

}  // namespace quenzar::audio
