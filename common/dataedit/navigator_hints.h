// The record navigator's buttons with the hints the small tools show.
#pragma once

#include <initializer_list>
#include <vector>

#include "common/dataui/navigator.h"

namespace ktv::dataedit {

// The given buttons, in the given order, each with its usual Chinese hint.
std::vector<dataui::Navigator::ButtonSpec> hintedButtons(
    std::initializer_list<dataui::Navigator::Button> buttons);

}  // namespace ktv::dataedit
