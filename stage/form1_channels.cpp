// The room's audio channels: the channel cycle, the one-speaker commands and the decoder's
// dual-channel mode for MPEG-1 files.
#include "stage/form1.h"

namespace ktv::stage {

void TForm1::N10Click() {
  if (!playing) return;
  if (!is_mpeg_route(current_file)) {
    // The balancer route: centre the output first, then rewrite the channels.
    FilterGraph1->setBalance(0);
    switch (channel_state) {
      case 1:
        Balancer->setAudioChannel(acLeft);
        flash(QStringLiteral("卡拉OK左声道"));
        channel_state = 2;
        break;
      case 2:
        Balancer->setAudioChannel(acRight);
        flash(QStringLiteral("卡拉OK右声道"));
        channel_state = 0;
        break;
      default:
        Balancer->setAudioChannel(acStereo);
        flash(QStringLiteral("立体声"));
        channel_state = 1;
        break;
    }
    return;
  }
  switch (channel_state) {
    case 1:
      SetAudio(1);
      flash(QStringLiteral("左声道"));
      channel_state = 2;
      break;
    case 2:
      SetAudio(2);
      flash(QStringLiteral("右声道"));
      channel_state = 0;
      break;
    default:
      SetAudio(0);
      flash(QStringLiteral("立体声"));
      channel_state = 1;
      break;
  }
}

void TForm1::A2Click() {
  if (!FilterGraph1->run()) return;
  Balancer->setAudioChannel(acStereo);
  FilterGraph1->setBalance(-10000);
  flash(QStringLiteral("单左声道"));
}

void TForm1::S1Click() {
  if (!FilterGraph1->run()) return;
  Balancer->setAudioChannel(acStereo);
  FilterGraph1->setBalance(10000);
  flash(QStringLiteral("单右声道"));
}

void TForm1::SetAudio(int mode) { Filter1->setMode(mode); }

}  // namespace ktv::stage
