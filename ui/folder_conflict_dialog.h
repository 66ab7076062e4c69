// The question that an existing set folder raises: overwrite it, make the
// set under a new name, or cancel the run.
#pragma once

#include <QString>

#include "core/job/job.h"

class QWidget;

namespace tessaloom::ui {

// Asks over `parent` what to do with `folder`, the set folder that exists.
// "New name" asks for the name until one leads to a folder that does not
// exist; `set_num` is the job's set number ("moc" for a MOC file), which the
// folder's name begins with. Cancel, Escape, Enter and an empty or
// cancelled name all give CANCEL.
core::ConflictReply ask_folder_conflict(QWidget* parent, const QString& folder, const QString& set_num);

}  // namespace tessaloom::ui
