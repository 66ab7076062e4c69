// The plate pictures of a run's 3MF projects in the result area: one row per
// project, a small picture per used plate with its plate and colour under it
// (and the part count in the tooltip); a click shows the plate's large
// picture in a window of its own. The small pictures show the parts, not the
// plate: each is cut to the parts with a margin around them and enlarged, so
// a few small parts on a large plate are more than specks.
#pragma once

#include <QDialog>
#include <QImage>
#include <QLabel>
#include <QList>
#include <QPointer>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include "core/base/records.h"

namespace tessaloom::ui {

// Pixels a side of a plate's picture in the row.
inline constexpr int PLATE_ROW_PICTURE_SIZE = 72;
// Widest caption under a picture; a longer colour name is cut ("…").
inline constexpr int PLATE_CAPTION_WIDTH = 130;

class PlatePicturesView : public QScrollArea {
  Q_OBJECT

 public:
  explicit PlatePicturesView(QWidget* parent = nullptr);

  // Shows the pictures of every project written (as `result` hands them
  // over); hidden when there are none.
  void show_projects(const core::ThreeMfResult& result);
  // Removes every row and hides the view.
  void clear();
  bool has_pictures() const { return !_buttons.isEmpty(); }

  // Each project's row: its label, and the picture buttons in plate order.
  QList<QLabel*> project_labels() const { return _labels; }
  QList<QList<QToolButton*>> picture_buttons() const { return _buttons; }
  // The large view opened last, while it is open.
  QDialog* large_view() const { return _large; }

  // "Plate 2 — Blue — 12 parts"
  static QString tooltip(const core::PlatePicture& picture);
  // Under the picture: "Plate 2 · Blue"; "Plate 2 · #C91A09" for a colour
  // without a name, "Plate 2" without either.
  static QString caption(const core::PlatePicture& picture);
  // The part of `picture` that holds parts: the box around every pixel that
  // is neither outside the plate (transparent) nor plate or excluded area,
  // with a margin, square, inside the picture. The whole picture when it
  // shows no parts.
  static QRect parts_frame(const QImage& picture);
  // parts_frame() of `picture`, scaled to `size` pixels a side.
  static QImage framed(const QImage& picture, int size);

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  // The height of the rows, and of a scroll bar when they are wider than the view.
  void _fit_height();
  void _open_large(const QString& project, const core::PlatePicture& picture, const QByteArray& png);

  QWidget* _rows = nullptr;
  QVBoxLayout* _layout = nullptr;
  QList<QLabel*> _labels;
  QList<QList<QToolButton*>> _buttons;
  QPointer<QDialog> _large;
};

}  // namespace tessaloom::ui
