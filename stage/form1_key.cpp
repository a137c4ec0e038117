// The song's key: a semitone up or down, or back to the original, within -6 .. +6 semitones;
// the tempo stays. Each song starts in its original key; a replay keeps the key.
#include "common/media/key_shift.h"
#include "stage/form1.h"

namespace ktv::stage {

void TForm1::N28Click() {
  if (!playing || key_level >= media::kMaxKey) return;
  set_key(key_level + 1);
}

void TForm1::N29Click() {
  if (!playing || key_level <= media::kMinKey) return;
  set_key(key_level - 1);
}

void TForm1::N30Click() {
  if (!playing) return;
  set_key(0);
}

void TForm1::set_key(int key) {
  key_level = key;
  FilterGraph1->setKey(key);
  flash(key == 0 ? QStringLiteral("原调")
                 : QStringLiteral("音调 %1%2").arg(key > 0 ? QStringLiteral("+") : QString()).arg(key));
}

}  // namespace ktv::stage
