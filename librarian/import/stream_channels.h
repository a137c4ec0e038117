// 原唱/伴唱 for a library imported before the import read audio streams: songs still at
// play_channel 1 / ok_ch 1 whose file has two or more audio streams get play_channel 1 (the
// original vocal in the first stream) and ok_ch 2 (the accompaniment in the second). Nothing else
// is touched: other songs, other fields, songs whose file is missing or unreadable.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace ktv::store {
class Dataset;
}

namespace ktv::librarian {

class ChannelFillProgress {
 public:
  virtual ~ChannelFillProgress() = default;
  virtual void setMaximum(int maximum) = 0;  // the songs to look at
  virtual void setPosition(int position) = 0;
};

struct ChannelFillOptions {
  // How many audio streams a file has; empty: the media engine's quick probe.
  std::function<int(const std::string&)> audioStreams;
  // Songs filled since the last commit are committed once this much time has passed.
  std::chrono::milliseconds commitInterval{200};
};

struct ChannelFillResult {
  int looked = 0;   // songs at 1/1 whose file was there to look at
  int filled = 0;   // ... and got 1/2
  int missing = 0;  // songs at 1/1 whose file was not found
};

// Walks every row of `songs` (open, normally the whole library) and fills the songs as above,
// each through the dataset, committed in batches (an error stops the walk and keeps what was
// written; `result` then tells how far it came). storage: the storage list, for the songs' files.
ChannelFillResult fillStreamChannels(store::Dataset& songs, store::Dataset& storage,
                                     ChannelFillProgress* progress = nullptr,
                                     const ChannelFillOptions& options = {},
                                     ChannelFillResult* result = nullptr);

// The progress box caption, and the report afterwards (window and command line).
inline constexpr const char* kChannelFillCaption = "正在检测原唱伴唱音轨，请稍候...";
std::string channelFillReport(const ChannelFillResult& result);

}  // namespace ktv::librarian
