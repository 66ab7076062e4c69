#include "ui/plate_pictures_view.h"

#include <QDialogButtonBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QPixmap>
#include <algorithm>

#include "core/fsutil.h"

namespace tessaloom::ui {

namespace {

QString qs(const std::string& text) {
  return QString::fromStdString(text);
}

QByteArray bytes(const std::string& data) {
  return QByteArray(data.data(), static_cast<qsizetype>(data.size()));
}

}  // namespace

PlatePicturesView::PlatePicturesView(QWidget* parent) : QScrollArea(parent) {
  setWidgetResizable(true);
  setFrameShape(QFrame::NoFrame);
  // Several projects scroll rather than squeeze the report above.
  setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  _rows = new QWidget;
  _layout = new QVBoxLayout(_rows);
  _layout->setContentsMargins(0, 0, 0, 0);
  _layout->setSpacing(2);
  setWidget(_rows);
  setVisible(false);
}

QString PlatePicturesView::tooltip(const core::PlatePicture& picture) {
  QString colour = qs(picture.colour_name);
  if (colour.isEmpty()) colour = QStringLiteral("#") + qs(picture.colour_hex);
  return QStringLiteral("Plate %1 — %2 — %3 %4")
      .arg(picture.plate)
      .arg(colour)
      .arg(picture.part_count)
      .arg(picture.part_count == 1 ? QStringLiteral("part") : QStringLiteral("parts"));
}

void PlatePicturesView::clear() {
  if (_large) _large->close();
  while (QLayoutItem* item = _layout->takeAt(0)) {
    if (QWidget* w = item->widget()) w->deleteLater();
    delete item;
  }
  _labels.clear();
  _buttons.clear();
  setVisible(false);
}

void PlatePicturesView::show_projects(const core::ThreeMfResult& result) {
  clear();
  const int rows = static_cast<int>(std::min(result.files.size(), result.plate_pictures.size()));
  for (int i = 0; i < rows; ++i) {
    const auto& pictures = result.plate_pictures[static_cast<std::size_t>(i)];
    if (pictures.empty()) continue;
    const QString project = qs(core::path_to_utf8(result.files[static_cast<std::size_t>(i)].filename()));
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* label = new QLabel(project);
    label->setStyleSheet(QStringLiteral("color: gray; font-size: 12px;"));
    label->setMinimumWidth(150);
    layout->addWidget(label);
    QList<QToolButton*> buttons;
    for (const core::PlatePicture& picture : pictures) {
      auto* button = new QToolButton;
      QPixmap small;
      small.loadFromData(bytes(picture.small_png), "PNG");
      button->setIcon(QIcon(small));
      button->setIconSize(QSize(PLATE_ROW_PICTURE_SIZE, PLATE_ROW_PICTURE_SIZE));
      button->setAutoRaise(true);
      button->setToolTip(tooltip(picture));
      button->setAccessibleName(tooltip(picture));
      const QByteArray large = bytes(picture.png);
      connect(button, &QToolButton::clicked, this,
              [this, project,
               picture_info =
                   core::PlatePicture{
                       picture.plate, picture.colour_name, picture.colour_hex, picture.part_count, {}, {}},
               large] { _open_large(project, picture_info, large); });
      layout->addWidget(button);
      buttons.append(button);
    }
    layout->addStretch();
    _layout->addWidget(row);
    _labels.append(label);
    _buttons.append(buttons);
  }
  _layout->addStretch();
  setVisible(!_buttons.isEmpty());
  // Up to two rows show whole; more scroll, so the report above keeps its room.
  const int row_height = PLATE_ROW_PICTURE_SIZE + 10;
  setFixedHeight(static_cast<int>(std::min<qsizetype>(_buttons.size(), 2)) * (row_height + 2) + 4);
}

void PlatePicturesView::_open_large(const QString& project, const core::PlatePicture& picture,
                                    const QByteArray& png) {
  if (_large) _large->close();
  auto* dialog = new QDialog(window());
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowTitle(QStringLiteral("%1 — plate %2").arg(project).arg(picture.plate));
  auto* layout = new QVBoxLayout(dialog);
  auto* image = new QLabel;
  QPixmap pixmap;
  pixmap.loadFromData(png, "PNG");
  image->setPixmap(pixmap);
  image->setAlignment(Qt::AlignCenter);
  layout->addWidget(image);
  auto* caption = new QLabel(tooltip(picture));
  caption->setAlignment(Qt::AlignCenter);
  layout->addWidget(caption);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close);
  connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::close);
  layout->addWidget(buttons);
  _large = dialog;
  dialog->show();
}

}  // namespace tessaloom::ui
