// OpenDialog, the file-open dialog: its filters, and a file list that a German user reads at its size.
#pragma once

#include <QSize>
#include <QStringList>

class QFileDialog;
class QWidget;

namespace app {

// The file dialog's size when it first opens: room for a folder's list, and on a small screen.
inline constexpr QSize kOpenDialogSize(560, 360);

// The dialog of `owner`, modal to it, no larger than `room`.
QFileDialog* makeOpenDialog(QWidget* owner, QSize room);

// The files the user confirmed in the dialog, in the order the name field lists them: one, or several that
// the field shows as "a.xml" "b.xml" (chosen with Shift or Ctrl in the list, or typed so).
QStringList chosenFiles(const QFileDialog* dialog);

// Enter pressed while the dialog's name completion shows its list confirms the dialog but leaves that list
// open as a popup (Qt 6.4 on X11). Qt then keeps the keyboard for the popup: the window neither becomes
// active again nor takes a key until it is clicked. This closes what the dialog left open; the window then
// activates itself to have the keys back.
void closePopupsLeftOpen();

}  // namespace app
