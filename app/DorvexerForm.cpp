#include "app/DorvexerForm.h"

#include "app/CommandLine.h"
#include "app/OpenDialog.h"
#include "app/ProgramStart.h"
#include "app/StatusEcho.h"
#include "app/WindowFont.h"
#include "app/WindowGeometry.h"
#include "app/WindowHandOver.h"
#include "engine/OutputSchema.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QCursor>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QIcon>
#include <QKeyEvent>
#include <QLocale>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QTextCursor>
#include <QUrl>
#include <QWindow>

#include <system_error>

namespace {

const char* const kTitle = "Dorvexer";
const char* const kThreadFailed = "Fehler beim Erzeugen des Thread: %1";
const char* const kNothingToSave = "Keine Steuerdatei geladen: Fensterposition nicht gespeichert";

const char* const kDefaultExtension = ".xml";
// The captions of the buttons and the context menu, with their access keys.
const char* const kCaptionClose = "S&chließen";  // the button and the menu item alike
const char* const kCaptionOpen = "Ö&ffnen...";
const char* const kMenuSelectAll = "&Alles markieren";
const char* const kMenuCopy = "&Kopieren";
const char* const kMenuTransparent = "&Transparentes Fenster";
const char* const kMenuSave = "Fensterposition &speichern";
const char* const kMenuRestart = "&Neu starten";
const char* const kMenuOpen = "XML-Datei ö&ffnen...";

constexpr double kTransparentOpacity = 204.0 / 255.0;
constexpr int kButtonWidth = 91;
constexpr int kButtonHeight = 25;

QString fromBytes(const std::string& text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }
std::string toBytes(const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    return std::string(bytes.constData(), std::size_t(bytes.size()));
}

// The screens as the geometry rules see them.
std::vector<app::ScreenArea> screenAreas()
{
    std::vector<app::ScreenArea> areas;
    for (QScreen* screen : QGuiApplication::screens())
        areas.push_back({screen->geometry(), screen->availableGeometry()});
    return areas;
}

// The program's icon from app/dorvexer.svg (a resource, drawn through Qt SVG's icon engine) as images of
// 16, 32 and 48 pixels, each drawn at its own size: a window manager is offered exactly these, and a task bar
// or window switcher takes the one of its size instead of scaling a larger one down.
QIcon programIcon()
{
    const QIcon drawing(QStringLiteral(":/dorvexer.svg"));
    QIcon icon;
    for (const int size : {16, 32, 48})
        icon.addPixmap(drawing.pixmap(QSize(size, size), 1.0));
    return icon;
}

// The dropped files that are files on this machine, in the order dropped.
std::vector<std::string> droppedFiles(const QMimeData* data)
{
    std::vector<std::string> files;
    if (data && data->hasUrls()) {
        for (const QUrl& url : data->urls()) {
            if (url.isLocalFile())
                files.push_back(toBytes(url.toLocalFile()));
        }
    }
    return files;
}

QAction* menuItem(QWidget* owner, QMenu* menu, const char* caption, const QKeySequence& shortcut)
{
    auto* action = new QAction(QString::fromUtf8(caption), owner);
    action->setShortcut(shortcut);
    action->setShortcutContext(Qt::WindowShortcut);  // from any control, also while buttons are disabled
    owner->addAction(action);
    menu->addAction(action);
    return action;
}

}  // namespace

TForm1::TForm1(std::string programPath, std::vector<std::string> arguments, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint | Qt::WindowStaysOnTopHint),
      m_programPath(std::move(programPath)), m_arguments(app::commandArguments(arguments)),
      m_handOver(std::make_shared<app::WindowHandOver>(this))
{
    setWindowTitle(QString::fromUtf8(kTitle));
    setWindowIcon(programIcon());
    setFont(app::windowFont());
    QPalette face = palette();
    face.setColor(QPalette::Window, face.color(QPalette::Button));
    face.setColor(QPalette::Base, face.color(QPalette::Button));
    setPalette(face);
    setAutoFillBackground(true);

    MemoStatus = new QPlainTextEdit(this);
    ButtonClose = new QPushButton(QString::fromUtf8(kCaptionClose), this);
    PopupMenu = new QMenu(this);
    miSelectAll = menuItem(this, PopupMenu, kMenuSelectAll, QKeySequence(Qt::CTRL | Qt::Key_A));
    miCopy = menuItem(this, PopupMenu, kMenuCopy, QKeySequence(Qt::CTRL | Qt::Key_C));
    miDash1 = PopupMenu->addSeparator();
    miTransparent = menuItem(this, PopupMenu, kMenuTransparent, QKeySequence(Qt::CTRL | Qt::Key_T));
    miSave = menuItem(this, PopupMenu, kMenuSave, QKeySequence(Qt::CTRL | Qt::Key_S));
    miDash2 = PopupMenu->addSeparator();
    miRestart = menuItem(this, PopupMenu, kMenuRestart, QKeySequence(Qt::CTRL | Qt::Key_N));
    miOpen = menuItem(this, PopupMenu, kMenuOpen, QKeySequence(Qt::CTRL | Qt::Key_O));
    miClose = menuItem(this, PopupMenu, kCaptionClose, QKeySequence(Qt::CTRL | Qt::Key_W));
    ButtonOpen = new QPushButton(QString::fromUtf8(kCaptionOpen), this);

    MemoStatus->setReadOnly(true);
    MemoStatus->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    MemoStatus->setFocusPolicy(Qt::StrongFocus);
    MemoStatus->setFrameShape(QFrame::NoFrame);
    MemoStatus->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    MemoStatus->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    MemoStatus->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    // A text field as laid out keeps a pixel between its edge and the text, not Qt's four: the usage line
    // needs the width.
    MemoStatus->document()->setDocumentMargin(1);
    MemoStatus->setContextMenuPolicy(Qt::CustomContextMenu);
    MemoStatus->installEventFilter(this);
    MemoStatus->setAcceptDrops(false);  // a dropped file goes to the window, never into the text
    setAcceptDrops(true);
    // Through a filter, which sees the right click also on a disabled button during a run: Qt hands a
    // disabled widget's context menu event neither to the widget nor on to the window.
    ButtonClose->installEventFilter(this);
    ButtonOpen->installEventFilter(this);
    // Drawn as the default button, the one Enter presses; while Öffnen has the focus, Enter presses that one,
    // and it is drawn so instead (see eventFilter).
    ButtonClose->setDefault(true);
    connect(MemoStatus, &QWidget::customContextMenuRequested, this, [this] {
        MemoStatus->setFocus(Qt::MouseFocusReason);
        popupMenuAt(QCursor::pos());
    });
    setTabOrder(ButtonClose, MemoStatus);
    setTabOrder(MemoStatus, ButtonOpen);

    miTransparent->setCheckable(true);
    miTransparent->setChecked(true);
    PopupMenu->setDefaultAction(miClose);

    connect(ButtonClose, &QPushButton::clicked, this, &TForm1::miCloseClick);
    connect(ButtonOpen, &QPushButton::clicked, this, &TForm1::miOpenClick);
    connect(miSelectAll, &QAction::triggered, this, &TForm1::miSelectAllClick);
    connect(miCopy, &QAction::triggered, this, &TForm1::miCopyClick);
    connect(miTransparent, &QAction::triggered, this, &TForm1::miTransparentClick);  // after the check flips
    connect(miSave, &QAction::triggered, this, &TForm1::miSaveClick);
    connect(miRestart, &QAction::triggered, this, &TForm1::miRestartClick);
    connect(miOpen, &QAction::triggered, this, &TForm1::miOpenClick);
    connect(miClose, &QAction::triggered, this, &TForm1::miCloseClick);

    setMinimumSize(QSize(app::kMinimumOuterWidth, app::kMinimumOuterHeight).shrunkBy(app::kAssumedFrame));
    placeFrame(m_wanted.with(app::kAssumedFrame));
    applyTransparency();
}

TForm1::~TForm1()
{
    stopWorker();
    if (WorkerThread)
        WorkerThread->wait();  // no call of it reaches this window any more
}

// ---- start-up ----

void TForm1::showEvent(QShowEvent* event)
{
    if (!m_shown) {
        m_shown = true;
        windowHandle()->installEventFilter(this);  // its first exposure tells that the frame is drawn
        ButtonClose->setFocus(Qt::OtherFocusReason);
        FormShow();
        if (!m_frameKnown)  // the stored position as a whole, before the window manager maps the window
            placeFrame(app::ontoAScreen(outerFrame(), app::kAssumedFrame.top(), screenAreas()));
    }
    QWidget::showEvent(event);
}

void TForm1::FormShow()
{
    ControlFileName = app::derivedFileName(m_programPath, ".xml");
    if (const std::optional<std::string> failure = app::loadControlFile(ControlDoc, ControlFileName)) {
        setStatus(*failure);
        return;  // no settings, no command line
    }
    try {
        const QString point = QLocale::system().decimalPoint();
        applyWindowSettings(
            app::restoreWindowSettings(*ControlDoc.doc, windowSettings(),
                                       point.size() == 1 && point[0].unicode() < 128 ? char(point[0].unicode()) : '.'));
        engine::loadSchema(ControlDoc, ControlFileName);  // once, before any target loads
    } catch (const std::exception& error) {
        setStatus(app::kErrorPrefix + std::string(error.what()));
        return;
    }
    // The command-line step: every argument that is no switch names a target.
    const std::vector<std::string> targets = app::targetFileNames(m_programPath, m_arguments);
    if (!targets.empty())
        startBatch(targets);
    else
        setStatus(app::usageText(app::fileNamePart(m_programPath)));
}

// ---- status ----

void TForm1::setStatus(const std::string& text)
{
    m_status = text;
    QString shown = fromBytes(text);
    shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    MemoStatus->setPlainText(shown);
}

// ---- commands ----

void TForm1::miSelectAllClick() { MemoStatus->selectAll(); }

void TForm1::miCopyClick()
{
    QString text = MemoStatus->textCursor().selectedText();
    if (text.isEmpty()) {
        text = fromBytes(m_status);
    } else {
        text.replace(QChar(QChar::ParagraphSeparator), QStringLiteral("\r\n"));
        text.replace(QChar(QChar::LineSeparator), QStringLiteral("\r\n"));
    }
    QGuiApplication::clipboard()->setText(text);
}

void TForm1::miTransparentClick() { applyTransparency(); }

void TForm1::miSaveClick()
{
    if (!ControlDoc.doc) {
        setStatus(kNothingToSave);
        return;
    }
    try {
        app::saveWindowSettings(ControlDoc, ControlFileName, windowSettings());
    } catch (const std::exception& error) {
        showErrorReport(error.what());
    }
}

// The last batch again; a single target as the same file alone. When none of its files is there (or no
// file was named yet), the open command instead.
void TForm1::miRestartClick()
{
    if (runInProgress())
        return;
    if (m_batch.isSingle() || m_batch.empty() ? !app::isExistingFile(TargetFileName) : !m_batch.anyExists()) {
        miOpenClick();
        return;
    }
    if (m_batch.isSingle() || m_batch.empty()) {
        startBatch({TargetFileName});
        return;
    }
    m_batch.restart();
    runNextTarget();
}

void TForm1::miOpenClick()
{
    if (runInProgress())
        return;
    const std::vector<std::string> chosen = chooseTargetFiles();
    if (chosen.empty())
        return;
    m_lastChosen = chosen.front();
    startBatch(chosen);
}

void TForm1::miCloseClick()
{
    if (!runInProgress())
        close();
}

QFileDialog* TForm1::openDialog()
{
    // Built on first use: the dialog with its icons and file system model would take a third of the time
    // from the program's start to the first status text.
    if (!OpenDialog) {
        const QSize room =
            screen() ? screen()->availableGeometry().size().shrunkBy(frameMargins()) : app::kOpenDialogSize;
        OpenDialog = app::makeOpenDialog(this, room);
    }
    return OpenDialog;
}

std::vector<std::string> TForm1::chooseTargetFiles()
{
    QFileDialog* dialog = openDialog();
    if (!m_lastChosen.empty())
        dialog->selectFile(fromBytes(m_lastChosen));
    dialog->selectNameFilter(dialog->nameFilters().front());
    placeOpenDialog();
    const bool accepted = dialog->exec() == QDialog::Accepted;
    app::closePopupsLeftOpen();
    activateWindow();  // the keys come back to the window
    std::vector<std::string> chosen;
    if (!accepted)
        return chosen;
    for (const QString& file : app::chosenFiles(dialog)) {
        // The dialog adds no extension itself: a name without one names a file of exactly that name where
        // there is one (chosen under "Alle Dateien"), and gets ".xml" otherwise.
        std::string name = toBytes(file);
        if (app::fileNamePart(name).find('.') == std::string::npos && !app::isExistingFile(name))
            name += kDefaultExtension;
        chosen.push_back(std::move(name));
    }
    return chosen;
}

// Over the window it belongs to, and whole on the window's screen.
void TForm1::placeOpenDialog()
{
    if (!screen())
        return;
    const QRect area = screen()->availableGeometry();
    QRect frame(QPoint(), OpenDialog->size().grownBy(frameMargins()));  // framed as this window is
    frame.moveCenter(outerFrame().center());
    OpenDialog->move(app::clampedTo(frame, area).topLeft());  // a top-level widget's position is its frame's
}

QString TForm1::errorReportText(const std::string& message)
{
    QString text = fromBytes(message);
    if (!text.isEmpty() && text.back() > QLatin1Char('.'))
        text += QLatin1Char('.');
    return text;
}

void TForm1::showErrorReport(const std::string& message)
{
    QMessageBox box(QMessageBox::Critical, QString::fromUtf8(kTitle), errorReportText(message), QMessageBox::Ok, this);
    box.exec();
}

// ---- run control ----

void TForm1::startBatch(const std::vector<std::string>& targetFiles)
{
    m_batch = app::Batch(targetFiles);
    runNextTarget();
}

// Starts the batch's next target that is there. One that is not found gets its line and the next one its
// turn; after the last, the batch ends.
void TForm1::runNextTarget()
{
    m_batchGoesOn = false;
    if (m_batch.stopped())
        return;  // the window closed meanwhile
    while (const std::optional<std::string> target = m_batch.next()) {
        TargetFileName = *target;
        StartRun();
        if (m_running)
            return;
        m_batch.record(app::fileNamePart(*target), m_runStatus,
                       app::isExistingFile(*target) ? app::TargetEnd::Error : app::TargetEnd::Missing);
    }
    endBatch();
}

// A batch of one target has shown all it has to show. A batch of several shows each target's caption and
// status as the log has them and how many runs ended how; /q closes the window once a run has ended.
void TForm1::endBatch()
{
    ButtonOpen->setEnabled(true);
    ButtonClose->setEnabled(true);
    if (m_batch.empty())
        return;
    m_exitStatus = m_batch.exitStatus();
    if (!m_batch.isSingle()) {
        setStatus(m_batch.finalStatus());
        // The count of how the runs ended stands last: the status area shows its end.
        MemoStatus->moveCursor(QTextCursor::End);
        MemoStatus->ensureCursorVisible();
    }
    if (app::HasSwitch(m_arguments, "q") && m_batch.anyRunEnded())
        close();
}

void TForm1::showRunStatus(const std::string& text)
{
    m_runStatus = text;
    setStatus(m_batch.isSingle() || m_batch.empty() ? text : m_batch.progressLine() + "\r\n" + text);
}

void TForm1::StartRun()
{
    if (!app::isExistingFile(TargetFileName)) {
        showRunStatus(app::targetMissingStatus(TargetFileName));
        return;
    }
    m_caption = app::fileNamePart(TargetFileName);
    setWindowTitle(fromBytes(m_caption));
    // With /q the program ends after the batch's last run: that run leaves its document to the end of the
    // process (see ThreadOnTerminate).
    engine::RunInputs inputs = app::runInputs(TargetFileName, ControlDoc, m_arguments,
                                              app::HasSwitch(m_arguments, "q") && !m_batch.moreToRun());
    if (!inputs.ruleFault)
        showRunStatus(app::kLoadingStatus);  // with a fault the worker shows the error status at once
    ButtonClose->setFocus(Qt::OtherFocusReason);
    ButtonOpen->setEnabled(false);
    ButtonClose->setEnabled(false);  // the focus moves on to the status area

    const std::shared_ptr<app::WindowHandOver> handOver = m_handOver;
    engine::WorkerHooks hooks;
    hooks.showStatus = [handOver, this](const std::string& text) {
        handOver->runAndWait([this, text] { showRunStatus(text); });
    };
    hooks.onTerminate = [handOver, this] {
        app::returnFreedMemory();  // the target's document is gone by now
        handOver->runAndWait([this] { ThreadOnTerminate(); });
    };
    try {
        // The worker of the last run has ended its end callback; replacing it waits for its thread's last step.
        WorkerThread = std::make_unique<engine::TThreadDorvex>(std::move(hooks), std::move(inputs));
        m_running = true;
        WorkerThread->start();
    } catch (const std::system_error& error) {
        m_running = false;
        showErrorReport(QString::fromUtf8(kThreadFailed).arg(QString::fromLocal8Bit(error.what())).toStdString());
    }
}

void TForm1::ThreadOnTerminate()
{
    m_running = false;
    app::TargetEnd end = WorkerThread && WorkerThread->outcome() == engine::RunOutcome::Report ? app::TargetEnd::Report
                                                                                               : app::TargetEnd::Error;
    const bool batchGoesOn = m_batch.moreToRun();
    if (!batchGoesOn) {  // between the targets of a batch the commands stay locked
        ButtonOpen->setEnabled(true);
        ButtonClose->setEnabled(true);
    }
    if (const std::optional<std::string> failure =
            app::writeLogEntry(m_programPath, m_arguments, m_caption, m_runStatus)) {
        showRunStatus(*failure);      // the message alone, in place of the report
        end = app::TargetEnd::Error;  // a script must not take the run for recorded
    }
    m_batch.record(m_caption, m_runStatus, end);
    m_exitStatus = m_batch.exitStatus();
    m_batchGoesOn = batchGoesOn;
    if (batchGoesOn)  // once this worker has returned from here: replacing it waits for its thread
        QMetaObject::invokeMethod(this, &TForm1::runNextTarget, Qt::QueuedConnection);
    else
        runNextTarget();  // starts nothing: ends the batch, and /q closes the window
}

void TForm1::stopWorker()
{
    // The stop first: cutting off releases a worker waiting for a status text, which must then meet the stop
    // at its next check point, not run on and write its output.
    if (WorkerThread)
        WorkerThread->requestStop();
    m_handOver->cutOff();
}

// Closing through the title bar is not refused during a run: the worker is cut off from the window
// first and stops at its next check point without writing anything; the program waits for it at the end.
void TForm1::closeEvent(QCloseEvent* event)
{
    if (runInProgress()) {
        if (m_running)
            stopWorker();
        m_exitStatus = 1;  // the run ends without its output
        if (!m_batch.isSingle()) {
            // No further target starts. The window is going: the terminal that started the batch is told
            // which targets ran.
            m_batch.stop();
            m_batchGoesOn = false;
            setStatus(m_batch.finalStatus());
            app::echoStatus(m_status);
        }
    }
    event->accept();
}

// ---- keys and menu ----

void TForm1::keyPressEvent(QKeyEvent* event)
{
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        // Enter presses the focused button, otherwise the default button.
        if (focusWidget() == ButtonOpen && ButtonOpen->isEnabled())
            ButtonOpen->click();
        else if (ButtonClose->isEnabled())
            ButtonClose->click();
        return;
    case Qt::Key_Escape:
        if (ButtonClose->isEnabled())
            ButtonClose->click();
        return;
    default: QWidget::keyPressEvent(event);
    }
}

bool TForm1::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == windowHandle() && event->type() == QEvent::Expose && !m_frameKnown && windowHandle()->isExposed())
        frameBecameKnown();
    if (watched == ButtonOpen && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)) {
        const bool openFocused = event->type() == QEvent::FocusIn;
        ButtonOpen->setDefault(openFocused);
        ButtonClose->setDefault(!openFocused);
    }
    if ((watched == ButtonClose || watched == ButtonOpen) && event->type() == QEvent::ContextMenu) {
        popupMenuAt(static_cast<QContextMenuEvent*>(event)->globalPos());
        return true;
    }
    if (watched == MemoStatus) {
        if (event->type() == QEvent::ShortcutOverride) {
            // Ctrl+A and Ctrl+C over the status area run the window's commands, not the text field's own.
            auto* key = static_cast<QKeyEvent*>(event);
            if (key->matches(QKeySequence::SelectAll) || key->matches(QKeySequence::Copy)) {
                event->ignore();
                return true;
            }
        } else if (event->type() == QEvent::KeyPress) {
            // Enter and Escape stay with the status area.
            const int key = static_cast<QKeyEvent*>(event)->key();
            if (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Escape)
                return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void TForm1::contextMenuEvent(QContextMenuEvent* event) { popupMenuAt(event->globalPos()); }

// A file dropped from a file manager starts a run as if it had been chosen in the dialog.
void TForm1::dragEnterEvent(QDragEnterEvent* event)
{
    if (!runInProgress() && !droppedFiles(event->mimeData()).empty())
        event->acceptProposedAction();
}

void TForm1::dropEvent(QDropEvent* event)
{
    const std::vector<std::string> files = droppedFiles(event->mimeData());
    if (runInProgress() || files.empty())
        return;
    event->acceptProposedAction();
    m_lastChosen = files.front();
    startBatch(files);
}

void TForm1::popupMenuAt(const QPoint& globalPosition) { PopupMenu->popup(globalPosition); }

// ---- geometry ----

void TForm1::resizeEvent(QResizeEvent* event)
{
    const int w = width();
    const int h = height();
    MemoStatus->setGeometry(8, 8, w - 8 - 7, h - 8 - 44);
    ButtonClose->setGeometry(w - 7 - kButtonWidth, h - 14 - kButtonHeight, kButtonWidth, kButtonHeight);
    ButtonOpen->setGeometry(w - 102 - kButtonWidth, h - 14 - kButtonHeight, kButtonWidth, kButtonHeight);
    QWidget::resizeEvent(event);
}

// While the window is moved, an edge closer than 10 pixels to the same edge of the work area snaps to it.
// Only the user's moves snap: the program's own placements (the laid-out start, the stored position, a snap)
// are taken as they are, also near an edge, and nothing snaps before the window manager has framed the
// window, since until then the frame's position is not known.
void TForm1::moveEvent(QMoveEvent* event)
{
    QWidget::moveEvent(event);
    const bool resized = size() != m_lastSize;
    m_lastSize = size();
    if (!m_frameKnown || resized || !screen())
        return;
    QRect frame = outerFrame();
    if (frame.topLeft() == m_placedAt)
        return;
    const QPoint target = app::snapped(frame, screen()->availableGeometry());
    if (target != frame.topLeft()) {
        frame.moveTopLeft(target);
        placeFrame(frame);
    }
}

QMargins TForm1::frameMargins() const
{
    return m_frameKnown && windowHandle() ? windowHandle()->frameMargins() : app::kAssumedFrame;
}

QRect TForm1::outerFrame() const
{
    if (m_frameKnown)
        return geometry().marginsAdded(frameMargins());
    return m_wanted.with(app::kAssumedFrame);
}

void TForm1::placeFrame(const QRect& frame)
{
    if (!m_frameKnown) {
        // The estimate: the client area inside the laid-out frame, and the frame's top-left where the window
        // manager puts it when it maps the window (north-west gravity). frameBecameKnown makes it exact.
        m_wanted.topLeft = frame.topLeft();
        resize(frame.size().shrunkBy(app::kAssumedFrame));
        if (windowHandle())
            windowHandle()->setFramePosition(frame.topLeft());
        else
            move(frame.topLeft());
        return;
    }
    m_placedAt = frame.topLeft();
    setGeometry(frame.marginsRemoved(frameMargins()));
}

// The window is mapped and framed: the frame the program asked for is now placed with the real margins. A
// size the program did not ask for keeps the laid-out client area.
void TForm1::frameBecameKnown()
{
    m_frameKnown = true;
    const QMargins margins = frameMargins();
    setMinimumSize(QSize(app::kMinimumOuterWidth, app::kMinimumOuterHeight).shrunkBy(margins));
    placeFrame(app::ontoAScreen(m_wanted.with(margins), margins.top(), screenAreas()));
}

app::WindowSettings TForm1::windowSettings() const
{
    const QRect frame = outerFrame();
    return {frame.left(), frame.top(), frame.width(), frame.height(), miTransparent->isChecked()};
}

// The stored values placed at once, as one placement of the program's own. A width or height the control
// document sets is one the window asks for, also once its real frame is known.
void TForm1::applyWindowSettings(const app::StoredWindowSettings& stored)
{
    if (stored.left || stored.top || stored.width || stored.height) {
        m_wanted.topLeft = {stored.left.value_or(m_wanted.topLeft.x()), stored.top.value_or(m_wanted.topLeft.y())};
        if (stored.width)
            m_wanted.width = stored.width;
        if (stored.height)
            m_wanted.height = stored.height;
        placeFrame(m_wanted.with(app::kAssumedFrame));
    }
    if (stored.transparent)
        miTransparent->setChecked(*stored.transparent);
    applyTransparency();
}

void TForm1::applyTransparency() { setWindowOpacity(miTransparent->isChecked() ? kTransparentOpacity : 1.0); }
