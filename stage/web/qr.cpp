/*
 * Turns a text's UTF-8 bytes into a QR symbol at error-correction level M and paints it as an
 * image.
 */
#include "stage/web/qr.h"

#include <qrencode.h>

#include <QPainter>

namespace ktv::stage::web {

QImage qrImage(const QString& text, int moduleSize) {
  const QByteArray bytes = text.toUtf8();
  QRcode* code = QRcode_encodeString8bit(bytes.constData(), 0, QR_ECLEVEL_M);
  if (!code) return {};
  const int quiet = 4;
  const int n = code->width;
  // A 21-module symbol at moduleSize 4 gives (21 + 8) × 4 = 116 pixels a side.
  const int side = (n + 2 * quiet) * moduleSize;
  QImage img(side, side, QImage::Format_RGB32);
  img.fill(Qt::white);
  QPainter p(&img);
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x)
      if (code->data[y * n + x] & 1)
        p.fillRect((x + quiet) * moduleSize, (y + quiet) * moduleSize, moduleSize, moduleSize,
                   Qt::black);
  p.end();
  QRcode_free(code);
  return img;
}

}  // namespace ktv::stage::web
