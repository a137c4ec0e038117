#include "stage/balancer/balancer.h"

#include <gst/gst.h>

#include <QPointer>

#include "stage/balancer/balancer_elements.h"

namespace ktv::stage {

namespace {

// A component joins a graph's filter components and leaves the graph it was in.
void moveToGraph(QPointer<ktv::media::Engine>& current, ktv::media::Engine* graph,
                 ktv::media::FilterComponent* component) {
  if (graph == current.data()) return;
  if (current) current->removeFilterComponent(component);
  current = graph;
  if (graph) graph->addFilterComponent(component);
}

// Refresh: leave the graph's list of filter components and join it again.
void rejoinGraph(ktv::media::Engine* graph, ktv::media::FilterComponent* component) {
  if (!graph) return;
  graph->removeFilterComponent(component);
  graph->addFilterComponent(component);
}

}  // namespace

// ---- TBalancer ----

struct TBalancer::Impl {
  QPointer<ktv::media::Engine> graph;
  GstElement* filter = nullptr;  // ours for the component's whole life
};

TBalancer::TBalancer(QObject* parent) : QObject(parent), d_(new Impl) {
  d_->filter = makeBalancerFilter();
  gst_object_ref_sink(d_->filter);
  setBalancerFilterChannel(d_->filter, acStereo);
}

TBalancer::~TBalancer() {
  if (d_->graph) d_->graph->removeFilterComponent(this);
  if (d_->filter) {
    if (!GST_OBJECT_PARENT(d_->filter)) gst_element_set_state(d_->filter, GST_STATE_NULL);
    gst_object_unref(d_->filter);
  }
  delete d_;
}

ktv::media::Engine* TBalancer::FilterGraph() const { return d_->graph.data(); }

void TBalancer::setFilterGraph(ktv::media::Engine* graph) { moveToGraph(d_->graph, graph, this); }

TAudioChannel TBalancer::AudioChannel() const { return balancerFilterChannel(d_->filter); }

void TBalancer::setAudioChannel(TAudioChannel mode) {
  if (mode != acStereo && mode != acLeft && mode != acRight) return;
  setBalancerFilterChannel(d_->filter, mode);
}

GstElement* TBalancer::filter() { return d_->filter; }

std::string TBalancer::filterName() const { return kBalancerFilterName; }

void TBalancer::notify(Notify what) {
  switch (what) {
    case Notify::Removing:
      // Stopped, so that a later graph can take it again; it keeps its channel mode.
      gst_element_set_state(d_->filter, GST_STATE_NULL);
      break;
    case Notify::Refresh:
      rejoinGraph(d_->graph, this);
      break;
    default:
      break;
  }
}

// ---- TDecoderControl ----

struct TDecoderControl::Impl {
  QPointer<ktv::media::Engine> graph;
  GstElement* current = nullptr;  // the element of the current graph (our reference)
  int startMode = 0;
};

TDecoderControl::TDecoderControl(QObject* parent) : QObject(parent), d_(new Impl) {
  registerBalancerElements();
}

TDecoderControl::~TDecoderControl() {
  if (d_->graph) d_->graph->removeFilterComponent(this);
  if (d_->current) gst_object_unref(d_->current);
  delete d_;
}

void TDecoderControl::setFilterGraph(ktv::media::Engine* graph) {
  moveToGraph(d_->graph, graph, this);
}

bool TDecoderControl::present() const {
  return d_->current != nullptr && GST_OBJECT_PARENT(d_->current) != nullptr;
}

int TDecoderControl::mode() const {
  if (!present()) return 0;
  int mode = 0;
  g_object_get(d_->current, "mode", &mode, nullptr);
  return mode;
}

void TDecoderControl::setMode(int mode) {
  if (!present() || mode < 0 || mode > 2) return;
  g_object_set(d_->current, "mode", mode, nullptr);
}

void TDecoderControl::setStartMode(int mode) {
  if (mode < 0 || mode > 2) return;
  d_->startMode = mode;
  if (d_->current) g_object_set(d_->current, "start-mode", mode, nullptr);
}

int TDecoderControl::startMode() const { return d_->startMode; }

GstElement* TDecoderControl::filter() {
  // A fresh element for every graph, so that each graph starts with both channels.
  if (d_->current) gst_object_unref(d_->current);
  d_->current = makeDecoderControl();
  gst_object_ref_sink(d_->current);
  g_object_set(d_->current, "start-mode", d_->startMode, nullptr);
  return d_->current;
}

std::string TDecoderControl::filterName() const { return "MPEG Audio Dual Channel"; }

void TDecoderControl::notify(Notify what) {
  switch (what) {
    case Notify::Removing:
      if (d_->current) gst_element_set_state(d_->current, GST_STATE_NULL);
      break;
    case Notify::Removed:
      if (d_->current) gst_object_unref(d_->current);
      d_->current = nullptr;
      break;
    case Notify::Refresh:
      rejoinGraph(d_->graph, this);
      break;
    default:
      break;
  }
}

// ---- the channel step ----

bool is_mpeg_route(const QString& path) {
  const QString lower = path.toLower();
  return lower.endsWith(QLatin1String(".dat")) || lower.endsWith(QLatin1String(".mpg"));
}

void apply_channel_step(const QString& path, int channel_state, TBalancer& balancer,
                        TDecoderControl& decoder) {
  if (is_mpeg_route(path)) {
    int mode = -1;
    switch (channel_state) {
      case 0: mode = 2; break;
      case 1: mode = 0; break;
      case 2: mode = 1; break;
      default: break;
    }
    if (mode < 0) return;
    // The balancer's start of streaming sets the decoder back to both channels as the song
    // starts; the song's mode is applied after that reset, so it holds for the whole song.
    decoder.setMode(mode);
    decoder.setStartMode(mode);
  } else {
    decoder.setStartMode(0);  // the reset leaves other songs' decoder on both channels
    switch (channel_state) {
      case 0: balancer.setAudioChannel(acRight); break;
      case 1: balancer.setAudioChannel(acStereo); break;
      case 2: balancer.setAudioChannel(acLeft); break;
      default: break;
    }
  }
}

}  // namespace ktv::stage
