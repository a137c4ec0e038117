// Walks every element inside a GStreamer bin, nested bins included.
#pragma once

#include <functional>

typedef struct _GstElement GstElement;

namespace ktv::media {

// Calls visit for every element below bin (not for bin itself). When the bin changes during the
// walk, the walk starts over, so an element may be visited more than once. Does nothing when bin
// is not a bin.
void forEachElement(GstElement* bin, const std::function<void(GstElement*)>& visit);

}  // namespace ktv::media
