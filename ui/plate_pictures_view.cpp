// Before any Qt header: a member named "slots" in it would meet Qt's macro.
#include "core/geometry/plate_render.h"

#include "ui/plate_pictures_view.h"

#include <QDialogButtonBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QPixmap>
#include <QScrollBar>
#include <algorithm>
#include <cmath>

#include "core/base/fsutil.h"

namespace tessaloom::ui {

namespace {

QString qs(const std::string& text) {
  return QString::fromStdString(text);
}

QByteArray bytes(const std::string& data) {
  return QByteArray(data.data(), static_cast<qsizetype>(data.size()));
}

// How far (in each channel) a pixel may lie from the plate's and the excluded
// areas' colours, and any blend of the two along their edges, and still be
// plate rather than part.
constexpr int PLATE_TOLERANCE = 10;
// The margin around the parts, in 1/100 of the frame's side, and the smallest
// frame, in 1/100 of the picture's side: a single small part is enlarged at
// most about six times, before its pixels show.
constexpr int MARGIN_PERCENT = 8;
constexpr int MIN_FRAME_PERCENT = 16;

bool is_plate(QRgb pixel) {
  if (qAlpha(pixel) < 128) return true;  // outside the plate
  constexpr core::Rgb a = core::EXCLUDED_COLOR, b = core::PLATE_COLOR;
  const double d[3] = {double(b.r) - a.r, double(b.g) - a.g, double(b.b) - a.b};
  const double p[3] = {double(qRed(pixel)) - a.r, double(qGreen(pixel)) - a.g, double(qBlue(pixel)) - a.b};
  const double t = std::clamp(
      (p[0] * d[0] + p[1] * d[1] + p[2] * d[2]) / (d[0] * d[0] + d[1] * d[1] + d[2] * d[2]), 0.0, 1.0);
  for (int i = 0; i < 3; ++i)
    if (std::abs(p[i] - t * d[i]) > PLATE_TOLERANCE) return false;
  return true;
}

}  // namespace

QString PlatePicturesView::caption(const core::PlatePicture& picture) {
  QString color = qs(picture.color_name);
  if (color.isEmpty() && !picture.color_hex.empty()) color = QStringLiteral("#") + qs(picture.color_hex);
  const QString plate = QStringLiteral("Plate %1").arg(picture.plate);
  return color.isEmpty() ? plate : plate + QStringLiteral(" · ") + color;
}

QRect PlatePicturesView::parts_frame(const QImage& picture) {
  const QImage image = picture.convertToFormat(QImage::Format_ARGB32);
  int left = image.width(), top = image.height(), right = -1, bottom = -1;
  for (int y = 0; y < image.height(); ++y) {
    const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    for (int x = 0; x < image.width(); ++x) {
      if (is_plate(line[x])) continue;
      left = std::min(left, x);
      right = std::max(right, x);
      top = std::min(top, y);
      bottom = std::max(bottom, y);
    }
  }
  const QRect whole = image.rect();
  if (right < 0) return whole;
  const QRect parts(QPoint(left, top), QPoint(right, bottom));
  const int longest = std::max(parts.width(), parts.height());
  const int smallest = std::min(whole.width(), whole.height());
  int side = longest + 2 * (longest * MARGIN_PERCENT / 100 + 1);
  side = std::clamp(side, smallest * MIN_FRAME_PERCENT / 100, smallest);
  // Centred on the parts, moved back inside the picture where it sticks out.
  QRect frame(0, 0, side, side);
  frame.moveCenter(parts.center());
  frame.moveLeft(std::clamp(frame.left(), 0, whole.width() - side));
  frame.moveTop(std::clamp(frame.top(), 0, whole.height() - side));
  return frame;
}

QImage PlatePicturesView::framed(const QImage& picture, int size) {
  if (picture.isNull()) return picture;
  return picture.copy(parts_frame(picture)).scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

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
  QString color = qs(picture.color_name);
  if (color.isEmpty()) color = QStringLiteral("#") + qs(picture.color_hex);
  return QStringLiteral("Plate %1 — %2 — %3 %4")
      .arg(picture.plate)
      .arg(color)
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
      // The large picture, where there is one: enlarged parts stay sharp.
      QImage image;
      if (!image.loadFromData(bytes(picture.png), "PNG")) image.loadFromData(bytes(picture.small_png), "PNG");
      button->setIcon(QIcon(QPixmap::fromImage(framed(image, PLATE_ROW_PICTURE_SIZE))));
      button->setIconSize(QSize(PLATE_ROW_PICTURE_SIZE, PLATE_ROW_PICTURE_SIZE));
      button->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
      QString text = button->fontMetrics().elidedText(caption(picture), Qt::ElideRight, PLATE_CAPTION_WIDTH);
      button->setText(text.replace('&', QStringLiteral("&&")));
      button->setAutoRaise(true);
      button->setToolTip(tooltip(picture));
      button->setAccessibleName(tooltip(picture));
      const QByteArray large = bytes(picture.png);
      connect(button, &QToolButton::clicked, this,
              [this, project,
               picture_info =
                   core::PlatePicture{
                       picture.plate, picture.color_name, picture.color_hex, picture.part_count, {}, {}},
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
  _fit_height();
}

void PlatePicturesView::resizeEvent(QResizeEvent* event) {
  QScrollArea::resizeEvent(event);
  _fit_height();
}

void PlatePicturesView::_fit_height() {
  if (_buttons.isEmpty()) return;
  // Up to two rows show whole; more scroll, so the report above keeps its
  // room. A row wider than the view gets its scroll bar below the pictures,
  // not over their captions.
  const int row_height = _buttons.first().first()->sizeHint().height();
  int height = static_cast<int>(std::min<qsizetype>(_buttons.size(), 2)) * (row_height + 2) + 4;
  if (_rows->sizeHint().width() > width()) height += horizontalScrollBar()->sizeHint().height();
  if (height != this->height()) setFixedHeight(height);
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
