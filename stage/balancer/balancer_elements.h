// The balancer's GStreamer elements, registered in-process (no plugin file):
//  - "ktvbalancerfilter": the balancer filter, an in-place audio transform that rewrites the
//    stereo frames by its channel mode (a TAudioChannel, property "channel").
//  - "ktvdualchannel": the MPEG decoder's dual-channel control (property "mode": 0 both channels,
//    1 the left channel on both speakers, 2 the right channel on both speakers; property
//    "start-mode": the mode it takes after the balancer filter's start-of-streaming reset).
#pragma once

#include <glib-object.h>

#include "stage/balancer/balancer.h"

namespace ktv::stage {

// Registers both elements (initialising GStreamer first if needed). Safe to call more than once.
void registerBalancerElements();

GType balancerFilterType();
GType decoderControlType();

// New elements, with a floating reference like gst_element_factory_make.
GstElement* makeBalancerFilter();
GstElement* makeDecoderControl();

// The balancer filter's channel mode: a single byte, written here without a lock and read by the
// streaming thread for every buffer.
void setBalancerFilterChannel(GstElement* filter, TAudioChannel mode);
TAudioChannel balancerFilterChannel(GstElement* filter);

}  // namespace ktv::stage
