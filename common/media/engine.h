// The media engine: one object per window, on GStreamer (playbin).
//
// A "graph" is one playbin. Activation builds it and places every filter component's element in
// its audio path (in the order the components were added); deactivation stops it and takes them
// out again. All calls come from the GUI thread; bus messages reach the GUI thread through one
// place, and end-of-playback and errors are delivered there as signals.
//
// The audio output is the sound card, a silent sink (KTV_SILENT_SINKS=1), or, with
// KTV_AUDIO_OUT=FILE.wav, that file: 16-bit stereo at the stream's rate, written in real time with
// everything the audio path did to the samples. The file holds the song last rendered (each
// renderFile empties it) and is a valid WAV at any moment, including after a stop or a clear that
// did not reach the end; see common/media/audio_out.h.
#pragma once

#include <QObject>
#include <QString>

#include <memory>
#include <string>
#include <vector>

typedef struct _GstElement GstElement;

namespace ktv::media {

class VideoWindow;

// Something the engine places into every graph it activates.
class FilterComponent {
 public:
  enum class Notify { Adding, Added, Removing, Removed, Refresh };
  virtual ~FilterComponent() = default;
  // The element to place into the graph being activated (the engine adds its own reference and
  // drops it at deactivation). May return a new element for each graph or the same one.
  virtual GstElement* filter() = 0;
  // The name under which the element is added to the graph.
  virtual std::string filterName() const = 0;
  virtual void notify(Notify what) { (void)what; }
};

class Engine : public QObject {
  Q_OBJECT
 public:
  enum class State { Stopped, Paused, Running };

  explicit Engine(QObject* parent = nullptr);
  ~Engine() override;

  // Initialises GStreamer, registers the private elements and warms the decoders up so that the
  // first playback does not pay for plugin loading. Safe to call more than once.
  static void initialize();
  // Silent sinks that keep real time, for tests (also chosen by the environment variable
  // KTV_SILENT_SINKS=1). Affects graphs activated afterwards.
  static void setSilentSinks(bool silent);

  void setVideoWindow(VideoWindow* window);
  void addFilterComponent(FilterComponent* component);
  void removeFilterComponent(FilterComponent* component);

  bool isActive() const;
  void setActive(bool active);  // activate / deactivate the graph

  void clear();                             // stop and unload the file; keep the filter components
  void renderFile(const QString& path);     // result not reported: an unplayable file gives playbackError
  bool run();                               // false when the graph refuses to play
  void pause();
  void stop();
  State state() const;
  QString currentFile() const;
  // Whether the current file has a video stream: known once the file is open (streamsKnown),
  // false before.
  bool hasVideo() const;

  int volume() const;          // 0..10000; v is (10000 - v) hundredths of a dB below full
  void setVolume(int volume);
  int balance() const;         // -10000 (right silent) .. +10000 (left silent)
  void setBalance(int balance);
  // The loudness leveling's gain, in dB, after the filter components (the channel step) and
  // before the balance and the volume. It belongs to the file: rendering a file sets it back to
  // 0 dB, which passes the samples through unchanged. Held within -60 .. +20 dB.
  double loudnessGain() const;
  void setLoudnessGain(double dB);
  // The key in semitones, -6 .. +6 (clamped), tempo unchanged; 0 is the original key. A fresh
  // graph starts at 0; rendering a file keeps the key, so set it before renderFile for a file
  // to sound in that key from its start. A change while playing is heard within ~100 ms.
  int key() const;
  void setKey(int semitones);

  bool hasRateControl() const;
  double rate() const;
  void setRate(double rate);   // flushing seek from the current position

  // True once the current file has reached its end having been played from its start at the
  // normal rate throughout: no seek, no other rate, no error.
  bool playedWhole() const;

  qint64 positionMs() const;
  qint64 durationMs() const;   // -1 when unknown
  void seekMs(qint64 position);

  // The elements of the current graph (filter enumeration). The graph keeps them alive; the
  // pointers hold until the graph changes.
  std::vector<GstElement*> filters() const;

  // Audio streams of the current file (its audio tracks: the n-th in the container's order is
  // index n - 1). Known once the file has prerolled, when audioStreamsKnown is delivered.
  int audioStreamCount() const;  // -1 until known
  int audioStream() const;       // the stream that plays; 0 unless another was chosen
  // Plays stream `index` from now on without restarting the file: the other streams go on in
  // step, unheard, so the switch is heard at once and the picture is not touched. Chosen before
  // the streams are known, it is taken as they become known. False (nothing changes) for an
  // index the file does not have. A new file starts on stream 0.
  bool setAudioStream(int index);
  // Holds the file rendered last at its first picture, silent, until audioStreamsKnown has been
  // delivered, so that its handlers choose the stream and the channels before anything is heard;
  // run() then plays it as soon as they have returned. A new file forgets the hold.
  void awaitAudioStreams();

  // For tests: an element to use as the audio sink of graphs activated afterwards (the engine
  // takes a reference; nullptr returns to the default sink).
  void setAudioSink(GstElement* sink);
  // How long the position may stand still while running before the file counts as stalled
  // (playbackError). Default 8000 ms.
  void setStallTimeout(int ms);

 signals:
  void graphComplete();                       // once per rendered file, at its end
  void playbackError(const QString& message); // cannot render, or stopped making progress
  void positionChanged(qint64 positionMs, qint64 durationMs);
  void streamsKnown(bool hasVideo);           // once per rendered file, when it is open
  // Once the rendered file has prerolled (again after a stop): how many audio streams it has.
  void audioStreamsKnown(int count);

 private:
  struct Impl;
  std::unique_ptr<Impl> d_;
};

}  // namespace ktv::media
