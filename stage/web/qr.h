// A QR code of a text as a picture: black modules on white with a quiet zone of four modules.
#pragma once

#include <QImage>
#include <QString>

namespace ktv::stage::web {

// moduleSize pixels per module; a null image when the text cannot be encoded.
QImage qrImage(const QString& text, int moduleSize);

}  // namespace ktv::stage::web
