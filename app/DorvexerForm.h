// The main window: status area, two buttons, the context menu and the commands behind them.
#pragma once

#include "app/Batch.h"
#include "app/WindowGeometry.h"
#include "app/WindowSettings.h"
#include "engine/ControlDocument.h"
#include "engine/ThreadDorvex.h"

#include <QMargins>
#include <QWidget>

#include <memory>
#include <optional>
#include <string>
#include <vector>

class QAction;
class QFileDialog;
class QMenu;
class QPlainTextEdit;
class QPushButton;

namespace app {
class WindowHandOver;
}

class TForm1 : public QWidget {
    Q_OBJECT

public:
    // `programPath` is the running program file; `arguments` are the words after it on the command line.
    TForm1(std::string programPath, std::vector<std::string> arguments, QWidget* parent = nullptr);
    ~TForm1() override;

    // Members in the window's own order.
    QPlainTextEdit* MemoStatus;
    QPushButton* ButtonClose;
    QFileDialog* OpenDialog = nullptr;  // made on first use
    QMenu* PopupMenu;
    QAction* miSelectAll;
    QAction* miCopy;
    QAction* miDash1;
    QAction* miTransparent;
    QAction* miSave;
    QAction* miDash2;
    QAction* miRestart;
    QAction* miOpen;
    QAction* miClose;
    QPushButton* ButtonOpen;
    std::unique_ptr<engine::TThreadDorvex> WorkerThread;

    // Values held beside the window.
    std::string ControlFileName;
    std::string TargetFileName;
    engine::ControlDocument ControlDoc;

    void FormShow();
    void miSelectAllClick();
    void miCopyClick();
    void miTransparentClick();
    void miSaveClick();
    void miRestartClick();
    void miOpenClick();
    void miCloseClick();
    void StartRun();
    void ThreadOnTerminate();

    // The status text: the whole text of MemoStatus, with CR LF line breaks.
    const std::string& statusText() const { return m_status; }
    void setStatus(const std::string& text);
    // Also between two targets of a batch, whose next one is about to start.
    bool runInProgress() const { return m_running || m_batchGoesOn; }
    const std::string& caption() const { return m_caption; }

    // For scripts: the highest status of the last batch's targets: 0 when a run ended with its report, 1
    // when it ended with an error (or was cut off by closing the window, or its log entry asked for by /l
    // was not written), 2 when a target was not found or no run ended.
    int exitStatus() const { return m_exitStatus; }

    // What the window expects of the outside; tests replace them.
    virtual std::vector<std::string> chooseTargetFiles();      // the modal OpenDialog; none: cancelled
    virtual void showErrorReport(const std::string& message);  // the general error report

    // OpenDialog, made on first use and kept for every later opening.
    QFileDialog* openDialog();

    // The error report's text: a full stop is added when the last character sorts after ".".
    static QString errorReportText(const std::string& message);

protected:
    void showEvent(QShowEvent* event) override;    // FormShow, the first time
    void closeEvent(QCloseEvent* event) override;  // the title bar is never refused
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;  // keeps the controls at their anchored distances
    bool eventFilter(QObject* watched, QEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;  // an XML file from a file manager
    void dropEvent(QDropEvent* event) override;

private:
    // The window's settings as they stand, and those a control document sets, placed as the program's own.
    app::WindowSettings windowSettings() const;
    void applyWindowSettings(const app::StoredWindowSettings& stored);
    void applyTransparency();  // from the check mark

    // Placement works on the outer frame as the window manager draws it. Its margins are known only once the
    // window is mapped; until then the program keeps the frame it wants and shows an estimate of it.
    QRect outerFrame() const;
    QMargins frameMargins() const;
    void placeFrame(const QRect& frame);  // a placement of the program's own, which never snaps
    void frameBecameKnown();
    void placeOpenDialog();
    void popupMenuAt(const QPoint& globalPosition);
    void stopWorker();

    // A batch: its targets one after another, each through StartRun, and its end.
    void startBatch(const std::vector<std::string>& targetFiles);
    void runNextTarget();
    void endBatch();
    // A status text of the current target's run: the status area puts the batch's progress line above it.
    void showRunStatus(const std::string& text);

    std::string m_programPath;
    std::vector<std::string> m_arguments;
    std::string m_status;
    std::string m_caption;
    std::string m_lastChosen;
    app::Batch m_batch;       // the targets of the last start, open command or drop
    std::string m_runStatus;  // the current target's own status text, which its log entry holds
    bool m_running = false;
    bool m_batchGoesOn = false;  // a run of the batch has ended and its next target is about to start
    int m_exitStatus = 2;
    bool m_shown = false;
    bool m_frameKnown = false;  // mapped, with the window manager's frame around it
    app::WantedFrame m_wanted;  // the outer frame the program asks for until the frame is known
    QSize m_lastSize;
    QPoint m_placedAt;  // the frame's top-left where the program put it last
    std::shared_ptr<app::WindowHandOver> m_handOver;
};
