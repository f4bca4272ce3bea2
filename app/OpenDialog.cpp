#include "app/OpenDialog.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QHeaderView>
#include <QIdentityProxyModel>
#include <QLineEdit>
#include <QLocale>
#include <QTreeView>

namespace app {

namespace {

const char* const kOpenDialogTitle = "XML-Datei öffnen";
const char* const kXmlFiles = "XML-Dateien (*.xml)";
const char* const kAllFiles = "Alle Dateien (*.*)";

// The dialog's list writes sizes and dates in the system's locale, which on a machine set up in English gives
// "17 Dec 2025 19:20". This list speaks German as the rest of the program does, in the short forms a German
// user knows ("647 Bytes", "1,2 KB", "17.12.25 19:20"), which also leave the names more room.
class GermanFileDetails : public QIdentityProxyModel {
public:
    using QIdentityProxyModel::QIdentityProxyModel;

    enum Column { Name, Size, Type, Modified };

    QVariant data(const QModelIndex& index, int role) const override
    {
        const auto* files = qobject_cast<const QFileSystemModel*>(sourceModel());
        if (!files || role != Qt::DisplayRole || (index.column() != Size && index.column() != Modified))
            return QIdentityProxyModel::data(index, role);
        const QFileInfo info = files->fileInfo(mapToSource(index).siblingAtColumn(Name));
        const QLocale german(QLocale::German, QLocale::Germany);
        if (index.column() == Modified)
            return german.toString(info.lastModified(), QLocale::ShortFormat);
        if (info.isDir())
            return QIdentityProxyModel::data(index, role);
        return german.formattedDataSize(info.size(), 1, QLocale::DataSizeTraditionalFormat);
    }
};

// Takes the names as the user confirms them. In its mode for one name the dialog hands over the files
// selected in its list, and only the first of the names typed into its field; the field says what was
// confirmed, in both cases, as "a.xml" "b.xml" for several.
class TargetFileDialog : public QFileDialog {
public:
    using QFileDialog::QFileDialog;

    void accept() override
    {
        m_chosen.clear();
        const auto* field = findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        const QString text = field ? field->text() : QString();
        if (text.contains(QLatin1Char('"'))) {
            // Every second piece between the quotes is a name; the others are the blanks between them.
            const QStringList pieces = text.split(QLatin1Char('"'));
            for (qsizetype i = 1; i < pieces.size(); i += 2) {
                if (!pieces[i].isEmpty())
                    m_chosen << QDir::cleanPath(directory().absoluteFilePath(pieces[i]));
            }
        }
        QFileDialog::accept();
    }

    QStringList chosen() const { return m_chosen.isEmpty() ? selectedFiles() : m_chosen; }

private:
    QStringList m_chosen;
};

}  // namespace

QStringList chosenFiles(const QFileDialog* dialog)
{
    const auto* ours = dynamic_cast<const TargetFileDialog*>(dialog);
    return ours ? ours->chosen() : dialog->selectedFiles();
}

QFileDialog* makeOpenDialog(QWidget* owner, QSize room)
{
    auto* dialog = new TargetFileDialog(owner, QString::fromUtf8(kOpenDialogTitle));
    // A filter's last brackets hold the patterns it matches, and with the details hidden the dialog shows the
    // text before them: "Alle Dateien (*.*)" keeps its familiar text but lists every file, also one without a
    // dot in its name.
    dialog->setOption(QFileDialog::HideNameFilterDetails);
    dialog->setNameFilters({QString::fromUtf8(kXmlFiles) + QStringLiteral(" (*.xml)"),
                            QString::fromUtf8(kAllFiles) + QStringLiteral(" (*)")});
    dialog->setFileMode(QFileDialog::AnyFile);  // a name that does not exist is accepted
    // Several files chosen at once run one after another. The dialog's own mode for that would refuse a name
    // that does not exist, which the window reports itself; so the name mode stays, and the lists take
    // several files (with Shift and Ctrl), which the dialog then hands over as "a.xml" "b.xml".
    for (const char* name : {"listView", "treeView"}) {
        if (auto* list = dialog->findChild<QAbstractItemView*>(QString::fromLatin1(name)))
            list->setSelectionMode(QAbstractItemView::ExtendedSelection);
    }
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    dialog->setModal(true);
    dialog->setProxyModel(new GermanFileDetails(dialog));
    // Size, type and date as wide as what they show; the name takes the rest.
    if (auto* details = dialog->findChild<QTreeView*>(QStringLiteral("treeView"))) {
        QHeaderView* header = details->header();
        header->setStretchLastSection(false);
        header->setSectionResizeMode(QHeaderView::ResizeToContents);
        header->setSectionResizeMode(GermanFileDetails::Name, QHeaderView::Stretch);
    }
    dialog->resize(kOpenDialogSize.boundedTo(room));
    return dialog;
}

void closePopupsLeftOpen()
{
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->windowType() == Qt::Popup && widget->isVisible())
            widget->hide();
    }
}

}  // namespace app
