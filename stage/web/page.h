// The phone page: one HTML page with its script and style, all built in (nothing is read from
// disk and nothing is loaded from elsewhere).
#pragma once

#include <QByteArray>

namespace ktv::stage::web {

QByteArray pageHtml();
QByteArray pageScript();
QByteArray pageStyle();

}  // namespace ktv::stage::web
