#include "app/OpenDialog.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QDir>
#include <QEvent>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QGuiApplication>
#include <QHeaderView>
#include <QIdentityProxyModel>
#include <QLineEdit>
#include <QLocale>
#include <QTreeView>

#include <algorithm>
#include <array>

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

// The detail list's columns as wide as the folder's entries need. The name takes the width the others leave
// and never less than the longest name, up to half the dialog; where that leaves too little, the details give
// way first, the type (the same for most entries) before the date and the size, and then the list scrolls
// sideways. Once the user drags a column's edge, the widths are the user's.
class DetailColumns : public QObject {
public:
    DetailColumns(QTreeView* view, QWidget* dialog)
        : QObject(dialog), m_view(view), m_viewport(view->viewport()), m_dialog(dialog)
    {
        QHeaderView* header = view->header();
        header->setStretchLastSection(false);
        header->setSectionResizeMode(QHeaderView::Interactive);
        const QAbstractItemModel* model = view->model();
        connect(model, &QAbstractItemModel::rowsInserted, this, [this](const QModelIndex& parent, int first, int last) {
            if (parent == m_view->rootIndex())
                measure(first, last);
            fit();
        });
        connect(model, &QAbstractItemModel::dataChanged, this, [this](const QModelIndex& from, const QModelIndex& to) {
            if (from.parent() == m_view->rootIndex())
                measure(from.row(), to.row());
            fit();
        });
        connect(model, &QAbstractItemModel::rowsRemoved, this, [this] { remeasure(); });
        connect(model, &QAbstractItemModel::modelReset, this, [this] { remeasure(); });
        connect(header, &QHeaderView::sectionResized, this, [this] {
            if (!m_fitting && (QGuiApplication::mouseButtons() & Qt::LeftButton))
                m_userSized = true;
        });
        m_viewport->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // The viewport as it was made: the view may be half destroyed when its viewport's last events come.
        if (watched == m_viewport && (event->type() == QEvent::Resize || event->type() == QEvent::Show))
            fit();
        return QObject::eventFilter(watched, event);
    }

private:
    static constexpr int kColumns = GermanFileDetails::Modified + 1;

    void measure(int first, int last)
    {
        const QAbstractItemModel* model = m_view->model();
        const int indent = m_view->rootIsDecorated() ? m_view->indentation() : 0;
        for (int row = first; row <= last; ++row) {
            for (int column = 0; column < kColumns; ++column) {
                const QModelIndex index = model->index(row, column, m_view->rootIndex());
                m_widest[column] =
                    std::max(m_widest[column], m_view->sizeHintForIndex(index).width() + (column == 0 ? indent : 0));
            }
        }
    }

    void remeasure()
    {
        m_root = m_view->rootIndex();
        m_widest.fill(0);
        measure(0, m_view->model()->rowCount(m_view->rootIndex()) - 1);
        fit();
    }

    void fit()
    {
        if (m_root != m_view->rootIndex()) {
            remeasure();  // another folder
            return;
        }
        if (m_userSized || m_fitting)
            return;
        QHeaderView* header = m_view->header();
        std::array<int, kColumns> widths{};
        int details = 0;
        for (int column = 1; column < kColumns; ++column) {
            widths[column] = std::max(m_widest[column], header->sectionSizeHint(column));
            details += widths[column];
        }
        const int room = m_view->viewport()->width();
        const int name = std::min(std::max(m_widest[0], header->sectionSizeHint(0)), m_dialog->width() / 2);
        for (const int column : {GermanFileDetails::Type, GermanFileDetails::Modified, GermanFileDetails::Size}) {
            const int spare = std::max(0, widths[column] - header->minimumSectionSize());
            const int giving = std::clamp(name + details - room, 0, spare);
            widths[column] -= giving;
            details -= giving;
        }
        widths[0] = std::max(name, room - details);
        m_fitting = true;
        for (int column = 0; column < kColumns; ++column)
            header->resizeSection(column, widths[column]);
        m_fitting = false;
    }

    QTreeView* m_view;
    QWidget* m_viewport;
    QWidget* m_dialog;
    QPersistentModelIndex m_root;
    std::array<int, kColumns> m_widest{};
    bool m_fitting = false;
    bool m_userSized = false;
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
    if (auto* details = dialog->findChild<QTreeView*>(QStringLiteral("treeView")))
        new DetailColumns(details, dialog);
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
