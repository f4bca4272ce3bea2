// OpenDialog, the file-open dialog: its filters, and a file list that a German user reads at its size.
#pragma once

#include <QSize>

class QFileDialog;
class QWidget;

namespace app {

// The file dialog's size when it first opens: room for a folder's list, and on a small screen.
inline constexpr QSize kOpenDialogSize(560, 360);

// The dialog of `owner`, modal to it, no larger than `room`.
QFileDialog* makeOpenDialog(QWidget* owner, QSize room);

}  // namespace app
