// The stage's channel control: the balancer component and its in-place audio element, the MPEG
// decoder's dual-channel control, and the channel step applied at every song start.
#pragma once

#include <QObject>
#include <QString>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/media/engine.h"

typedef struct _GstElement GstElement;

namespace ktv::stage {

enum TAudioChannel : std::uint8_t { acStereo = 0, acLeft = 1, acRight = 2 };

// The sample kernel: rewrites the whole stereo frames of an interleaved buffer in place.
// acLeft copies each frame's right sample over its left one, acRight the left over the right.
// Widths other than 8, 16, 24 and 32 bits, and a trailing partial frame, are left untouched.
void balance_frames(std::uint8_t* data, std::size_t length, int bitsPerSample, TAudioChannel mode);

inline constexpr const char* kBalancerFilterName = "Audio Balancer by Orla.Venn";

// The balancer component: joins a graph's filter components and keeps one filter element for its
// whole life (so its mode survives new graphs).
class TBalancer : public QObject, public ktv::media::FilterComponent {
  Q_OBJECT
 public:
  explicit TBalancer(QObject* parent = nullptr);
  ~TBalancer() override;

  ktv::media::Engine* FilterGraph() const;
  void setFilterGraph(ktv::media::Engine* graph);  // leave the old graph, join the new one

  TAudioChannel AudioChannel() const;
  void setAudioChannel(TAudioChannel mode);  // takes effect on the next buffer

  GstElement* filter() override;
  std::string filterName() const override;
  void notify(Notify what) override;

 private:
  struct Impl;
  Impl* d_;
};

// The decoder's dual-channel control (Filter1): 0 both channels as they are, 1 the left channel
// on both speakers, 2 the right channel on both speakers. A new element is made for every
// activated graph, so each graph starts at 0.
class TDecoderControl : public QObject, public ktv::media::FilterComponent {
  Q_OBJECT
 public:
  explicit TDecoderControl(QObject* parent = nullptr);
  ~TDecoderControl() override;

  void setFilterGraph(ktv::media::Engine* graph);
  bool present() const;       // an element is in the current graph
  int mode() const;           // 0 when missing
  void setMode(int mode);     // does nothing when missing
  // The mode the control takes right after the balancer's start of streaming (which sets it back
  // to 0 first): the song start's channel step, kept for the whole song. Held for later graphs.
  void setStartMode(int mode);
  int startMode() const;

  GstElement* filter() override;
  std::string filterName() const override;
  void notify(Notify what) override;

 private:
  struct Impl;
  Impl* d_;
};

// The channel step of a song start: by the file's extension (".dat"/".mpg" take the decoder
// route, everything else the balancer route) and channel_state (0, 1, 2).
void apply_channel_step(const QString& path, int channel_state, TBalancer& balancer,
                        TDecoderControl& decoder);
// True when the file takes the decoder route (".dat" or ".mpg", any letter case).
bool is_mpeg_route(const QString& path);

}  // namespace ktv::stage
