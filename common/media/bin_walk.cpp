/*
 * Visits every element of a bin and its nested bins through a recursive GStreamer iterator.
 */
#include "common/media/bin_walk.h"

#include <gst/gst.h>

namespace ktv::media {

void forEachElement(GstElement* bin, const std::function<void(GstElement*)>& visit) {
  if (!bin || !GST_IS_BIN(bin)) return;
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(bin));
  GValue item = G_VALUE_INIT;
  bool done = false;
  // A resync restarts the walk, and any other result (done or error) ends it.
  while (!done) {
    switch (gst_iterator_next(it, &item)) {
      case GST_ITERATOR_OK:
        visit(GST_ELEMENT(g_value_get_object(&item)));
        // Releases the value's reference after the visit, so visit must take its own reference to
        // keep an element.
        g_value_reset(&item);
        break;
      case GST_ITERATOR_RESYNC:
        gst_iterator_resync(it);
        break;
      default:
        done = true;
        break;
    }
  }
  g_value_unset(&item);
  gst_iterator_free(it);
}

}  // namespace ktv::media
