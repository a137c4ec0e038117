/*
 * Builds the navigator's button list in the order given, attaching to each button a hint naming
 * its action. The hints cover moving to the first, prior, next and last record, inserting,
 * deleting and editing, saving, cancelling and refreshing.
 */
#include "common/dataedit/navigator_hints.h"

namespace ktv::dataedit {

std::vector<dataui::Navigator::ButtonSpec> hintedButtons(
    std::initializer_list<dataui::Navigator::Button> buttons) {
  using B = dataui::Navigator::Button;
  std::vector<dataui::Navigator::ButtonSpec> out;
  for (B b : buttons) {
    QString hint;
    switch (b) {
      case B::First: hint = QStringLiteral("第一条记录"); break;
      case B::Prior: hint = QStringLiteral("上一条记录"); break;
      case B::Next: hint = QStringLiteral("下一条记录"); break;
      case B::Last: hint = QStringLiteral("最后一条记录"); break;
      case B::Insert: hint = QStringLiteral("插入记录"); break;
      case B::Delete: hint = QStringLiteral("删除记录"); break;
      case B::Edit: hint = QStringLiteral("编辑记录"); break;
      case B::Post: hint = QStringLiteral("保存修改"); break;
      case B::Cancel: hint = QStringLiteral("取消修改"); break;
      case B::Refresh: hint = QStringLiteral("刷新数据"); break;
    }
    // Duplicates in the list are kept as separate entries.
    out.push_back({b, hint});
  }
  return out;
}

}  // namespace ktv::dataedit
