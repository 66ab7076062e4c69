// The plate pictures of a run's 3MF projects in the result area: one row per
// project, a small picture per used plate (its plate, colour and part count
// in the tooltip); a click shows the plate's large picture in a window of its
// own.
#pragma once

#include <QDialog>
#include <QLabel>
#include <QList>
#include <QPointer>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include "core/records.h"

namespace tessaloom::ui {

// Pixels a side of a plate's picture in the row.
inline constexpr int PLATE_ROW_PICTURE_SIZE = 72;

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

 private:
  void _open_large(const QString& project, const core::PlatePicture& picture, const QByteArray& png);

  QWidget* _rows = nullptr;
  QVBoxLayout* _layout = nullptr;
  QList<QLabel*> _labels;
  QList<QList<QToolButton*>> _buttons;
  QPointer<QDialog> _large;
};

}  // namespace tessaloom::ui
