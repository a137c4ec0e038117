// The room's sound written to a file instead of the sound card, for tests and for checking a
// room: with KTV_AUDIO_OUT=FILE.wav every engine (the stage's and the preview's) sends the audio it
// would play, after every step of its audio path, to that WAV file in real time.
//
// The file holds the current song only: rendering a file empties it and writes a header, and the
// header is brought up to date after every block of samples, so the file is a valid WAV (16-bit
// little-endian, stereo, the stream's rate) at any moment: while a song plays, after it ended,
// and after it was stopped or cleared without reaching its end. A seek or a replay of the same
// rendered file keeps appending. One process, one file: engines that play at once share it.
#pragma once

#include <QString>

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

typedef struct _GstElement GstElement;

namespace ktv::media {

// The file named by KTV_AUDIO_OUT, or an empty string when the sound card is used.
QString audioOutPath();

// A WAV file of 16-bit interleaved stereo samples, valid after every call. Thread-safe.
class WavWriter {
 public:
  explicit WavWriter(std::string path);
  ~WavWriter();
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;

  // Empties the file and writes the header of a file without samples. False (and one line on
  // standard error) when the file cannot be written.
  bool restart();
  // Appends whole frames. The first block after restart() sets the rate in the header.
  void append(const void* frames, std::size_t bytes, int rate);
  std::size_t dataBytes() const;

 private:
  bool writeHeader();
  std::string path_;
  mutable std::mutex mutex_;
  int fd_ = -1;
  int rate_ = 44100;
  std::size_t dataBytes_ = 0;
  bool failed_ = false;  // reported once
};

// A sink taking 16-bit stereo at the stream's rate and writing it to writer at the pace of the
// pipeline's clock, as a sound card would take it.
GstElement* makeWavSink(const std::shared_ptr<WavWriter>& writer, const char* name);

}  // namespace ktv::media
