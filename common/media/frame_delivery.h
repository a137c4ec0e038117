// Hands a decoded frame to a video window from a streaming thread. The window may be destroyed at
// any time on the GUI thread; delivery checks, under one lock, that it still exists.
#pragma once

#include <QImage>

namespace ktv::media {

class VideoWindow;

// False when the window no longer exists.
bool deliverFrame(VideoWindow* window, const QImage& frame, double pixelAspect);

}  // namespace ktv::media
